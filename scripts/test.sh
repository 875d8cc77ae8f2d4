#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh              normal build (warnings are errors), all tests
#   scripts/test.sh address      AddressSanitizer + UBSan build, all tests
#   scripts/test.sh thread       ThreadSanitizer build, the concurrent tests (suites named *Concurrent*)
#   scripts/test.sh <mode> --build-only    the build alone (CI starts later builds while tests run)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-normal}
build_only=0
if [ "${2:-}" = "--build-only" ]; then build_only=1; elif [ -n "${2:-}" ]; then
  echo "usage: scripts/test.sh [normal|address|thread] [--build-only]" >&2; exit 2
fi

bash scripts/setup.sh

# Every build keeps line tables only (-g1): a quarter less compile time than
# -g, and failures and sanitizer reports still name file and line. The normal
# build compiles the tests' own code at -O1 (a third less compile time than
# -O2; the program and libraries they test keep -O2). The sanitizer builds
# leave out the benchmarks, compile with -Og (a quarter less compile time than
# -O1 under the sanitizers), precompile the common headers and compile the
# libraries and the tests of a folder in batches (KIV_PCH, KIV_UNITY_LIBS,
# KIV_UNITY_TESTS; GCC 12's false array-bounds warnings stay warnings there).
# The thread run builds only the test files that hold *Concurrent* suites.
sanitizer_flags=(-DKIV_BENCHMARKS=OFF -DKIV_PCH=ON -DKIV_UNITY_TESTS=ON -DKIV_UNITY_LIBS=ON
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG")
case "$mode" in
  normal)  dir=build;      labels=""; flags=(-DKIV_SANITIZE= -DKIV_BENCHMARKS=ON -DKIV_TESTS=all -DKIV_TESTS_OPTIMIZE=-O1
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
  address) dir=build-asan; labels=""; flags=(-DKIV_SANITIZE=address -DKIV_TESTS=all "${sanitizer_flags[@]}") ;;
  thread)  dir=build-tsan; labels="Concurrent"
           flags=(-DKIV_SANITIZE=thread -DKIV_TESTS=concurrent "${sanitizer_flags[@]}") ;;
  *) echo "usage: scripts/test.sh [normal|address|thread] [--build-only]" >&2; exit 2 ;;
esac

jobs=$(nproc)
start=$SECONDS
# LLVM's linker links the test binaries in a third of the time GNU ld takes.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  "${flags[@]}"
cmake --build "$dir" -j "$jobs"
echo "test.sh $mode: build took $((SECONDS - start)) s"
[ "$build_only" -eq 0 ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

ctest_args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
if [ -n "$labels" ]; then ctest_args+=(-R "$labels"); fi
start=$SECONDS
status=0
scripts/with-desktop.sh ctest "${ctest_args[@]}" || status=$?
echo "test.sh $mode: tests took $((SECONDS - start)) s"
exit "$status"
