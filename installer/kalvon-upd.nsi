; The Windows installer of Kalvon_Upd (NSIS): the window, the command line
; and a sample Kalvon.ini (kept when one is there already) in the 64-bit
; program folder, a Start menu entry for all users, an entry in the system's
; list of installed programs, and an uninstaller. Built by
; scripts/build-windows.sh from dist/windows into dist/kalvon-upd-setup.exe;
; tests/windows/installer-test.sh installs and removes it under Wine.
;
; The installer is a 64-bit program (the programs it installs are 64-bit
; too): it writes to the 64-bit Program Files and the 64-bit registry view.
; The uninstaller leaves Kalvon.ini, which names the shop's database folder.
Target amd64-unicode

; PRODUCT_VERSION comes from the command line (scripts/build-windows.sh passes
; the project version of CMakeLists.txt).
!ifndef PRODUCT_VERSION
  !error "makensis -DPRODUCT_VERSION=..."
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalvon_Upd"
!define SHORTCUT "$SMPROGRAMS\Kalvon adatbázis karbantartás.lnk"

Name "Kalvon - adatbázis karbantartás"
OutFile "..\dist\kalvon-upd-setup.exe"
InstallDir "$PROGRAMFILES64\Kalvon_Upd"
; A new version goes where the last one was installed.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Kalvon_Upd"
  SetOutPath "$INSTDIR"
  File "..\dist\windows\kalvon-upd.exe"
  File "..\dist\windows\kalvon-upd-cli.exe"
  SetOverwrite off
  File "..\dist\windows\Kalvon.ini"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\kalvon-upd.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kalvon - adatbázis karbantartás"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kalvon-upd.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\kalvon-upd.exe"
  Delete "$INSTDIR\kalvon-upd-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Kalvon.ini stays: it names the shop's database folder. The folder goes
  ; with the last file in it.
  RMDir "$INSTDIR"
SectionEnd
