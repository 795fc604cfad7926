#!/usr/bin/env python3
"""Resident memory of the stand-alone host (the real plugin) on a store that holds RECORDS
finished sessions of about 20 KB each, next to the same host on an empty store.

    build/tests/standalone/venv/bin/python bench/standalone/history_rss.py [BUILD_DIR] [RECORDS]
                                                                           (build, 10000)
"""

import json
import os
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "standalone", "e2e"))
from procstat import rss_kib  # noqa: E402
from harness import PREFIX, Host  # noqa: E402


def settled_rss(h, secret):
    # A few reads of the live paths first, so the figure is of a host at work.
    for _ in range(20):
        status, _, _ = h.request("GET", PREFIX + "/api/v1/health", secret=secret)
        assert status == 200, status
    time.sleep(0.5)
    return rss_kib(h.proc.pid)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    binary = os.path.join(build, "bin", "pulseboard-standalone")
    secret = os.urandom(16).hex()

    empty = Host(binary, secret=secret).start()
    try:
        empty_rss = settled_rss(empty, secret)
    finally:
        empty.stop()
        empty.cleanup()

    h = Host(binary, secret=secret).start()
    try:
        h.stop()
        db = sqlite3.connect(os.path.join(h.data_dir, "pulseboard.db"))
        lines = ["step %03d " % i + "x" * 180 for i in range(100)]
        with db:
            for i in range(records):
                key = f"old-{i:05d}"
                value = {"session_key": key, "post_id": f"p{i:025d}", "channel_id": "c1",
                         "agent_id": "bench", "status": "done", "lines": lines,
                         "elapsed_ms": 1000, "token_count": 0, "start_time_ms": 0}
                db.execute("INSERT INTO kv (key, value) VALUES (?, ?)",
                           ("pb_session_" + key, json.dumps(value).encode()))
        db.close()
        h.start()
        full_rss = settled_rss(h, secret)
        status, _, body = h.request("GET", PREFIX + "/api/v1/sessions/old-00042", secret=secret)
        assert status == 200 and json.loads(body)["status"] == "done", (status, body[:200])
    finally:
        h.stop()
        h.cleanup()
    print(f"records={records} rss_empty={empty_rss / 1024:.1f}MiB "
          f"rss_with_history={full_rss / 1024:.1f}MiB ratio={full_rss / empty_rss:.2f}")


if __name__ == "__main__":
    main()
