#!/usr/bin/env bash
# Runs bench_json and its Go peer (gobench/main.go, encoding/json) on the same inputs in one run
# and prints, per case, our throughput divided by Go's.
#
#   bench/json/compare_go.sh [build dir (default: build)] [seconds per case (default: 1)]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
secs="${2:-1}"
bench="$build/bin/bench_json"
[ -x "$bench" ] || { echo "compare_go.sh: $bench not built" >&2; exit 1; }
go="$(command -v go || echo /usr/local/go/bin/go)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bench" --dump-inputs="$work"
GOCACHE="$build/gocache" GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=off \
  "$go" build -o "$work/gobench" "$root/bench/json/gobench/main.go"

"$work/gobench" "$work" "$secs" > "$work/go.txt"
"$bench" --benchmark_min_time="${secs}s" --benchmark_format=json > "$work/ours.json" 2> /dev/null \
  || "$bench" --benchmark_min_time="$secs" --benchmark_format=json > "$work/ours.json"

python3 - "$work/ours.json" "$work/go.txt" <<'PY'
import json, sys
ours = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
go = dict((k, float(v)) for k, v in (l.split() for l in open(sys.argv[2]) if l.strip()))
print(f"{'case':<14}{'ours MB/s':>12}{'Go MB/s':>12}{'ratio':>9}")
worst = None
for case, g in go.items():
    o = ours[case]
    r = o / g
    worst = r if worst is None else min(worst, r)
    print(f"{case:<14}{o/1e6:>12.1f}{g/1e6:>12.1f}{r:>8.1f}x")
print(f"lowest ratio: {worst:.1f}x")
PY
