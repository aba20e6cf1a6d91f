#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOKT_SANITIZE=ON -DVOKT_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
# The tests that run Qt on a real X display load the D-Bus library through the toolkit's platform
# plugin, which leaves a buffer allocated at exit; leaks in our own code are still reported.
suppressions="$(cd "$build" && pwd)/lsan-suppressions.txt"
cat >"$suppressions" <<'LIST'
leak:libdbus-1.so
LIST
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$suppressions}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -L unit "$@"
