#!/bin/bash
# One run of the voice bar's processor-time bench inside a private desktop:
# the program listening to a tone, its native side sending session events at
# rising rates (10 s each), beside a bare WebKitGTK page with the same pill
# and seven-bar wave receiving the same events, and beside that page's twin
# that also polls for a snapshot as the bar does. Prints each rate's share of
# one core (the program or the bare page with its web processes) and the
# highest rate under 5 % for each.
# Usage: scripts/bench-voicebar.sh [build-dir] [seconds-per-rate] [rate...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/desktop/voicebar_cpu_bench
[ -x "$bench" ] || { echo "build the voicebar_cpu_bench target first" >&2; exit 1; }
shift || true
env -u KIV_DESKTOP_INNER "$here/with-desktop.sh" "$bench" "$@" 2> >(grep -v -e 'fd limit' -e 'dbus-daemon' >&2)
