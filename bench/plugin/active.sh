#!/usr/bin/env bash
# A create and finish beside 100 and 10 000 active sessions (goal: at most 2x), and the stop's
# sweep of 2 000 and 8 000 (goal: the same time per session), on the in-memory host.
#   bench/plugin/active.sh [BUILD_DIR]     (default: build; needs target bench_plugin)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build}/bin/bench_plugin"
[ -x "$bin" ] || { echo "missing $bin: build target bench_plugin" >&2; exit 1; }
"$bin" --benchmark_filter='^BM_(ActiveCreateFinish|Sweep)/' --benchmark_min_time=0.3 \
  --benchmark_format=json |
  python3 -c '
import json, sys
t = {b["name"].split("/iterations")[0]: b for b in json.load(sys.stdin)["benchmarks"]}
a, b = t["BM_ActiveCreateFinish/100"]["real_time"], t["BM_ActiveCreateFinish/10000"]["real_time"]
print(f"create+finish   100 active {a:9.1f} us   10 000 active {b:9.1f} us   {b / a:6.2f}x")
s, l = t["BM_Sweep/2000"]["real_time"], t["BM_Sweep/8000"]["real_time"]
print(f"sweep          2 000 active {s:8.1f} ms    8 000 active {l:8.1f} ms   "
      f"{(l / 8000) / (s / 2000):6.2f}x per session")
'
