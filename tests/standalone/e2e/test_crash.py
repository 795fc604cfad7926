"""Killing the host during a write load loses nothing that was acknowledged."""

import json
import os
import signal
import sqlite3
import threading
import time
import unittest

from harness import PREFIX, HostTestCase

SECRET = "crash-secret"


class CrashTest(HostTestCase):
    binary_env = "PB_BINARY"

    def test_kill_during_writes_keeps_every_acknowledged_state(self):
        h = self.start_host(settings={"SharedSecret": SECRET, "MaxActiveSessions": 1000000})
        acked = {}  # session key -> ("active", elapsed) or ("finished", None)
        lock = threading.Lock()
        stop = threading.Event()

        def worker(n):
            c = h.conn(timeout=10)
            i = 0
            try:
                while not stop.is_set():
                    key = f"w{n}-{i}"
                    i += 1
                    st, _, _ = h.request("POST", PREFIX + "/api/v1/sessions", secret=SECRET,
                                         body={"session_key": key, "channel_id": f"c{n}"}, conn=c)
                    if st != 201:
                        continue
                    with lock:
                        acked[key] = ("active", 0)
                    for elapsed in (100, 200, 300):
                        st, _, _ = h.request("PUT", PREFIX + "/api/v1/sessions/" + key,
                                             secret=SECRET, conn=c,
                                             body={"status": "active", "elapsed_ms": elapsed})
                        if st == 200:
                            with lock:
                                acked[key] = ("active", elapsed)
                    if i % 3 == 0:
                        # Once sent, the finish may land even if its answer never comes.
                        with lock:
                            acked[key] = ("finishing", acked[key][1])
                        st, _, _ = h.request("DELETE", PREFIX + "/api/v1/sessions/" + key,
                                             secret=SECRET, conn=c)
                        if st == 200:
                            with lock:
                                acked[key] = ("finished", None)
            except Exception:  # noqa: BLE001 - the host went away under us
                pass

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with lock:
                if len(acked) >= 60:
                    break
            time.sleep(0.05)
        h.kill()  # SIGKILL, mid-load
        stop.set()
        for t in threads:
            t.join(30)
        with lock:
            snapshot = dict(acked)
        self.assertGreater(len(snapshot), 0)

        h.start()
        status, _, body = h.request("GET", PREFIX + "/api/v1/sessions", secret=SECRET)
        self.assertEqual(status, 200)
        listed = {s["session_key"]: s for s in (json.loads(body) or [])}
        for key, (state, elapsed) in snapshot.items():
            with self.subTest(key=key):
                if state == "finished":
                    self.assertNotIn(key, listed)
                    continue
                if state == "finishing" and key not in listed:
                    continue
                self.assertIn(key, listed, "an acknowledged session survives the crash")
                self.assertGreaterEqual(listed[key]["elapsed_ms"], elapsed)
                st, _, _ = h.request("GET", "/api/v4/posts/" + listed[key]["post_id"],
                                     secret=SECRET)
                self.assertEqual(st, 200)
        self.assertEqual(h.stop(), 0)

    def test_clean_stop_under_load_keeps_every_answered_update(self):
        h = self.start_host(settings={"SharedSecret": SECRET, "MaxActiveSessions": 1000})
        for round_ in range(10):
            acked = {}  # session key -> highest elapsed_ms answered 200
            lock = threading.Lock()

            def worker(n):
                key = f"r{round_}-w{n}"
                c = h.conn(timeout=10)
                try:
                    st, _, _ = h.request("POST", PREFIX + "/api/v1/sessions", secret=SECRET,
                                         body={"session_key": key, "channel_id": "c"}, conn=c)
                    if st != 201:
                        return
                    with lock:
                        acked[key] = 0
                    for elapsed in range(1, 100000):
                        st, _, _ = h.request("PUT", PREFIX + "/api/v1/sessions/" + key,
                                             secret=SECRET, conn=c,
                                             body={"status": "active", "elapsed_ms": elapsed})
                        if st != 200:
                            return
                        with lock:
                            acked[key] = elapsed
                except Exception:  # noqa: BLE001 - the host stopped under us
                    pass

            threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                with lock:
                    if len(acked) == 4 and min(acked.values()) >= 5:
                        break
                time.sleep(0.01)
            self.assertEqual(h.stop(signal.SIGTERM), 0)
            for t in threads:
                t.join(30)
            db = sqlite3.connect(os.path.join(h.data_dir, "pulseboard.db"))
            try:
                stored = {k: json.loads(v) for k, v in
                          db.execute("SELECT key, CAST(value AS TEXT) FROM kv")}
            finally:
                db.close()
            records = {r["session_key"]: r for r in stored.values() if "session_key" in r}
            self.assertEqual([k for k, r in records.items() if r["status"] == "active"], [],
                             "a clean stop leaves no session active")
            for key, elapsed in acked.items():
                with self.subTest(round=round_, key=key):
                    self.assertGreaterEqual(records[key]["elapsed_ms"], elapsed)
            h.start()


if __name__ == "__main__":
    unittest.main()
