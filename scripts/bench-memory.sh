#!/bin/bash
# Memory of the program over many whole dictations inside a private desktop:
# PSS of the program and its web processes after 1, 10, 50, 100, 150 and the
# last dictation, and the growth from the tenth to the last (target at most
# 5 %), median and spread over the rounds.
# Usage: scripts/bench-memory.sh [build-dir] [dictations] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/desktop/dictation_memory_bench
[ -x "$bench" ] || { echo "build the dictation_memory_bench target first" >&2; exit 1; }
env -u KIV_DESKTOP_INNER "$here/with-desktop.sh" "$bench" "${2:-200}" "${3:-1}" \
  2> >(grep -v -e 'fd limit' -e 'dbus-daemon' >&2)
