#!/usr/bin/env bash
# Create, health and the listing on the in-memory host with 10 000 stored records of earlier
# sessions against none, measured in one run; prints each ratio (goal: at most 2x).
#   bench/plugin/history.sh [BUILD_DIR]     (default: build; needs target bench_plugin)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build}/bin/bench_plugin"
[ -x "$bin" ] || { echo "missing $bin: build target bench_plugin" >&2; exit 1; }
"$bin" --benchmark_filter='^BM_History' --benchmark_min_time=0.3 --benchmark_format=json |
  python3 -c '
import json, sys
t = {b["name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]}
print("request       none stored  10 000 stored   ratio")
for op in ("Create", "Health", "List"):
    a, b = t[f"BM_History{op}/0"], t[f"BM_History{op}/10000"]
    print(f"{op.lower():10} {a / 1000:11.2f} us {b / 1000:11.2f} us {b / a:6.2f}x")
'
