#!/bin/bash
# The voice bar's processor-time bench inside a private desktop: the program
# listening to a tone (with its native side sending session events at the
# given rates) and thinking over a held transcription, against its floor (a
# plain GTK window drawing the same bar with cairo, scripts/voicebar-floor.c,
# built here) and a bare WebKitGTK page with the old animated wave; program
# and references take turns in every round. Prints each state's share of one
# core with and without the X server, median and spread over the rounds, and
# a verdict line per state against the floor.
# Usage: scripts/bench-voicebar.sh [build-dir] [seconds-per-state] [rounds] [rate...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bench=$build/desktop/voicebar_cpu_bench
[ -x "$bench" ] || { echo "build the voicebar_cpu_bench target first" >&2; exit 1; }
shift || true
floor=$build/voicebar-floor
# shellcheck disable=SC2046
cc -O2 -Wall -Wextra -Werror -o "$floor" "$here/voicebar-floor.c" $(pkg-config --cflags --libs gtk+-3.0) -lm
env -u KIV_DESKTOP_INNER "$here/with-desktop.sh" "$bench" "$floor" "$@" \
  2> >(grep -v -e 'fd limit' -e 'dbus-daemon' >&2)
