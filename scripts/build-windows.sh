#!/usr/bin/env bash
# Cross-builds the Windows programs on this Debian machine with MinGW-w64:
# build/windows/kalvon-upd-cli.exe, the window build/windows/kalvon-upd.exe,
# the display-free test suites, dist/windows/ with both programs and a sample
# Kalvon.ini, and the installer dist/kalvon-upd-setup.exe (NSIS). Every .exe
# is linked statically and runs alone.
#
#   scripts/build-windows.sh          build
#   scripts/build-windows.sh --test   build, then run the tests under Wine:
#     the test suites (CTest), with a UNC share \\kalvonsrv\bolt made for them;
#     the window on a virtual display (tests/windows/window-test.sh);
#     the installer in a fresh prefix (tests/windows/installer-test.sh)
#
# Wine runs headless (the window test brings its own Xvfb) and may run as
# root: its prefix lives in build/windows/wineprefix, made once (wineboot)
# without Mono or Gecko.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
build=build/windows
root=$(pwd)

run_tests=0
[[ "${1:-}" == "--test" ]] && run_tests=1

mkdir -p "$build"
# The emulator CTest puts before every Windows program.
cat > "$build/wine-run" <<WRAP
#!/usr/bin/env bash
export WINEPREFIX="$root/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "\$@"
WRAP
chmod +x "$build/wine-run"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKALVON_BUILD_GUI=OFF -DKALVON_BUILD_TESTS=ON \
  -DKALVON_TESTS_PXLIB=OFF -DKALVON_GTEST_SOURCE=/usr/src/googletest \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/$build/wine-run" >/dev/null
cmake --build "$build" -j"$jobs"

mkdir -p dist/windows
cp "$build"/kalvon-upd-cli.exe dist/windows/
[[ -f "$build/kalvon-upd.exe" ]] && cp "$build/kalvon-upd.exe" dist/windows/
printf '[Alapertek]\r\nUtvonal=C:\\Kalvon\\Data\r\n' > dist/windows/Kalvon.ini
# The installer (NSIS) of the window, the command line and the sample INI,
# with the program's version of CMakeLists.txt.
version=$(sed -n 's/^project(KalvonUpd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
(cd installer && makensis -V2 -INPUTCHARSET UTF8 -DPRODUCT_VERSION="$version" kalvon-upd.nsi)

if [[ $run_tests -eq 1 ]]; then
  if [[ ! -f "$build/wineprefix/system.reg" ]]; then
    "$build/wine-run" wineboot -i >/dev/null 2>&1 || true
  fi
  # The share \\kalvonsrv\bolt of the UNC tests: Wine reaches
  # \\server\share\... through the prefix's dosdevices/unc/server/share.
  rm -rf "$build/unc-share"
  mkdir -p "$build/unc-share" "$build/wineprefix/dosdevices/unc/kalvonsrv"
  ln -sfn "$root/$build/unc-share" "$build/wineprefix/dosdevices/unc/kalvonsrv/bolt"
  export KALVON_TEST_UNC_SHARE='\\kalvonsrv\bolt'
  (cd "$build" && ctest --output-on-failure -j"$jobs")
  tests/windows/window-test.sh
  tests/windows/installer-test.sh
fi
