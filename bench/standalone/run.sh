#!/usr/bin/env bash
# Load test of the stand-alone host: a create/update/finish mix at 64 connections (wrk), next to
# the raw SQLite upsert rate of this machine measured in the same run, then the host's memory
# idle and with 10 000 stored sessions.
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

start
sleep 0.5
idle_rss="$(rss_kib)"
out="$(wrk -t64 -c64 -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")"
upd="$(PB_MIX=updates wrk -t64 -c64 -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")"
stop
requests="$(sed -n 's/^requests //p' <<<"$out")"
seconds="$(sed -n 's/^seconds //p' <<<"$out")"
errors="$(sed -n 's/^errors //p' <<<"$out")"
p50="$(sed -n 's/^p50_us //p' <<<"$out")"
p99="$(sed -n 's/^p99_us //p' <<<"$out")"
rps="$(awk -v r="$requests" -v s="$seconds" 'BEGIN {printf "%.0f", r / s}')"

upd_rps="$(awk -v r="$(sed -n 's/^requests //p' <<<"$upd")" -v s="$(sed -n 's/^seconds //p' <<<"$upd")" 'BEGIN {printf "%.0f", r / s}')"
upd_p99="$(sed -n 's/^p99_us //p' <<<"$upd")"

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

echo "load: 64 connections, ${secs}s, create/update/update/finish per session"
echo "  requests/s      $rps  (${requests} requests, ${errors} errors)"
echo "  latency p50     $(awk -v u="$p50" 'BEGIN {printf "%.2f ms", u / 1000}')"
echo "  latency p99     $(awk -v u="$p99" 'BEGIN {printf "%.2f ms", u / 1000}')"
echo "raw SQLite upserts/s (same settings, one transaction each): $rawrate"
echo "ratio requests/s : raw upserts/s = $(awk -v a="$rps" -v b="$rawrate" 'BEGIN {printf "%.2f", a / b}')  (goal >= 0.5)"
echo "p99 goal <= 5 ms: $(awk -v u="$p99" 'BEGIN {print (u <= 5000 ? "met" : "missed")}')"
echo "updates only (no creates, whose limit checks the plugin runs one at a time): $upd_rps requests/s, p99 $(awk -v u="$upd_p99" 'BEGIN {printf "%.2f ms", u / 1000}'), ratio $(awk -v a="$upd_rps" -v b="$rawrate" 'BEGIN {printf "%.2f", a / b}')"
echo "RSS idle: $((idle_rss / 1024)) MiB; with 10 000 stored sessions after a listing: $((stored_rss / 1024)) MiB  ($(cat "$work/health"))"
