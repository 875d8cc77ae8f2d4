#!/bin/bash
# One run of the delivery bench inside a private desktop: typing and paste of
# a 2,000-character mixed text into a GTK entry beside `xdotool type`, and a
# 5 MB image/png clipboard backup and restore beside xclip. Prints the
# figures and their ratios. Usage: scripts/bench-delivery.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/desktop/delivery_bench
[ -x "$bench" ] || { echo "build the delivery_bench target first" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/with-desktop.sh" "$bench" --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") != "aggregate"}
ms = lambda n: runs[n]["real_time"]
for n, b in runs.items():
    print(f"{n:28s} {b['real_time']:10.1f} ms  exact={int(b.get('exact', 0))}")
print(f"typing / xdotool type      {ms('BM_TypeIntoEntry') / ms('BM_XdotoolTypeIntoEntry'):.3f}  (target <= 0.5)")
print(f"paste / xdotool type       {ms('BM_PasteIntoEntry') / ms('BM_XdotoolTypeIntoEntry'):.4f}  (target <= 0.02)")
print(f"backup / xclip -o          {ms('BM_BackupPng') / ms('BM_XclipReadPng'):.3f}  (target <= 1.5)")
print(f"restore+read / xclip -i+read {ms('BM_RestorePlusRead') / ms('BM_XclipOwnerPlusRead'):.3f}  (target <= 1.5)")
PY
