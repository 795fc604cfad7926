#!/usr/bin/env bash
# The stand-alone host against its own floor: updates only next to the host's refused request (the
# plugin's 401 to a request without the secret, which costs the whole HTTP path and no store
# write), on the same 64 connections and the same host, and the create/update x3/finish mix. Each
# round starts a host on a fresh store and runs the three in a rotating order; ratios are taken
# within a round and given as median [min-max] over the rounds. The host's CPU time per request
# and the times one of its threads went to sleep per request (voluntary context switches, both
# from /proc) are given too: on a machine others load, they move less than the rates do.
#   bench/standalone/floor.sh [BUILD_DIR] [SECONDS] [ROUNDS]     (default: build, 5, 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
secs="${2:-5}"
rounds="${3:-5}"
bin="$build/bin/pulseboard-standalone"
[ -x "$bin" ] || { echo "missing $bin: build target pulseboard-standalone" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }

. bench/standalone/host.sh
conns=64
tick_us="$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1000000 / t}')"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sleeps() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
field() { sed -n "s/^$1 //p" <<<"$2"; }
load() {  # kind: one run at $conns connections; prints "rate p99_us errors cpu_us sleeps" a request
  local out c0 s0
  c0="$(cpu_ticks)"
  s0="$(sleeps)"
  case "$1" in
    refused) out="$(wrk -t$conns -c$conns -d"${secs}s" --latency -s bench/standalone/refused.lua "http://$addr")" ;;
    updates) out="$(PB_MIX=updates wrk -t$conns -c$conns -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")" ;;
    mix) out="$(wrk -t$conns -c$conns -d"${secs}s" --latency -s bench/standalone/mix.lua "http://$addr")" ;;
  esac
  awk -v r="$(field requests "$out")" -v s="$(field seconds "$out")" -v p="$(field p99_us "$out")" \
    -v e="$(field errors "$out")" -v c="$(($(cpu_ticks) - c0))" -v t="$tick_us" \
    -v w="$(($(sleeps) - s0))" 'BEGIN {printf "%.0f %d %d %.1f %.2f\n", r / s, p, e, c * t / r, w / r}'
}
# median [min-max] of the numbers on standard input, with printf format $1
summary() {
  sort -g | awk -v f="$1" '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " [" f "-" f "]", m, v[1], v[NR]}'
}

: >"$work/rounds"
orders=("refused updates mix" "updates mix refused" "mix refused updates")
for ((i = 0; i < rounds; i++)); do
  rm -f "$work/data/pulseboard.db" "$work/data/pulseboard.db-wal" "$work/data/pulseboard.db-shm"
  start
  # A moment of load first, so the first measured run does not pay for the warm-up.
  PB_MIX=updates wrk -t$conns -c$conns -d1s -s bench/standalone/mix.lua "http://$addr" >/dev/null
  declare -A got=()
  for kind in ${orders[i % 3]}; do got[$kind]="$(load "$kind")"; done
  stop
  echo "${got[refused]} ${got[updates]} ${got[mix]}" >>"$work/rounds"
  unset got
done

# Columns: rate, p99, errors, CPU and sleeps per request of refused (1-5), updates (6-10) and the
# mix (11-15).
col() { awk -v c="$1" '{print $c}' "$work/rounds"; }
ms() { col "$1" | awk '{print $1 / 1000}' | summary %.2f; }
errors="$(awk '{e += $3 + $8 + $13} END {print e + 0}' "$work/rounds")"
echo "stand-alone host, $conns connections, ${secs}s a run, $rounds rounds of a fresh host; median [min-max] over rounds"
row() {  # label first-column
  printf '  %-29s %s requests/s, p99 %s ms\n' "$1" "$(col "$2" | summary %.0f)" "$(ms $(($2 + 1)))"
  printf '  %-29s host CPU %s us, thread sleeps %s, a request\n' "" \
    "$(col $(($2 + 3)) | summary %.1f)" "$(col $(($2 + 4)) | summary %.2f)"
}
row "refused (401, no secret)" 1
row "updates only" 6
row "mix create/update x3/finish" 11
echo "  updates : refused             $(awk '{print $6 / $1}' "$work/rounds" | summary %.2f)  (goal >= 0.8)"
echo "  mix p99                       $(ms 12) ms  (goal <= 5 ms)"
[ "$errors" = 0 ] || echo "  $errors requests were answered otherwise than expected or failed"
