#!/bin/bash
# One run of the end-to-end dictation bench inside a private desktop: five
# whole dictations through the program (record chord, speech into the virtual
# microphone, stop, the scripted model service, the text in a GTK entry)
# beside `xdotool type` of the same text into the same entry. Prints the local
# overhead L, the typing time X, L/X and where L goes.
# Usage: scripts/bench-dictation.sh [build-dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/desktop/end_to_end_dictation_bench
[ -x "$bench" ] || { echo "build the end_to_end_dictation_bench target first" >&2; exit 1; }
env -u KIV_DESKTOP_INNER "$here/with-desktop.sh" "$bench" "${2:-5}" 2> >(grep -v -e 'fd limit' -e 'dbus-daemon' >&2)
