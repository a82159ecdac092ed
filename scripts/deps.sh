#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the window need,
# when any of them is missing. Safe to run again: it does nothing then.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          pxlib-dev qt6-base-dev xvfb xauth sqlite3 fonts-dejavu-core
          clang libclang-rt-dev
          libsqlite3-dev time fuse3 libfuse3-dev
          g++-mingw-w64-x86-64-posix googletest wine wine64 nsis
          openbox x11-apps netpbm xdotool)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
