#!/usr/bin/env bash
# The set-up step of the browser suite (a ctest fixture): the program writes
# the base fixtures, then the pinned test packages are installed from the npm
# cache (ui-tests/.npm-cache) that scripts/setup.sh filled, without the network.
#   scripts/ui-test-fixtures.sh <kiv-ui-fixtures binary> <fixtures folder>
set -euo pipefail
"$1" "$2"
cd "$(dirname "$0")/../ui-tests"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --cache .npm-cache --offline --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.kiv-lock
