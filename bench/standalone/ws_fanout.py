#!/usr/bin/env python3
"""Resident memory one large event costs the stand-alone host per WebSocket client that has not
read it yet: READERS clients log in and stop reading, one event of about 6 MiB is published,
and the growth of the host's RSS is divided by READERS.

    build/tests/standalone/venv/bin/python bench/standalone/ws_fanout.py [BUILD_DIR] [READERS]
                                                                         (build, 40)
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "standalone", "e2e"))
from procstat import rss_kib  # noqa: E402
from harness import PREFIX, Host, stalled_ws  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    readers = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    secret = os.urandom(16).hex()
    h = Host(os.path.join(build, "bin", "pulseboard-standalone-echo"), secret=secret).start()
    try:
        clients = [stalled_ws(h, secret) for _ in range(readers)]
        time.sleep(0.5)
        before = rss_kib(h.proc.pid)
        # 1 000 000 '<' are written as \u003c: an event of about 6 MiB.
        status, _, _ = h.request("POST", f"{PREFIX}/publish?channel=c1&n=1", body=b"<" * 1000000)
        assert status == 204, status
        time.sleep(1.0)
        after = rss_kib(h.proc.pid)
        per = (after - before) / readers / 1024
        print(f"readers={readers} rss_before={before / 1024:.1f}MiB rss_after={after / 1024:.1f}MiB "
              f"growth={(after - before) / 1024:.1f}MiB per_reader={per:.2f}MiB")
        for c in clients:
            c.close()
    finally:
        h.stop()
        h.cleanup()


if __name__ == "__main__":
    main()
