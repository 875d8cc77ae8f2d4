#!/usr/bin/env bash
# Builds the fuzz targets (clang-16 with libFuzzer, ASan+UBSan) and runs each
# for a bounded time over its seed corpus. Fails on a crash, a leak, a hang
# (one input running past 25 s) or a broken property.
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   scripts/fuzz.sh --build-only    builds every target and runs none
# KIV_FUZZ_JOBS bounds the build jobs and the targets run at once (default:
# one per core).
# CI runs 20 s per target; longer runs take a larger time. New inputs found
# are kept in build-fuzz/corpus/<target> (the seeds in fuzz/corpus stay as
# they are); a failing input is saved as build-fuzz/artifacts/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
seconds=${1:-20}
shift || true
dir=$PWD/build-fuzz

bash scripts/setup.sh >/dev/null
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON \
  -DKIV_FUZZ=ON >/dev/null
if [ "$#" -gt 0 ]; then targets=("$@"); else
  mapfile -t targets < <(find fuzz -maxdepth 1 -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
start=$SECONDS
jobs_max=${KIV_FUZZ_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs_max" --target "${targets[@]}"
echo "fuzz.sh: build took $((SECONDS - start)) s"
[ "$build_only" -eq 0 ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# Stack traces are symbolised when llvm-16 is installed (not needed otherwise).
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() {
  local name=$1 start=$SECONDS status=0
  mkdir -p "$dir/corpus/$name"
  # A private temporary folder per target, so a scratch folder left behind
  # is seen.
  local tmp="$dir/tmp/$name"
  rm -rf "$tmp" && mkdir -p "$tmp"
  TMPDIR=$tmp "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "$PWD/fuzz/corpus/$name" \
    >"$dir/logs/$name.log" 2>&1 || status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$name.log" | grep -o '[0-9]*$' || echo 0)
  if [ "$status" -eq 0 ] && [ -n "$(ls -A "$tmp")" ]; then
    echo "fuzz: $name FAILED: it left files in its temporary folder:"
    ls -A "$tmp"
    return 1
  fi
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name ok, $runs runs in $((SECONDS - start)) s"
  else
    echo "fuzz: $name FAILED (exit $status) after $((SECONDS - start)) s; last lines of $dir/logs/$name.log:"
    tail -n 40 "$dir/logs/$name.log"
    return 1
  fi
}

# One target per core at a time.
passed=0 failed=0
pids=() names=()
collect() {
  if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  pids=("${pids[@]:1}")
}
for name in "${targets[@]}"; do
  [ "${#pids[@]}" -ge "$jobs_max" ] && collect
  run_one "$name" &
  pids+=($!)
done
while [ "${#pids[@]}" -gt 0 ]; do collect; done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
