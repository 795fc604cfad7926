"""The real plugin in the stand-alone host: every endpoint over HTTP, events over WebSocket,
restarts and shutdown."""

import json
import os
import signal
import sqlite3
import unittest

from harness import PREFIX, HostTestCase, raw_socket, read_http_response

SECRET = "plugin-e2e-secret"
JSON = "application/json"


def record(key, post_id, channel, agent, status="active", lines=(), elapsed=0, tokens=0, start=0,
           root=None):
    r = {"session_key": key, "post_id": post_id, "channel_id": channel}
    if root:
        r["root_id"] = root
    r.update({"agent_id": agent, "status": status,
              "lines": list(lines) if lines is not None else None,
              "elapsed_ms": elapsed, "token_count": tokens, "start_time_ms": start})
    return r


def stored_kv(data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "pulseboard.db"))
    try:
        return {k: v for k, v in db.execute("SELECT key, CAST(value AS TEXT) FROM kv")}
    finally:
        db.close()


class PluginTest(HostTestCase):
    binary_env = "PB_BINARY"

    def setUp(self):
        self.h = self.start_host(secret=SECRET)

    def api(self, method, path, body=None, secret=SECRET, raw=False):
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        return self.h.request(method, PREFIX + path, body=data, secret=secret)

    def rest(self, path):
        status, headers, body = self.h.request("GET", path, secret=SECRET)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], JSON)
        return json.loads(body)

    def test_every_endpoint_with_exact_answers(self):
        h = self.h
        status, headers, body = self.api("GET", "/api/v1/health", secret="wrong")
        self.assertEqual((status, body), (401, b'{"error": "unauthorized"}\n'))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")

        healthy = b'{"active_sessions":0,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}\n'
        status, headers, body = self.api("GET", "/api/v1/health")
        self.assertEqual((status, body), (200, healthy))
        # The secret in its own header, as agents send it to Mattermost, passes through the host.
        status, _, body = h.request("GET", PREFIX + "/api/v1/health",
                                    headers={"X-Pulseboard-Secret": SECRET})
        self.assertEqual((status, body), (200, healthy))
        self.assertEqual(headers["content-type"], JSON)
        self.assertEqual(self.api("GET", "/api/v1/sessions")[2], b"null\n")
        self.assertEqual(self.api("GET", "/api/v1/nope")[:3:2], (404, b"404 page not found\n"))

        ws_all = h.ws_authenticated(SECRET)
        ws_c2 = h.ws_authenticated(SECRET, "?channel_id=c2")

        status, _, body = self.api("POST", "/api/v1/sessions",
                                   {"session_key": "run-42", "channel_id": "c1",
                                    "agent_id": "agent-7"})
        self.assertEqual(status, 201, body)
        post_id = json.loads(body)["post_id"]
        self.assertRegex(post_id, r"^[a-z0-9]{26}$")
        self.assertEqual(body, b'{"post_id":"%s","session_key":"run-42"}\n' % post_id.encode())
        event = json.loads(ws_all.recv(timeout=30))
        self.assertEqual(event, {
            "event": "custom_com.ferncove.pulseboard_update",
            "data": {"agent_id": "agent-7", "children": None, "elapsed_ms": 0, "lines": [],
                     "post_id": post_id, "session_key": "run-42", "start_time_ms": 0,
                     "status": "active", "token_count": 0},
            "broadcast": {"omit_users": None, "user_id": "", "channel_id": "c1", "team_id": ""},
            "seq": 1})

        status, _, body = self.api("POST", "/api/v1/sessions", {"session_key": "x"})
        self.assertEqual((status, body), (400, b'{"error":"session_key and channel_id required"}\n'))
        status, _, body = self.api("POST", "/api/v1/sessions", b"")
        self.assertEqual((status, body), (400, b'{"error":"unexpected end of JSON input"}\n'))

        self.assertEqual(self.api("GET", "/api/v1/sessions")[2],
                         (json.dumps([record("run-42", post_id, "c1", "agent-7")],
                                     separators=(",", ":")) + "\n").encode())

        status, _, body = self.api("PUT", "/api/v1/sessions/run-42",
                                   {"status": "active", "lines": ["a<b", "two"],
                                    "elapsed_ms": 1500, "token_count": 20, "start_time_ms": 99})
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
        event = json.loads(ws_all.recv(timeout=30))
        self.assertEqual(event["seq"], 2)
        self.assertEqual(event["data"]["lines"], ["a<b", "two"])
        self.assertEqual(event["data"]["start_time_ms"], 99)
        status, _, body = self.api("GET", "/api/v1/sessions")
        self.assertIn(b'"lines":["a\\u003cb","two"]', body)
        # One session read back is the listing's element, byte for byte; a user header sent by a
        # client is removed by the host, so it opens nothing.
        self.assertEqual(self.api("GET", "/api/v1/sessions/run-42")[::2], (200, body[1:-2] + b"\n"))
        status, _, _ = h.request("GET", PREFIX + "/api/v1/sessions/run-42",
                                 headers={"Mattermost-User-Id": "someone"})
        self.assertEqual(status, 401)
        self.assertEqual(self.api("GET", "/api/v1/health")[2],
                         b'{"active_sessions":1,"plugin_id":"com.ferncove.pulseboard",'
                         b'"status":"healthy"}\n')
        self.assertEqual(self.api("PUT", "/api/v1/sessions/missing", {})[:3:2],
                         (404, b'{"error":"session not found"}\n'))

        # The post, as people and scripts see it.
        post = self.rest(f"/api/v4/posts/{post_id}")
        self.assertEqual(post["id"], post_id)
        self.assertEqual(post["channel_id"], "c1")
        self.assertEqual(post["type"], "custom_pulseboard")
        # The update kept the status, and came within 10 s of the create: the post is as made.
        self.assertEqual(post["message"], "run-42 · agent-7 · active")
        self.assertEqual(post["props"].pop("message_hash", None) is not None, True)
        self.assertEqual(post["props"], {"agent_id": "agent-7", "session_key": "run-42",
                                         "status": "active"})
        self.assertEqual(post["create_at"], post["update_at"])
        self.assertGreater(post["create_at"], 1_600_000_000_000)

        status, _, body = self.api("DELETE", "/api/v1/sessions/run-42")
        self.assertEqual((status, body), (200, b'{"status":"done"}\n'))
        event = json.loads(ws_all.recv(timeout=30))
        self.assertEqual((event["seq"], event["data"]["status"]), (3, "done"))
        self.assertEqual(self.api("DELETE", "/api/v1/sessions/run-42")[0], 404)
        self.assertEqual(self.api("GET", "/api/v1/sessions/run-42")[::2],
                         (404, b'{"error":"session not found"}\n'))
        post = self.rest(f"/api/v4/posts/{post_id}")
        del post["props"]["message_hash"]
        self.assertEqual(post["props"], {"agent_id": "agent-7", "session_key": "run-42",
                                         "status": "done", "final_lines": ["a<b", "two"],
                                         "elapsed_ms": 1500, "token_count": 20,
                                         "start_time_ms": 99, "children": None,
                                         "finished": True})
        self.assertEqual(post["message"], "run-42 · agent-7 · done · two")
        self.assertGreater(post["update_at"], post["create_at"] - 1)
        self.assertEqual(self.api("GET", "/api/v1/sessions")[2], b"null\n")

        # Two more posts in another channel, for the listings.
        ids = []
        for key in ("a", "b"):
            status, _, body = self.api("POST", "/api/v1/sessions",
                                       {"session_key": key, "channel_id": "c2", "root_id": "r1"})
            self.assertEqual(status, 201)
            ids.append(json.loads(body)["post_id"])
        self.assertEqual([json.loads(ws_c2.recv(timeout=30))["seq"] for _ in ids], [1, 2],
                         "a channel client only gets its channel's events")

        channels = self.rest("/api/v4/channels")
        self.assertEqual([(c["id"], c["total_msg_count"]) for c in channels], [("c1", 1), ("c2", 2)])
        page = self.rest("/api/v4/channels/c2/posts")
        self.assertEqual(page["order"], list(reversed(ids)), "newest first")
        self.assertEqual(sorted(page["posts"]), sorted(ids))
        self.assertEqual(page["posts"][ids[0]]["root_id"], "r1")
        self.assertFalse(page["has_next"])
        page = self.rest("/api/v4/channels/c2/posts?page=0&per_page=1")
        self.assertEqual((page["order"], page["has_next"]), ([ids[1]], True))
        page = self.rest("/api/v4/channels/c2/posts?page=1&per_page=1")
        self.assertEqual((page["order"], page["has_next"]), ([ids[0]], False))
        self.assertEqual(self.rest("/api/v4/channels/zz/posts")["order"], [])
        for bad in ("page=-1", "per_page=x", "page=1.5"):
            self.assertEqual(h.request("GET", f"/api/v4/channels/c2/posts?{bad}",
                                       secret=SECRET)[0], 400, bad)
        status, _, body = h.request("GET", "/api/v4/posts/nosuchpost", secret=SECRET)
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["id"], "app.post.get.app_error")
        for path in ("/api/v4/channels", "/api/v4/channels/c2/posts", f"/api/v4/posts/{ids[0]}"):
            self.assertEqual(h.request("GET", path)[0], 401, path)
        ws_all.close()
        ws_c2.close()
        self.assertNotIn(SECRET, h.log_text())

    def test_the_post_tells_the_outcome(self):
        status, _, body = self.api("POST", "/api/v1/sessions",
                                   {"session_key": "job-7", "channel_id": "c1", "agent_id": "ci",
                                    "links": [{"label": "log", "url": "https://ci.example/7"}]})
        self.assertEqual(status, 201, body)
        post_id = json.loads(body)["post_id"]
        # A new status reaches the post at once.
        self.assertEqual(self.api("PUT", "/api/v1/sessions/job-7",
                                  {"status": "failing", "lines": ["@channel look"]})[0], 200)
        post = self.rest(f"/api/v4/posts/{post_id}")
        self.assertEqual((post["props"]["status"], post["props"]["lines"], post["props"]["finished"]),
                         ("failing", ["@channel look"], False))
        self.assertEqual(post["message"], "job-7 · ci · failing · @\u200bchannel look")
        status, _, body = self.api("DELETE", "/api/v1/sessions/job-7", {"status": "failed"})
        self.assertEqual((status, body), (200, b'{"status":"failed"}\n'))
        post = self.rest(f"/api/v4/posts/{post_id}")
        self.assertEqual({k: post["props"].get(k) for k in ("status", "final_lines", "finished", "links")},
                         {"status": "failed", "final_lines": ["@channel look"], "finished": True,
                          "links": [{"label": "log", "url": "https://ci.example/7"}]})
        self.assertEqual(self.api("DELETE", "/api/v1/sessions/x", b"{")[0], 400)

    def test_a_body_is_read_only_after_the_secret(self):
        # A body that never ends, from a caller without the secret: refused from the header, and
        # the connection ends instead of waiting for (and holding) megabytes.
        for extra in ("", "Expect: 100-continue\r\n"):
            with self.subTest(extra=extra):
                s = raw_socket(self.h)
                s.sendall(f"POST {PREFIX}/api/v1/sessions HTTP/1.1\r\nHost: t\r\n"
                          f"Content-Length: {8 << 20}\r\n{extra}\r\n".encode() + b"{" * 1000)
                status, headers, body = read_http_response(s)
                self.assertEqual((status, body), (401, b'{"error": "unauthorized"}\n'))
                self.assertEqual(headers["connection"], "close")
                try:
                    self.assertEqual(s.recv(100), b"")
                except ConnectionResetError:
                    pass
                s.close()
        # With the secret, the client is asked for the body and the body is read.
        s = raw_socket(self.h)
        body = json.dumps({"session_key": "k-100", "channel_id": "c1"}).encode()
        s.sendall(f"POST {PREFIX}/api/v1/sessions HTTP/1.1\r\nHost: t\r\n"
                  f"Authorization: Bearer {SECRET}\r\nContent-Length: {len(body)}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        status, headers, answer = read_http_response(s)
        self.assertEqual(status, 201, answer)
        self.assertNotEqual(headers.get("connection"), "close", "a body read whole keeps alive")
        s.close()

    def test_shutdown_sweeps_and_restart_keeps_everything(self):
        h = self.h
        ws = h.ws_authenticated(SECRET)
        posts = {}
        for key, channel in (("s1", "c1"), ("s2", "c2"), ("s3", "c1")):
            status, _, body = self.api("POST", "/api/v1/sessions",
                                       {"session_key": key, "channel_id": channel})
            self.assertEqual(status, 201)
            posts[key] = json.loads(body)["post_id"]
            ws.recv(timeout=30)
        self.assertEqual(self.api("PUT", "/api/v1/sessions/s3", {"status": "paused"})[0], 200)
        ws.recv(timeout=30)

        self.assertEqual(h.stop(signal.SIGTERM), 0)
        swept = []
        try:
            while True:
                swept.append(json.loads(ws.recv(timeout=30)))
        except Exception:  # noqa: BLE001 - the host closed the connection
            pass
        self.assertEqual(sorted((e["data"]["session_key"], e["data"]["status"],
                                 e["broadcast"]["channel_id"]) for e in swept),
                         [("s1", "interrupted", "c1"), ("s2", "interrupted", "c2")])
        log = h.log_text()
        self.assertLess(log.index("FernCove Pulse Board plugin deactivated"), log.index("Stopped"))

        kv = stored_kv(h.data_dir)
        self.assertEqual(json.loads(kv["pb_session_s1"]), record("s1", posts["s1"], "c1", "",
                                                                  status="interrupted"))
        self.assertEqual(json.loads(kv["pb_session_s3"])["status"], "paused")
        self.assertFalse(os.path.exists(os.path.join(h.data_dir, "pulseboard.db-wal")) and
                         os.path.getsize(os.path.join(h.data_dir, "pulseboard.db-wal")) > 0,
                         "a clean stop leaves no write-ahead log behind")

        h.start()
        self.assertEqual(self.api("GET", "/api/v1/sessions")[2], b"null\n")
        for key, post_id in posts.items():
            self.assertEqual(self.rest(f"/api/v4/posts/{post_id}")["props"]["session_key"], key)
        self.assertEqual(self.api("PUT", "/api/v1/sessions/s1", {"status": "active",
                                                                 "lines": ["back"]})[0], 200)
        listed = json.loads(self.api("GET", "/api/v1/sessions")[2])
        self.assertEqual([(s["session_key"], s["lines"]) for s in listed], [("s1", ["back"])])


class FileSizeLimitTest(HostTestCase):
    binary_env = "PB_BINARY"

    def test_a_file_size_limit_fails_writes_like_a_full_disk(self):
        import resource

        limit = 400 << 10  # as `ulimit -f 400` or systemd's LimitFSIZE= set it

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

        h = self.start_host(secret=SECRET, preexec=small_files)

        def api(method, path, body):
            return h.request(method, PREFIX + path, body=json.dumps(body).encode(), secret=SECRET)

        lines = ["x" * 1000] * 20
        failed = None
        for i in range(400):
            status, _, body = api("POST", "/api/v1/sessions",
                                  {"session_key": f"k{i}", "channel_id": "c1"})
            if status == 201:
                status, _, body = api("DELETE", f"/api/v1/sessions/k{i}",
                                      {"status": "done", "lines": lines})
            if status >= 300:
                failed = (i, status, body)
                break
        self.assertIsNotNone(failed, "the limit was never reached")
        self.assertIsNone(h.proc.poll(), "the host is still running")
        self.assertGreaterEqual(failed[1], 500, failed)
        self.assertIn(b"error", failed[2])
        # Once the limit is lifted the same host writes again.
        resource.prlimit(h.proc.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        status, _, body = api("POST", "/api/v1/sessions",
                              {"session_key": "after", "channel_id": "c1"})
        self.assertEqual(status, 201, body)

if __name__ == "__main__":
    unittest.main()
