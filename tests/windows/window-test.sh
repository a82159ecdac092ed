#!/usr/bin/env bash
# Runs the Win32 window (build/windows/kalvon-upd.exe) under Wine on a
# virtual display (Xvfb) with a window manager (openbox), as a shop would
# install it: the program in its own folder with a Kalvon.ini (code page
# 1250) that names a demo database in a folder with an accented name.
# kalvon-window-driver.exe then drives it from a second process (see
# tests/windows/WindowDriver.cpp): caption, 601 x 288 client area, frame and
# place, the application window and the taskbar entry, the memo, the INI's
# folder in the folder box, the keyboard (focus, Tab, Enter and Space), both
# working buttons stopping at the "Hiba" box while the driver holds
# PDOXUSRS.NET as the shop's engine would, the box of an index file in use,
# Karbantartás ending in the "Üzenet" box "Indexek újraépítése kész.",
# Bezárás. Afterwards every index file of the database must have been
# written again (three were deleted beforehand and must be back), verify
# must name the stale PDOXUSRS.NET, locks --clean delete it, and verify then
# find nothing.
#
#   tests/windows/window-test.sh                    (run by scripts/build-windows.sh --test)
#   tests/windows/window-test.sh --screenshot FILE  also writes the end state as a PNG
#
# Every Wine call has a time limit; the display, the window manager and the
# prefix's wineserver are ended at the end whatever happens.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build/windows
shot=""
if [[ "${1:-}" == "--screenshot" ]]; then
  shot=$(realpath -m "${2:?--screenshot needs a file}")
fi
for exe in kalvon-upd.exe kalvon-upd-cli.exe tests/kalvon-window-driver.exe; do
  [[ -f "$build/$exe" ]] || { echo "window test: $build/$exe missing (scripts/build-windows.sh)" >&2; exit 1; }
done

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
fail() { echo "window test FAILED: $*" >&2; exit 1; }
ok() { echo "window: $*"; }
w() { timeout 120 wine "$@"; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

work=$build/window-test
rm -rf "$work"
mkdir -p "$work/program"
xvfb_pid="" wm_pid=""
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A wineserver started without a display (the test suites) would keep its
# desktop without one.
timeout 30 wineserver -k >/dev/null 2>&1 || true
[[ -f "$WINEPREFIX/system.reg" ]] || timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot"

# The display: Xvfb picks a free number and writes it to fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -1 "$work/display")
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
sleep 1
kill -0 "$wm_pid" 2>/dev/null || fail "openbox did not start: $(cat "$work/openbox.log")"
ok "Xvfb on $DISPLAY with openbox"

# The shop's layout: the program and its Kalvon.ini in one folder, the
# database elsewhere: on drive C: of the prefix, as a shop would have it.
data=$WINEPREFIX/drive_c/Kalvon/Adatbázis
data_win='C:\Kalvon\Adatbázis'
rm -rf "$data"
mkdir -p "$(dirname "$data")"
cp "$build/kalvon-upd.exe" "$work/program/"
printf '[Alapertek]\r\nUtvonal=%s\r\n' "$data_win" | iconv -f UTF-8 -t CP1250 > "$work/program/Kalvon.ini"
out=$(w "$build/kalvon-upd-cli.exe" demo "$data_win" --clients 2000 2>&1) || fail "demo: $out"
rm "$data/ugyfel.PX" "$data/ugyfel.XG0" "$data/ugyfel.YG0"
touch "$work/before-run"
sleep 1

# The driver first holds the network control file of the shop's engine, as
# that engine does on another computer: both buttons must stop at it.
driver_args=("$(winpath "$work/program/kalvon-upd.exe")" "$data_win" --held-lock PDOXUSRS.NET)
if [[ -n "$shot" ]]; then
  driver_args+=(--hold "$(winpath "$work/ready")" "$(winpath "$work/done")")
fi
timeout 300 wine "$build/tests/kalvon-window-driver.exe" "${driver_args[@]}" &
driver_pid=$!
if [[ -n "$shot" ]]; then
  for _ in $(seq 1200); do
    [[ -s "$work/ready" ]] && break
    kill -0 "$driver_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -s "$work/ready" ]]; then
    sleep 0.5  # the window has repainted
    # The client area on the screen; the window manager's frame lies around
    # it, its title bar above it.
    read -r cl ct cr cb < <(tr -d '\r' < "$work/ready")
    left=$((cl - 1)) top=$((ct - 20)) right=$((cr + 1)) bottom=$((cb + 1))
    (( left < 0 )) && left=0
    (( top < 0 )) && top=0
    mkdir -p "$(dirname "$shot")"
    xwd -root -silent | xwdtopnm 2>/dev/null |
      pamcut -left "$left" -top "$top" -width $(( right - left )) -height $(( bottom - top )) |
      pnmtopng > "$shot" || fail "screenshot"
    ok "screenshot $shot"
  fi
  touch "$work/done"
fi
wait "$driver_pid" || fail "the window driver ended with status $?"

# The run rebuilt every index file and left the database sound.
for f in ugyfel.PX ugyfel.XG0 ugyfel.YG0; do
  [[ -f "$data/$f" ]] || fail "$f was not built again"
done
# The fourteen tables' index files were written again; the demo database's
# three tables outside the maintenance's list kept theirs.
index_files() { find "$data" -maxdepth 1 -type f \( -name '*.PX' -o -name '*.[XY]G[0-9]' \) "$@" -printf '%f\n' | sort | tr '\n' ' '; }
rebuilt=$(index_files -newer "$work/before-run" | wc -w)
kept=$(index_files ! -newer "$work/before-run")
[[ "$kept" == "mlaptipus.PX statusz.PX ugyfel_sz_egyeb.PX " ]] ||
  fail "index files not written again (other than the three tables outside the list): $kept"
leftovers=$(find "$data" -maxdepth 1 -type f -name '*~*')
[[ -z "$leftovers" ]] || fail "temporary files left: $leftovers"
# The control file the driver let go is stale: verify names it, and locks
# --clean deletes it.
out=$(w "$build/kalvon-upd-cli.exe" verify "$data_win" 2>&1) && fail "verify found nothing: $out"
expected="stale lock file $data_win\\PDOXUSRS.NET; run locks --clean when the shop's program runs nowhere"
[[ "$(tr -d '\r' <<<"$out")" == "$expected" ]] || fail "verify reports: $out"
out=$(w "$build/kalvon-upd-cli.exe" locks "$data_win" --clean 2>&1) || fail "locks --clean: $out"
[[ "$(tr -d '\r' <<<"$out")" == "$data_win\\PDOXUSRS.NET: stale; deleted" ]] || fail "locks --clean: $out"
[[ ! -e "$data/PDOXUSRS.NET" ]] || fail "PDOXUSRS.NET is still there"
out=$(w "$build/kalvon-upd-cli.exe" verify "$data_win" 2>&1) || fail "verify: $out"
[[ -z "$out" ]] || fail "verify reports: $out"
ok "$rebuilt index files of the fourteen tables written again (the three deleted ones among them), the stale control file named by verify and cleaned by locks --clean, verify clean"
