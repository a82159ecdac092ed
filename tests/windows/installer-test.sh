#!/usr/bin/env bash
# Installs dist/kalvon-upd-setup.exe under Wine in a fresh prefix
# (build/windows/wineprefix-installer, made anew on every run), checks what it
# put where, starts the installed command line, installs again over a changed
# Kalvon.ini, and removes it all with the uninstaller.
#
#   tests/windows/installer-test.sh     (run by scripts/build-windows.sh --test)
#
# Prints one "installer: ..." line per check passed; exits 1 at the first
# check that fails, naming it. Every Wine call has a time limit, and the
# prefix's wineserver is ended at the end whatever happens.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build/windows
setup=$root/dist/kalvon-upd-setup.exe
[[ -f "$setup" ]] || { echo "installer test: $setup missing (scripts/build-windows.sh)" >&2; exit 1; }

export WINEPREFIX=$build/wineprefix-installer WINEDEBUG=-all
# No Mono or Gecko; no desktop entries on this machine for the shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

fail() { echo "installer test FAILED: $*" >&2; exit 1; }
ok() { echo "installer: $*"; }
w() { timeout 120 wine "$@"; }
# Waits until every program of the prefix has ended: the uninstaller runs
# on from a copy of itself in the temporary folder after its start returns.
settle() { timeout 120 wineserver -w || fail "Wine did not come to rest within 120 s"; }

rm -rf "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot could not make the prefix"
settle

drive_c=$WINEPREFIX/drive_c
inst="$drive_c/Program Files/Kalvon_Upd"
inst_win='C:\Program Files\Kalvon_Upd'
shortcut="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kalvon adatbázis karbantartás.lnk"
key='Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Kalvon_Upd'
# The registry as the stopped wineserver wrote it: the entry in the 64-bit view,
# none in the 32-bit one.
uninstall_entry() { grep -c "^\[$key\]" "$WINEPREFIX/system.reg" || true; }
wow_entry() { grep -c "^\[Software\\\\\\\\Wow6432Node\\\\\\\\.*Kalvon_Upd\]" "$WINEPREFIX/system.reg" || true; }

# 1. A silent installation.
w "$setup" /S || fail "the installer ended with status $?"
settle
for f in kalvon-upd.exe kalvon-upd-cli.exe Kalvon.ini; do
  cmp -s "$root/dist/windows/$f" "$inst/$f" || fail "$inst/$f is not dist/windows/$f"
done
[[ -f "$inst/uninstall.exe" ]] || fail "no $inst/uninstall.exe"
[[ ! -e "$drive_c/Program Files (x86)/Kalvon_Upd" ]] || fail "files went to Program Files (x86)"
ok "programs, Kalvon.ini and uninstall.exe in C:\\Program Files\\Kalvon_Upd"
[[ -f "$shortcut" ]] || fail "no Start menu entry $shortcut"
python3 - "$shortcut" <<'PY' || fail "the Start menu entry does not point to kalvon-upd.exe"
import sys
data = open(sys.argv[1], "rb").read().lower()
target = "program files\\kalvon_upd\\kalvon-upd.exe"
sys.exit(0 if target.encode() in data or target.encode("utf-16-le") in data else 1)
PY
ok "Start menu entry \"Kalvon adatbázis karbantartás\" -> kalvon-upd.exe"
[[ $(uninstall_entry) == 1 && $(wow_entry) == 0 ]] ||
  fail "the uninstall entry is not in the 64-bit registry view (alone)"
grep -A12 "^\[$key\]" "$WINEPREFIX/system.reg" | grep -qF '"QuietUninstallString"="\"C:\\Program Files\\Kalvon_Upd\\uninstall.exe\" /S"' ||
  fail "the uninstall entry does not name the uninstaller"
ok "uninstall entry in the 64-bit registry view"

# 2. The installed command line runs: a demo database in the sample INI's
# folder, verified clean.
data_win=$(tr -d '\r' < "$inst/Kalvon.ini" | sed -n 's/^Utvonal=//p')
[[ "$data_win" == 'C:\Kalvon\Data' ]] || fail "the sample Kalvon.ini names \"$data_win\""
out=$(w "$inst_win\\kalvon-upd-cli.exe" demo "$data_win" --clients 200 2>&1) ||
  fail "the installed kalvon-upd-cli demo: $out"
out=$(w "$inst_win\\kalvon-upd-cli.exe" verify "$data_win" 2>&1) ||
  fail "the installed kalvon-upd-cli verify: $out"
[[ -z "$out" ]] || fail "verify reports: $out"
tables=$(w "$inst_win\\kalvon-upd-cli.exe" tables "$data_win" | tr -d '\r' | wc -l)
[[ $tables -ge 14 ]] || fail "the demo database has $tables tables"
ok "installed kalvon-upd-cli.exe made a demo database in $data_win ($tables tables), verify clean"

# 3. A second installation keeps the shop's Kalvon.ini.
printf '[Alapertek]\r\nUtvonal=\\\\kalvonsrv\\bolt\\Kalvon\\Data\r\n' > "$inst/Kalvon.ini"
cp "$inst/Kalvon.ini" "$build/kalvon-ini.kept"
w "$setup" /S || fail "the second installation ended with status $?"
settle
cmp -s "$build/kalvon-ini.kept" "$inst/Kalvon.ini" || fail "the second installation replaced Kalvon.ini"
cmp -s "$root/dist/windows/kalvon-upd.exe" "$inst/kalvon-upd.exe" || fail "kalvon-upd.exe lost"
rm -f "$build/kalvon-ini.kept"
ok "a second installation keeps the Kalvon.ini already there"

# 4. A silent uninstallation: the programs, the uninstaller, the Start menu
# entry and the uninstall entry go; Kalvon.ini stays.
w "$inst_win\\uninstall.exe" /S || fail "the uninstaller ended with status $?"
settle
for f in kalvon-upd.exe kalvon-upd-cli.exe uninstall.exe; do
  [[ ! -e "$inst/$f" ]] || fail "the uninstaller left $f"
done
[[ ! -e "$shortcut" ]] || fail "the uninstaller left the Start menu entry"
[[ -f "$inst/Kalvon.ini" ]] || fail "the uninstaller deleted Kalvon.ini"
[[ $(uninstall_entry) == 0 ]] || fail "the uninstaller left the uninstall entry"
[[ $(ls -A "$inst") == Kalvon.ini ]] || fail "the uninstaller left: $(ls -A "$inst" | tr '\n' ' ')"
ok "uninstaller removed the programs, itself, the Start menu entry and the uninstall entry; Kalvon.ini kept"
