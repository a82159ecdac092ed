#!/usr/bin/env bash
# Takes the screenshot of the Windows window for the README
# (docs/screenshot-windows.png): the window under Wine on a virtual display
# with a window manager, after Karbantartás has run on a demo database and
# its closing box has been answered. The Windows programs must be built
# (scripts/build-windows.sh); the run is tests/windows/window-test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
tests/windows/window-test.sh --screenshot "${1:-docs/screenshot-windows.png}"
