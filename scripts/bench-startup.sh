#!/usr/bin/env bash
# Start-up time, main window mapped to page interactive, and resident memory
# of the program against a bare WebKitGTK program, on the private test desktop.
#   scripts/bench-startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DKIV_WERROR=ON -DKIV_BENCHMARKS=ON >/dev/null
cmake --build build -j4 --target kiv startup_bench
scripts/with-desktop.sh build/desktop/startup_bench build/desktop/kiv "${1:-7}"
