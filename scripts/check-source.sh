#!/usr/bin/env bash
# Checks of the source tree that need no build:
#   layering  every #include "…" of desktop/src, kiv-core and fuzz against the
#             one table of layers below: an include that runs up fails;
#   format    every C++ file is as clang-format (.clang-format) writes it, except the
#             files listed in scripts/format-pending.txt (formatted when next touched).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# The layers of the program, bottom to top. A folder includes only itself and
# the folders of lower lines; folders on one line are peers and include
# nothing of each other. Every folder of desktop/src must be on a line.
#   core          kiv-core: the pure text engine, no I/O
#   base, ports   plain helpers; the port interfaces the platform is reached through
#   ports/linux, ports/fake   the real and the test implementations of the ports
#   store, audio  the database and its records; the microphone and the recorder
#   models        the model services and their client
#   context       what every task receives: the application handle, its states and services
#   commands      the dispatcher and the command table
#   views         the program's own windows: main window and tray, voice bar and its checks,
#                 permissions, and the set-up that runs once they exist
#   delivery, corrections, updater
#   session       the dictation: shortcuts, recording, processing, the snapshot
#   probes        the self-tests of the running program
#   app           composition: start-up, the real adapters, command registration
#   end_to_end    tests of the whole program
LAYERS=(
  "core"
  "base ports"
  "ports/linux ports/fake"
  "store audio"
  "models"
  "context"
  "commands"
  "views"
  "delivery corrections updater"
  "session"
  "probes"
  "app"
  "end_to_end"
)
# Tests (*_test.cpp, *_bench.cpp), the helpers in a testing/ folder and the
# fuzz targets are test code. Test code of a folder includes what the folder
# may include and the testing/ helpers of the folder and of lower folders;
# besides, any test code may include the shared helpers of desktop/src/testing/
# (which themselves include no higher than context) and the port fakes of
# ports/fake. Product code includes no testing/ helper. The fuzz targets sit
# above everything. The few test files that need a higher folder are listed
# here, each with its one include and why.
LAYER_EXCEPTIONS=(
  # The shell's test serves the program's real pages with its real policy.
  "desktop/src/ports/linux/gtk_shell_test.cpp context/configuration.hpp"
  # The trial modes run against the keyring entry of the program's identifier.
  "desktop/src/models/trial_modes_test.cpp context/build_info.hpp"
  # The page-load hook is dispatched through the dispatcher under test.
  "desktop/src/commands/dispatcher_test.cpp app/page_load.hpp"
  # The review is checked as the pages see it, in the session snapshot.
  "desktop/src/corrections/correction_review_test.cpp session/session_snapshot.hpp"
  # The update commands are reached through the program's own registration.
  "desktop/src/updater/update_commands_test.cpp app/command_bodies.hpp"
  # The screen test starts the shortcuts the way the program does.
  "desktop/src/session/hotkeys_screen_test.cpp app/application.hpp"
)

layer=$( { printf '%s\n' "${LAYERS[@]}" | sed 's/^/layer /'
           printf '%s\n' "${LAYER_EXCEPTIONS[@]}" | sed 's/^/except /'
           git ls-files -- desktop/src kiv-core/src fuzz | grep -E '\.(cpp|hpp|h)$' | sed 's/^/file /'
           git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' -- desktop/src kiv-core/src fuzz |
             sed 's/^/include /'; } | awk '
  # The folder of a path below desktop/src/ or kiv-core/src/ (or of an include path).
  function folder(p,   n, s) {
    n = split(p, s, "/")
    if (s[1] == "core") return "core"
    if (s[1] == "ports" && n > 2 && (s[2] == "linux" || s[2] == "fake")) return "ports/" s[2]
    return n > 1 ? s[1] : ""
  }
  function is_test(p) { return p ~ /_(test|bench)\.cpp$/ || p ~ /(^|\/)testing\// || p ~ /^fuzz\// }
  $1 == "layer" { rank_n++; for (i = 2; i <= NF; i++) rank[$i] = rank_n; next }
  $1 == "except" { allowed[$2 " " $3] = 1; next }
  $1 == "file" {
    p = $2
    if (p ~ /^desktop\/src\//) { rel = substr(p, 13); f = folder(rel); if (f == "") f = "app" }
    else if (p ~ /^kiv-core\//) f = "core"
    else next
    if (f != "testing" && !(f in rank)) { printf "%s: folder %s is not in the table of layers\n", p, f; bad = 1 }
    next
  }
  $1 == "include" {
    split($0, a, ":"); file = substr(a[1], 9); where = file ":" a[2]
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    if (inc !~ /\//) next  # beside the file
    test = is_test(file)
    if (file ~ /^fuzz\//) { from = "fuzz"; r = rank_n + 1 }
    else if (file ~ /^kiv-core\//) { from = "core"; r = rank["core"] }
    else {
      rel = substr(file, 13); from = folder(rel); if (from == "") from = "app"
      if (from == "testing") r = rank["context"] + 1
      else if (!(from in rank)) next  # reported with its file
      else r = rank[from]
    }
    to = folder(inc)
    if (allowed[file " " inc]) next
    helper = (inc ~ /(^|\/)testing\//)
    if (helper && !test) { printf "%s: product code includes the test helper %s\n", where, inc; bad = 1; next }
    if (test && (to == "testing" || to == "ports/fake")) next
    if (!(to in rank)) { printf "%s: includes %s, of no folder in the table of layers\n", where, inc; bad = 1; next }
    if (to == from || rank[to] < r) next
    printf "%s: %s (%s) includes %s (%s), which is not below it\n", where, from, \
      (from == "fuzz" ? "top" : "layer " r), inc, "layer " rank[to]
    bad = 1
  }
  END { exit bad }' ) || true
if [ -n "$layer" ]; then
  echo "check-source: includes that run up the table of layers (a folder includes only itself and what lies below):"
  printf '%s\n' "$layer"
  status=1
fi

pending=scripts/format-pending.txt
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' | grep -vxFf <(grep -v '^#' "$pending" | sed '/^$/d'))
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/check-source-format.$$; then
  echo "check-source: files that clang-format would change (run clang-format -i on them):"
  grep -oE '^[^:]+\.(cpp|hpp)' /tmp/check-source-format.$$ | sort -u
  status=1
fi
rm -f /tmp/check-source-format.$$

[ "$status" -eq 0 ] && echo "check-source: layering and format clean"
exit "$status"
