#!/usr/bin/env python3
"""Resident memory of the stand-alone host under callers without the secret that announce a
body of 8 MiB and then send it a byte at a time, next to the same host idle in the same run; and
whether an agent with the secret is served meanwhile.

    bench/standalone/slow_bodies.py [BUILD_DIR] [CONNECTIONS] [SECONDS]   (build, 1000, 10)
"""

import http.client
import json
import os
import resource
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from procstat import status_kib  # noqa: E402

PREFIX = "/plugins/com.ferncove.pulseboard"


def rss_kib(pid):
    return status_kib(pid, "VmRSS", "VmHWM")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    secret = os.urandom(16).hex()
    work = tempfile.mkdtemp(prefix="pb-bench-slow-")
    with open(os.path.join(work, "settings.json"), "w") as f:
        json.dump({"SharedSecret": secret}, f)
    os.chmod(os.path.join(work, "settings.json"), 0o600)
    proc = subprocess.Popen([os.path.join(build, "bin", "pulseboard-standalone"), "--listen",
                             "127.0.0.1:0", "--data", work], stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            m = re.search(r" Listening address=(\S+):(\d+)", line)
            if m:
                addr = (m.group(1), int(m.group(2)))
                break

        def health():
            c = http.client.HTTPConnection(*addr, timeout=30)
            c.request("GET", PREFIX + "/api/v1/health",
                      headers={"Authorization": "Bearer " + secret})
            st = c.getresponse().status
            c.close()
            return st

        health()
        time.sleep(0.5)
        idle, _ = rss_kib(proc.pid)
        head = (f"POST {PREFIX}/api/v1/sessions HTTP/1.1\r\nHost: b\r\n"
                f"Content-Length: {8 << 20}\r\n\r\n").encode()
        socks = []
        for _ in range(count):
            s = socket.create_connection(addr, timeout=30)
            s.setblocking(False)
            try:
                s.send(head + b"{" * 1024)
            except OSError:
                pass
            socks.append(s)
        peak = idle
        served = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            served.append(health())
            peak = max(peak, rss_kib(proc.pid)[0])
            time.sleep(0.1)
        for s in socks:
            s.close()
        print(f"connections {count}: resident idle {idle / 1024:.1f} MiB, peak under load "
              f"{peak / 1024:.1f} MiB, rise {(peak - idle) / 1024:.1f} MiB; health with the "
              f"secret meanwhile: {served.count(200)}/{len(served)} answered 200")
    finally:
        proc.terminate()
        proc.wait(60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
