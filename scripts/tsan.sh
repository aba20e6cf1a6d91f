#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests that use threads (CTest label "threads").
# The end-to-end tests (label e2e) stay out: they are single-threaded on the client side apart from a
# few, and under TSan the load and fault runs of many processes take several times their CI budget.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOKT_TSAN=ON -DVOKT_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

# umockdev's worker threads run in GLib, which is not built with TSan: its slice allocator recycles
# memory between threads, and its reference counts and locks hand objects over, where TSan cannot
# see them. Calls that GLib and umockdev make into the sanitizer's interceptors (malloc, free,
# strlen, memset, mutexes) are therefore not tracked; every access made by our own code still is.
suppressions="$(cd "$build" && pwd)/tsan-suppressions.txt"
cat >"$suppressions" <<'LIST'
called_from_lib:libglib-2.0.so.0
called_from_lib:libgobject-2.0.so.0
called_from_lib:libgio-2.0.so.0
called_from_lib:libumockdev.so.0
LIST
export G_SLICE=always-malloc
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -L threads "$@"
