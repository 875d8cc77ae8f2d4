#!/usr/bin/env bash
# Sets up, builds and starts Kiv on the current X11 desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target kiv
exec build/desktop/kiv "$@"
