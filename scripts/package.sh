#!/usr/bin/env bash
# Sets up, builds what is installed and writes the Debian package into the build folder; lintian
# checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target vokt_installed
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
deb=$build/$(sed -n 's/^set(CPACK_DEBIAN_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
lintian --fail-on error "$deb"
echo "Install it with: apt install $(realpath "$deb")"
