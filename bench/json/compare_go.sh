#!/usr/bin/env bash
# Runs bench_json and its Go peer (gobench/main.go, encoding/json) on the same inputs in one run
# and prints, per case, our throughput divided by Go's.
#
#   bench/json/compare_go.sh [build dir (default: build)] [seconds per case (default: 1)] [rounds (default: 3)]
#
# The two run in turns, several rounds; each side's best round counts, which keeps the ratio
# steady on a machine that other work shares.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
secs="${2:-1}"
rounds="${3:-3}"
bench="$build/bin/bench_json"
[ -x "$bench" ] || { echo "compare_go.sh: $bench not built" >&2; exit 1; }
go="$(command -v go || echo /usr/local/go/bin/go)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bench" --dump-inputs="$work"
GOCACHE="$build/gocache" GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=off \
  "$go" build -o "$work/gobench" "$root/bench/json/gobench/main.go"

# Google Benchmark from Debian takes --benchmark_min_time as plain seconds; newer ones want "1s".
min_time="$secs"
"$bench" --benchmark_filter=NONE --benchmark_min_time="${secs}s" > /dev/null 2>&1 && min_time="${secs}s"

for r in $(seq "$rounds"); do
  "$work/gobench" "$work" "$secs" > "$work/go.$r.txt"
  "$bench" --benchmark_min_time="$min_time" --benchmark_format=json > "$work/ours.$r.json"
done

python3 - "$work" "$rounds" <<'PY'
import json, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ours, go = {}, {}
for r in range(1, rounds + 1):
    for b in json.load(open(f"{work}/ours.{r}.json"))["benchmarks"]:
        ours[b["name"]] = max(ours.get(b["name"], 0), b["bytes_per_second"])
    for line in open(f"{work}/go.{r}.txt"):
        if line.strip():
            k, v = line.split()
            go[k] = max(go.get(k, 0), float(v))
print(f"best of {rounds} rounds each")
print(f"{'case':<14}{'ours MB/s':>12}{'Go MB/s':>12}{'ratio':>9}")
worst = None
for case, g in go.items():
    o = ours[case]
    r = o / g
    worst = r if worst is None else min(worst, r)
    print(f"{case:<14}{o/1e6:>12.1f}{g/1e6:>12.1f}{r:>8.1f}x")
print(f"lowest ratio: {worst:.1f}x")
PY
