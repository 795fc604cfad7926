#!/usr/bin/env python3
"""The client's own cost over a chatty command: a command that prints 1 MB/s of lines for 10 s,
run alone and wrapped by `pulseboard run`, against a server that answers at once, one that takes
2 s for every answer, and none at all.

For each run: the client's CPU time and the command's (from /proc of the client once it has
exited, before it is reaped), the client's share of one core, the requests the server got, and
how late the command's lines reach the reader (each burst carries the time it was written).

  bench/client/client_cost.py [--client build/bin/pulseboard] [--seconds 10] [--rate 1000000]
"""

import argparse
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

GENERATOR = r"""
import os, sys, time
rate, seconds = int(sys.argv[1]), float(sys.argv[2])
line = b"x" * 90
bursts = 100                       # a burst every 10 ms
per_burst = max(1, rate // bursts // (len(line) + 30))
out = sys.stdout.buffer
t0 = time.monotonic()
n = 0
while True:
    due = t0 + n / bursts
    now = time.monotonic()
    if now - t0 >= seconds:
        break
    if due > now:
        time.sleep(due - now)
    chunk = b"".join(b"%d %d %s\n" % (time.monotonic_ns(), i, line) for i in range(per_burst))
    out.write(chunk)
    out.flush()
    n += 1
"""


class Counting(http.server.BaseHTTPRequestHandler):
    """The plugin's answers, as fast or as slow as asked, counting what came."""

    protocol_version = "HTTP/1.1"
    delay = 0.0
    counts = {}
    lock = threading.Lock()

    def answer(self, status, body):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with self.lock:
            self.counts[self.command] = self.counts.get(self.command, 0) + 1
        time.sleep(self.delay)
        data = (json.dumps(body) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.answer(201, {"post_id": "p" * 26, "session_key": "k"})

    def do_PUT(self):
        self.answer(200, {"status": "ok"})

    def do_DELETE(self):
        self.answer(200, {"status": "done"})

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_lines(stream, lags):
    """Reads the command's output as a job's log would, noting how late each burst arrived."""
    last = None
    for line in stream:
        now = time.monotonic_ns()
        stamp, index = line.split(b" ", 2)[:2]
        if index == b"0":
            lags.append((now - int(stamp)) / 1e6)
        last = line
    return last


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def run(argv, env):
    lags = []
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env)
    reader = threading.Thread(target=read_lines, args=(p.stdout, lags))
    reader.start()
    # Waits for the exit without reaping, so /proc still holds the times of the process and of
    # the children it reaped (the command).
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - t0
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tick
    children = (int(fields[13]) + int(fields[14])) / tick
    p.wait()
    reader.join()
    return dict(wall=wall, own=own, children=children, lags=lags, code=p.returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", default="build/bin/pulseboard")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=int, default=1_000_000, help="bytes a second")
    args = ap.parse_args()
    if not os.access(args.client, os.X_OK):
        sys.exit(f"missing {args.client}: build the target pulseboard")

    port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Counting)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    command = [sys.executable, "-c", GENERATOR, str(args.rate), str(args.seconds)]
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("PULSEBOARD_")}
    base_env.update(PULSEBOARD_SECRET="bench-secret", PULSEBOARD_CHANNEL="bench")

    print(f"a command printing {args.rate / 1e6:.1f} MB/s of lines for {args.seconds:.0f} s "
          f"({os.cpu_count()} cores)")
    print(f"{'run':<22}{'client cpu':>11}{'of a core':>10}{'command cpu':>12}{'vs command':>11}"
          f"{'requests':>20}{'lag p50':>9}{'lag p99':>9}{'lag max':>9}")

    def show(name, r, requests=""):
        own = f"{r['own'] * 1000:.0f} ms" if name != "alone" else "-"
        share = f"{100 * r['own'] / r['wall']:.2f} %" if name != "alone" else "-"
        cmd = r["children"] if name != "alone" else r["own"] + r["children"]
        versus = f"{100 * r['own'] / cmd:.1f} %" if name != "alone" and cmd else "-"
        print(f"{name:<22}{own:>11}{share:>10}{cmd * 1000:>9.0f} ms{versus:>11}{requests:>20}"
              f"{percentile(r['lags'], 0.5):>6.2f} ms{percentile(r['lags'], 0.99):>6.2f} ms"
              f"{max(r['lags']):>6.2f} ms")

    alone = run(command, base_env)
    show("alone", alone)
    for name, url, delay in [("wrapped, server up", f"http://127.0.0.1:{port}", 0.0),
                             ("wrapped, server slow", f"http://127.0.0.1:{port}", 2.0),
                             ("wrapped, server down", f"http://127.0.0.1:{free_port()}", 0.0)]:
        Counting.delay = delay
        with Counting.lock:
            Counting.counts = {}
        env = dict(base_env, PULSEBOARD_URL=url)
        r = run([args.client, "run", "--finish-timeout", "3", "--", *command], env)
        with Counting.lock:
            c = dict(Counting.counts)
        requests = f"{c.get('POST', 0)} open {c.get('PUT', 0)} upd {c.get('DELETE', 0)} fin"
        show(name, r, requests)
    server.shutdown()


if __name__ == "__main__":
    main()
