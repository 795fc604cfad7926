#!/usr/bin/env bash
# Create, health and the listing on the stand-alone host with 20 live sessions, first alone, then
# with 10 000 stored records of earlier sessions beside them, in one run; prints each ratio
# (goal: at most 2x).
#   bench/standalone/history.sh [BUILD_DIR] [SECONDS]     (default: build, 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
secs="${2:-3}"
bin="$build/bin/pulseboard-standalone"
[ -x "$bin" ] || { echo "missing $bin: build target pulseboard-standalone" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: run scripts/install-deps.sh" >&2; exit 1; }

. bench/standalone/host.sh
base="/plugins/com.ferncove.pulseboard/api/v1"

cat >"$work/req.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $PB_SECRET"
wrk.headers["Content-Type"] = "application/json"
if os.getenv("PB_OP") == "create" then
  wrk.method = "POST"
  wrk.body = '{"session_key":"bench-new","channel_id":"c1","agent_id":"wrk"}'
end
function done(summary, latency, requests)
  io.write(string.format("rate %f\n", summary.requests / (summary.duration / 1e6)))
end
LUA

rate() {  # op path
  PB_OP="$1" wrk -t2 -c4 -d"${secs}s" -s "$work/req.lua" "http://$addr$base/$2" | sed -n 's/^rate //p'
}

records() {  # count status prefix
  sqlite3 "$work/data/pulseboard.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT OR REPLACE INTO kv (key, value)
SELECT 'pb_session_$3-' || i,
       '{"session_key":"$3-' || i || '","post_id":"p' || i || '","channel_id":"c' || (i % 50) ||
       '","agent_id":"agent","status":"$2","lines":["step one","step two"],"elapsed_ms":1500,' ||
       '"token_count":20,"start_time_ms":0}'
FROM n;
SQL
}

measure() {  # label
  start
  local c h l
  c="$(rate create sessions)"
  h="$(rate get health)"
  l="$(rate get sessions)"
  stop
  echo "$c $h $l"
}

# The store is made by a first start; the live sessions go in while the host is down.
start
stop
records 20 active live
read -r c0 h0 l0 <<<"$(measure)"
records 10000 interrupted old
read -r c1 h1 l1 <<<"$(measure)"

echo "stand-alone host, 4 connections, ${secs}s each; 20 live sessions, then 10 000 earlier records beside them"
printf '%-8s %14s %14s %8s\n' request "none stored/s" "10 000 /s" "ratio"
for row in "create $c0 $c1" "health $h0 $h1" "list $l0 $l1"; do
  read -r op a b <<<"$row"
  awk -v op="$op" -v a="$a" -v b="$b" 'BEGIN {printf "%-8s %14.0f %14.0f %7.2fx (time with / time without; goal <= 2x)\n", op, a, b, a / b}'
done
