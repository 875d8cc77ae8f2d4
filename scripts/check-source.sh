#!/usr/bin/env bash
# Checks of the source tree that need no build:
#   layering  a port's implementation (desktop/src/ports/, tests excepted) includes nothing
#             of app/; the core (kiv-core/) includes nothing of the desktop program;
#   format    every C++ file is as clang-format (.clang-format) writes it, except the
#             files listed in scripts/format-pending.txt (formatted when next touched).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

layer=$( { grep -rnE '#include "app/' desktop/src/ports | grep -v '_test\.cpp:' || true;
           grep -rnE "#include \"(app|ports|store|models|commands|session|audio|delivery|updater|corrections|base)/" \
             kiv-core || true; } )
if [ -n "$layer" ]; then
  echo "check-source: includes that point the wrong way (the application hands ports what they need):"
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
