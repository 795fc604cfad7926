#!/usr/bin/env bash
# Measures the plugin under the SDK's supervisor and in process on the in-memory host, in one run,
# and prints each request's latency on both and their ratio, then the listing over 1000 records
# with one host read at a time against several in flight, then create, health and the listing
# under the supervisor with 10 000 stored records of earlier sessions against none.
#   bench/mattermost/run.sh [build dir, default build]   (after the build's mattermost-bundle)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bundle="$(ls "$build"/dist/com.ferncove.pulseboard-*.tar.gz | head -1)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

"$build/bin/mattermost_memory_bench" --benchmark_format=json --benchmark_min_time=0.5 >"$out/memory.json"
(cd "$root/bench/mattermost/supervisor" &&
  PULSEBOARD_BUNDLE="$bundle" "$root/host/mattermost/go.sh" test -run '^$' -bench . -benchtime=2s -cpu 4 . 2>/dev/null) \
  | grep '^Benchmark' >"$out/supervisor.txt"

python3 - "$out/memory.json" "$out/supervisor.txt" <<'PY'
import json, re, sys
mem = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
sup = {}
for line in open(sys.argv[2]):
    m = re.match(r"(\S+?)-\d+\s+\d+\s+([\d.]+) ns/op", line)
    if m:
        sup[m.group(1)] = float(m.group(2))
        for value, unit in re.findall(r"([\d.]+) (\S+-ns/op|ratio)", line):
            sup[f"{m.group(1)}:{unit}"] = float(value)
def us(ns): return f"{ns / 1000:10.1f} us"
print(f"{'request':32} {'supervisor':>13} {'in-memory':>13} {'ratio':>8}")
pairs = [("health (64 records)", "BenchmarkRequest/health", "BM_Health"),
         ("update", "BenchmarkRequest/update", "BM_Update/real_time/threads:1"),
         ("update, 4 at once (per request)", "BenchmarkRequest/update-parallel", "BM_Update/real_time/threads:4"),
         ("listing, 1000 records", "BenchmarkListing1000/plugin", "BM_List1000")]
for label, s, m in pairs:
    if s in sup and m in mem:
        print(f"{label:32} {us(sup[s])} {us(mem[m])} {sup[s] / mem[m]:7.1f}x")
print()
base, go_only = sup.get("BenchmarkRequest/not-found"), sup.get("BenchmarkRequest/not-found-go-only-plugin")
if base and go_only:
    print(f"request with no host call: {us(base)} (a Go-only plugin: {us(go_only)}, ratio {base / go_only:.2f}x)")
for case, label in (("refused", "refused request (no host call)"), ("not-found", "unknown route (no host call)"),
                    ("one-kvget", "one record read (one KVGet)"),
                    ("c-hosted-go/refused", "Go plugin in a C executable, refused"),
                    ("c-hosted-go/one-kvget", "Go plugin in a C executable, one KVGet")):
    k = f"BenchmarkBridgeFloor/{case}"
    if f"{k}:ratio" in sup:
        print(f"{label}: {us(sup[k + ':a-ns/op'])} against a Go plugin's {us(sup[k + ':go-ns/op'])}, "
              f"ratio {sup[k + ':ratio']:.3f} (timed in alternation)")
inline, locked = sup.get("BenchmarkListing1000/reads-inline"), sup.get("BenchmarkListing1000/reads-inline-on-locked-thread")
if inline and locked:
    print(f"probe listing, reads on the request goroutine: {inline / 1e6:.1f} ms; on a locked OS thread (as after cgo): {locked / 1e6:.1f} ms")
serial = sup.get("BenchmarkListing1000/reads-1-in-flight")
widths = sorted(int(m.group(1)) for k in sup if (m := re.match(r"BenchmarkListing1000/reads-(\d+)-in-flight$", k)))
for n in widths:
    t = sup[f"BenchmarkListing1000/reads-{n}-in-flight"]
    if serial:
        print(f"probe listing, {n:>2} reads in flight: {t / 1e6:8.1f} ms  gain {serial / t:4.1f}x")
print()
for op in ("create", "health", "list"):
    a, b = sup.get(f"BenchmarkHistory/stored-0/{op}"), sup.get(f"BenchmarkHistory/stored-10000/{op}")
    if a and b:
        print(f"{op:7} 20 live sessions: {us(a)}; with 10 000 earlier records stored: {us(b)}  ratio {b / a:5.2f}x (goal <= 2x)")
PY
