#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh              normal build (warnings are errors), all tests
#   scripts/test.sh address      AddressSanitizer + UBSan build, all tests
#   scripts/test.sh thread       ThreadSanitizer build, the concurrent tests (suites named *Concurrent*)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-normal}

bash scripts/setup.sh

case "$mode" in
  normal)  dir=build;        sanitize="";      labels="" ;;
  address) dir=build-asan;   sanitize=address; labels="" ;;
  thread)  dir=build-tsan;   sanitize=thread;  labels="Concurrent" ;;
  *) echo "usage: scripts/test.sh [normal|address|thread]" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON -DKIV_SANITIZE="$sanitize" \
  -DKIV_BENCHMARKS="$([ "$mode" = normal ] && echo ON || echo OFF)"
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export WEBKIT_DISABLE_DMABUF_RENDERER=1

ctest_args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
if [ -n "$labels" ]; then ctest_args+=(-R "$labels"); fi
scripts/with-desktop.sh ctest "${ctest_args[@]}"
