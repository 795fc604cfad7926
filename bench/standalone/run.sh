#!/usr/bin/env bash
# Load test of the stand-alone host: a create/update x3/finish mix at 64 connections (wrk), next to
# the raw SQLite upsert rate of this machine measured in the same run, then the host's memory
# idle and with 10 000 stored sessions. Updates only are also sent to a Go net/http server of
# the same route over an in-memory map (bench/standalone/gopeer), when Go is there to build it.
#   bench/standalone/run.sh [BUILD_DIR] [SECONDS]     (default: build, 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
secs="${2:-10}"
bin="$build/bin/pulseboard-standalone"
raw="$build/bin/standalone_sqlite_upsert"
for f in "$bin" "$raw"; do
  [ -x "$f" ] || { echo "missing $f: build targets pulseboard-standalone and standalone_sqlite_upsert" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }

. bench/standalone/host.sh
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
# Reads of the summary mix.lua prints: one field, the rate, a latency in microseconds as ms.
field() { sed -n "s/^$1 //p" <<<"$2"; }
per_sec() { awk -v r="$(field requests "$1")" -v s="$(field seconds "$1")" 'BEGIN {printf "%.0f", r / s}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.2f ms", u / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Built before anything is measured, so the compiler does not run beside the load.
peer="$build/bench/gopeer"
peer_skip=""
if ! command -v go >/dev/null; then
  peer_skip="go is not on PATH"
elif ! { mkdir -p "$build/bench" && host/mattermost/go.sh -C bench/standalone/gopeer build \
  -o "$(cd "$build/bench" && pwd)/gopeer" .; } >"$work/peer-build" 2>&1; then
  peer_skip="its build failed: $(tail -n 1 "$work/peer-build")"
fi

start
sleep 0.5
idle_rss="$(rss_kib)"
out="$(wrk -t64 -c64 -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")"
upd="$(PB_MIX=updates wrk -t64 -c64 -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")"
stop
requests="$(field requests "$out")"
errors="$(field errors "$out")"
p50="$(field p50_us "$out")"
p99="$(field p99_us "$out")"
rps="$(per_sec "$out")"

upd_rps="$(per_sec "$upd")"
upd_p99="$(field p99_us "$upd")"

if [ -z "$peer_skip" ]; then
  # Go's default of one scheduler thread per core is not its best on every machine (on a
  # virtual machine of 15 cores it ran at half the rate of 4), so the peer runs both ways and the
  # host is held against the faster.
  peer_line="Go net/http peer, updates only:"
  best=0
  for procs in "" 4; do
    GOMAXPROCS="$procs" start "$peer"
    peer_out="$(PB_MIX=updates wrk -t64 -c64 -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")"
    stop
    peer_rps="$(per_sec "$peer_out")"
    peer_line+=" $peer_rps requests/s, p99 $(ms "$(field p99_us "$peer_out")") (GOMAXPROCS ${procs:-default})"
    peer_errors="$(field errors "$peer_out")"
    [ "$peer_errors" = 0 ] || peer_line+=" ($peer_errors errors)"
    [ "$peer_rps" -gt "$best" ] && best="$peer_rps"
    [ -n "$procs" ] || peer_line+=";"
  done
  peer_line+="; host updates : faster peer = $(ratio "$upd_rps" "$best")"
else
  peer_line="Go net/http peer skipped: $peer_skip"
fi

rawrate="$("$raw" "$work/raw.db" 100000)"

# 10 000 stored session records, then a listing so each of them is read once.
sqlite3 "$work/data/pulseboard.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT OR REPLACE INTO kv (key, value)
SELECT 'pb_session_stored-' || i,
       '{"session_key":"stored-' || i || '","post_id":"p' || i || '","channel_id":"c' || (i % 50) ||
       '","agent_id":"agent","status":"active","lines":["step one","step two"],"elapsed_ms":1500,' ||
       '"token_count":20,"start_time_ms":0}'
FROM n;
SQL
start
curl -fsS -H "Authorization: Bearer $PB_SECRET" \
  "http://$addr/plugins/com.ferncove.pulseboard/api/v1/health" >"$work/health"
stored_rss="$(rss_kib)"
stop

echo "load: 64 connections, ${secs}s, create/update x3/finish per session"
echo "  requests/s      $rps  (${requests} requests, ${errors} errors)"
echo "  latency p50     $(ms "$p50")"
echo "  latency p99     $(ms "$p99")"
echo "raw SQLite upserts/s (same settings, one transaction each): $rawrate"
echo "ratio requests/s : raw upserts/s = $(ratio "$rps" "$rawrate")  (goal >= 0.5)"
echo "p99 goal <= 5 ms: $(awk -v u="$p99" 'BEGIN {print (u <= 5000 ? "met" : "missed")}')"
echo "updates only (no creates, whose limit checks the plugin runs one at a time): $upd_rps requests/s, p99 $(ms "$upd_p99"), ratio $(ratio "$upd_rps" "$rawrate")"
echo "$peer_line"
echo "RSS idle: $((idle_rss / 1024)) MiB; with 10 000 stored sessions after a listing: $((stored_rss / 1024)) MiB  ($(cat "$work/health"))"
