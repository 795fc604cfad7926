# Sourced by the stand-alone load scripts: a data folder with a fresh secret in $PB_SECRET, and
# start/stop of the host ($bin) on a free port, whose address lands in $addr. Cleans up on exit.
# `start CMD [ARGS...]` starts another server instead, one that logs " Listening address=HOST:PORT".
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export PB_SECRET="bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/data"
printf '{"SharedSecret":"%s","MaxActiveSessions":100000}\n' "$PB_SECRET" >"$work/data/settings.json"
chmod 600 "$work/data/settings.json"

start() {
  [ $# -gt 0 ] || set -- "$bin" --listen 127.0.0.1:0 --data "$work/data"
  : >"$work/log"
  "$@" 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 600); do
    addr="$(sed -n 's/.* Listening address=\([^ ]*\).*/\1/p' "$work/log")"
    [ -n "$addr" ] && return 0
    sleep 0.05
  done
  echo "$1 did not start" >&2
  cat "$work/log" >&2
  exit 1
}
stop() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }
