#!/usr/bin/env bash
# The program at rest (started as at login: main window hidden, tray only)
# against a bare two-window WebKitGTK program (scripts/bare-webkit-idle.c,
# built here), on the private test desktop; the two take turns in every
# round. For each: processor time (user + system) of the process and every
# process it started, as a share of one core, and wakeups a second: how
# often any of their threads was put on a processor (the third field of
# /proc/<pid>/task/<tid>/schedstat). Median and spread over the rounds, and a
# verdict: CPU at most 1.5x the bare program's, at most 5 wakeups a second.
#   scripts/bench-idle.sh [build-dir] [seconds-per-run] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:-$here/../build}" && pwd)
  [ -x "$build/desktop/kiv" ] || { echo "build the kiv target first" >&2; exit 1; }
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -Werror -o "$build/bare-webkit-idle" "$here/bare-webkit-idle.c" \
    $(pkg-config --cflags --libs webkit2gtk-4.1)
  exec env -u KIV_DESKTOP_INNER "$here/with-desktop.sh" "$0" --inside "$build" "${2:-20}" "${3:-5}" \
    2> >(grep -v -e 'fd limit' -e 'dbus-daemon' >&2)
fi

build=$2 seconds=$3 rounds=$4
settle=8
hz=$(getconf CLK_TCK)

# A process and everything it started.
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}

# One line per process of the tree of $1, "p <pid> <ticks>", and one per
# thread, "t <tid> <times put on a processor>".
sample() {
  local pid t
  for pid in $(tree "$1"); do
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}') || continue
    echo "p $pid ${t:-0}"
    for t in /proc/"$pid"/task/*; do
      [ -r "$t/schedstat" ] && echo "t ${t##*/} $(awk '{print $3}' "$t/schedstat" 2>/dev/null)"
    done
  done
}

# Runs "$@" until it settled, measures it for $seconds, stops it; prints
# "cpu-percent wakeups-per-second". A thread or process that appears in
# between counts from zero; one that ends in between is not counted.
measure() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$settle"
  local a b start end
  a=$(mktemp) b=$(mktemp)
  start=$(date +%s.%N)
  sample "$pid" >"$a"
  sleep "$seconds"
  sample "$pid" >"$b"
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The program hands its windows over at exit: let its web process end.
  sleep 1
  awk -v s="$start" -v e="$end" -v hz="$hz" '
    FNR == NR { before[$1 " " $2] = $3; next }
    { d = $3 - before[$1 " " $2]; if (d < 0) d = 0; if ($1 == "p") ticks += d; else runs += d }
    END { span = e - s; printf "%.2f %.1f\n", 100 * ticks / hz / span, runs / span }' "$a" "$b"
  rm -f "$a" "$b"
}

kiv_runs=() bare_runs=()
for round in $(seq "$rounds"); do
  k=$(measure "$build/desktop/kiv" --autostart)
  b=$(measure "$build/bare-webkit-idle")
  kiv_runs+=("$k") bare_runs+=("$b")
  echo "round $round: kiv $k, bare $b (% of a core, wakeups/s)" >&2
done

# "median (lowest-highest)" of column $1 of the runs given after it.
summary() {
  local col=$1
  shift
  printf '%s\n' "$@" | awk -v c="$col" '{print $c}' | sort -g | awk '
    { v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
median() { summary "$@" | cut -d' ' -f1; }

echo "at rest, main window hidden, tray only: $rounds rounds of $seconds s after $settle s to settle, the program and"
echo "a bare two-window WebKitGTK program in turn; median (lowest-highest); the machine may be loaded"
printf '%-24s %-22s %-22s\n' "" "% of a core" "wakeups/s"
printf '%-24s %-22s %-22s\n' "kiv + web process" "$(summary 1 "${kiv_runs[@]}")" "$(summary 2 "${kiv_runs[@]}")"
printf '%-24s %-22s %-22s\n' "bare program" "$(summary 1 "${bare_runs[@]}")" "$(summary 2 "${bare_runs[@]}")"
kc=$(median 1 "${kiv_runs[@]}") bc=$(median 1 "${bare_runs[@]}") kw=$(median 2 "${kiv_runs[@]}")
awk -v k="$kc" -v b="$bc" -v w="$kw" 'BEGIN {
  r = b > 0 ? k / b : 0
  printf "verdict cpu: %.2f %% against %.2f %%, %.2fx (target at most 1.5x): %s\n", k, b, r,
    b <= 0 ? "no reference measured" : (r <= 1.5 ? "met" : "missed")
  printf "verdict wakeups: %.1f a second (target at most 5): %s\n", w, w <= 5 ? "met" : "missed" }'
