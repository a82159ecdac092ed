#!/usr/bin/env bash
# Builds the program and starts its window on a demo shop database.
# The demo folder (build/release/Data) and the Kalvon.ini beside the program
# that points to it are created when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVON_BUILD_GUI=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target kalvon-upd kalvon-upd-cli
bin=build/release
if [[ ! -d "$bin/Data" ]]; then
  "$bin/kalvon-upd-cli" demo "$bin/Data"
fi
if [[ ! -f "$bin/Kalvon.ini" ]]; then
  printf '[Alapertek]\r\nUtvonal=%s\r\n' "$(cd "$bin/Data" && pwd)" > "$bin/Kalvon.ini"
fi
exec "$bin/kalvon-upd"
