#!/usr/bin/env bash
# start-loop.sh BUILD_DIR COUNT [CORES] [HOGS]
# Starts the program as the end-to-end rig does (autostart, smoke-test trace,
# test probe) COUNT times inside one private desktop, each start with a fresh
# state folder, while HOGS busy loops share CORES with it (default 4,5 and 4).
# A start whose trace lacks either page's "Finished" after LIMIT seconds
# (default 60) counts as a hang: its trace, log, process tree and the threads
# of the program and its web processes are kept under OUT (default
# /tmp/kiv-start-loop), as are the files of a start that loaded a page again.
# Prints one line per start and a summary.
set -uo pipefail
if [ -z "${KIV_DESKTOP_INNER:-}" ]; then
  exec "$(dirname "$0")/with-desktop.sh" "$0" "$@"
fi
BUILD=$(realpath "${1:?build dir}")
COUNT=${2:?count}
CORES=${3:-4,5}
HOGS=${4:-4}
LIMIT=${LIMIT:-60}
OUT=${OUT:-/tmp/kiv-start-loop}
mkdir -p "$OUT"
HOG_PIDS=()
stop_hogs() { for p in "${HOG_PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap stop_hogs EXIT
for _ in $(seq "$HOGS"); do
  taskset -c "$CORES" bash -c 'while :; do :; done' &
  HOG_PIDS+=($!)
done

hangs=0
recovered=0
for i in $(seq "$COUNT"); do
  run=$(mktemp -d "$OUT/run.XXXXXX")
  mkdir -p "$run/data" "$run/tmp"
  start=$(date +%s.%N)
  XDG_DATA_HOME=$run/data TMPDIR=$run/tmp KIV_TEST_PROBE=1 \
    taskset -c "$CORES" "$BUILD/desktop/kiv" --autostart --smoke-test "$run/report.json" \
    --windows-input-report "$run/input.jsonl" </dev/null >"$run/program.log" 2>&1 &
  pid=$!
  loaded=0
  deadline=$(($(date +%s) + LIMIT))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if grep -q 'page:main:Finished' "$run/report.json.trace" 2>/dev/null &&
       grep -q 'page:voicebar:Finished' "$run/report.json.trace" 2>/dev/null; then
      loaded=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if [ "$loaded" = 1 ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    # A start whose page was loaded again is kept for a look.
    if grep -q 'again' "$run/report.json.trace"; then
      recovered=$((recovered + 1))
      echo "start $i: loaded in ${took}s after loading a page again, kept in $run"
    else
      echo "start $i: loaded in ${took}s"
      rm -rf "$run"
    fi
    continue
  fi
  hangs=$((hangs + 1))
  echo "start $i: HANG after ${took}s, kept in $run"
  {
    echo "--- trace"; cat "$run/report.json.trace" 2>/dev/null
    echo "--- processes"; ps -o pid,ppid,stat,etime,time,args --ppid "$pid" -p "$pid"
  } >"$run/hang.txt"
  for p in $pid $(pgrep -P "$pid"); do
    echo "--- threads of $p ($(cat /proc/$p/comm 2>/dev/null))" >>"$run/hang.txt"
    gdb -batch -p "$p" -ex 'thread apply all bt' >>"$run/hang.txt" 2>&1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
echo "starts: $COUNT, hangs: $hangs, loaded after a page was loaded again: $recovered"
