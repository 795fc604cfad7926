"""The host's own behaviour, with a stand-in plugin that echoes what it receives."""

import json
import os
import signal
import socket
import stat
import threading
import time
import unittest

from harness import PREFIX, HostTestCase, raw_socket, read_http_response, stalled_ws

SECRET = "s3cret-test"


class HostTest(HostTestCase):
    def setUp(self):
        self.h = self.start_host(extra_args=["--header-timeout", "1.5", "--idle-timeout", "1.5"])

    def tearDown(self):
        self.assertNotIn(SECRET, self.h.log_text(), "the secret must never be logged")

    def echo(self, target, method="GET", **kw):
        status, headers, body = self.h.request(method, target, **kw)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_plugin_prefix_is_cut_from_the_decoded_path(self):
        cases = [
            (PREFIX, "", ""),
            (PREFIX + "/", "/", ""),
            (PREFIX + "/api/v1/health?x=1&y=%20", "/api/v1/health", "x=1&y=%20"),
            (PREFIX + "/api/v1/sessions/a%20b%2Fc", "/api/v1/sessions/a b/c", ""),
            (PREFIX + "//api//v1/", "//api//v1/", ""),
            ("/plugins/com.ferncove.pulseboard%2Fapi", "/api", ""),
            (PREFIX + "/caf%C3%A9?q", "/caf\u00e9", "q"),
        ]
        for target, path, query in cases:
            with self.subTest(target=target):
                got = self.echo(target)
                self.assertEqual(got["path"], path)
                self.assertEqual(got["query"], query)
                self.assertEqual(got["method"], "GET")

    def test_other_paths_are_the_hosts_own(self):
        cases = [
            ("/plugins/com.ferncove.pulseboardx", 404),
            ("/plugins/other/api", 404),
            ("/PLUGINS/com.ferncove.pulseboard/x", 404),
            (PREFIX + "/%zz", 400),
            (PREFIX + "/%4", 400),
            ("/api/v4/users/me", 404),
            ("/api/v4/websocket", 400),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                status, headers, body = self.h.request("GET", target)
                self.assertEqual(status, want, body)
                err = json.loads(body)
                self.assertEqual(err["status_code"], want)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(len(err["request_id"]), 26)

    def test_methods_headers_and_bodies_reach_the_plugin(self):
        got = self.echo(PREFIX + "/x", method="PUT", body=b"hello",
                        headers={"X-One": "1", "Mattermost-User-Id": "spoofed",
                                 "Mattermost-Plugin-ID": "spoofed",
                                 "Authorization": "Bearer anything"})
        self.assertEqual(got["method"], "PUT")
        self.assertEqual(got["body_size"], 5)
        self.assertTrue(got["has_body"])
        names = [k.lower() for k, _ in got["headers"]]
        self.assertIn("x-one", names)
        self.assertNotIn("mattermost-user-id", names)
        self.assertNotIn("mattermost-plugin-id", names)
        self.assertIn(["Authorization", "Bearer anything"], got["headers"])
        got = self.echo(PREFIX + "/x", method="DELETE")
        self.assertFalse(got["has_body"])
        self.assertEqual(self.echo(PREFIX + "/x", method="PATCH", body=b"")["method"], "PATCH")

    def test_status_headers_and_head_as_the_plugin_wrote_them(self):
        status, headers, body = self.h.request("GET", PREFIX + "/status?code=418")
        self.assertEqual((status, headers["x-echo"], body), (418, "before", b"status body"))
        status, headers, body = self.h.request("GET", PREFIX + "/status?code=204")
        self.assertEqual((status, body), (204, b""))
        status, headers, body = self.h.request("HEAD", PREFIX + "/x")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertGreater(int(headers["content-length"]), 0)
        status, _, _ = self.h.request("GET", PREFIX + "/status?code=42")
        self.assertEqual(status, 500, "a status the plugin cannot send becomes 500")

    def test_body_limit_is_8_mib(self):
        limit = 8 << 20
        got = self.echo(PREFIX + "/x", method="POST", body=b"a" * limit)
        self.assertEqual(got["body_size"], limit)
        # Refused from the header alone: the body is never sent.
        s = raw_socket(self.h)
        s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\nContent-Length: {limit + 1}\r\n\r\n"
                  .encode())
        status, _, body = read_http_response(s)
        s.close()
        self.assertEqual(status, 413)
        self.assertEqual(json.loads(body)["status_code"], 413)
        # A chunked body is refused once it grows past the limit.
        s = raw_socket(self.h)
        s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  .encode())
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b"b" * (1 << 20))
        try:
            for _ in range(9):
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        status, _, _ = read_http_response(s)
        s.close()
        self.assertEqual(status, 413)
        self.h.wait_log("hook OnActivate")  # the host is still serving
        self.assertEqual(self.echo(PREFIX + "/x")["path"], "/x")

    def test_an_answer_before_the_body_was_read_reaches_a_client_still_sending(self):
        # Like Python's http.client, the client sends all of its body before it reads: the host
        # must take the body in (and drop it) rather than reset the connection over its answer.
        for size in (6 << 20, 8 << 20):
            with self.subTest(size=size):
                status, _, body = self.h.request("POST", PREFIX + "/status?code=201&unread=1",
                                                 body=b"a" * size)
                self.assertEqual((status, body), (201, b"status body"))
        # A client on a slow link is still sending well after the answer went out.
        size, piece = 4 << 20, 64 << 10
        s = raw_socket(self.h)
        s.sendall(f"POST {PREFIX}/status?code=201&unread=1 HTTP/1.1\r\nHost: t\r\n"
                  f"Content-Length: {size}\r\n\r\n".encode())
        for _ in range(size // piece):
            s.sendall(b"b" * piece)
            time.sleep(0.04)
        status, _, body = read_http_response(s)
        s.close()
        self.assertEqual((status, body), (201, b"status body"))
        self.assertEqual(self.echo(PREFIX + "/x")["path"], "/x")

    def test_oversized_and_malformed_headers(self):
        s = raw_socket(self.h)
        s.sendall(f"GET {PREFIX}/x HTTP/1.1\r\nHost: t\r\nX-Big: {'a' * 70000}\r\n\r\n".encode())
        status, _, _ = read_http_response(s)
        s.close()
        self.assertEqual(status, 431)
        s = raw_socket(self.h)
        s.sendall(b"GET /x HTTP/1.1\r\nBad Header\r\n\r\n")
        status, _, _ = read_http_response(s)
        s.close()
        self.assertEqual(status, 400)

    def test_framing_a_proxy_could_read_otherwise_is_refused(self):
        # Each is answered 400 and its connection closed: what follows the header never runs as
        # a request of its own.
        smuggled = f"GET {PREFIX}/smuggled HTTP/1.1\r\nHost: t\r\n\r\n"
        cases = [
            ("Transfer-Encoding: xchunked\r\n", 400),
            ("Transfer-Encoding: chunked, identity\r\n", 400),
            ("Transfer-Encoding: identity\r\n", 400),
            ("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400),
        ]
        for extra, want in cases:
            with self.subTest(extra=extra):
                s = raw_socket(self.h)
                s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\n{extra}\r\n{smuggled}"
                          .encode())
                status, headers, _ = read_http_response(s)
                self.assertEqual(status, want)
                self.assertEqual(headers.get("connection"), "close")
                rest = b""
                try:
                    while chunk := s.recv(65536):
                        rest += chunk
                except ConnectionResetError:
                    pass
                s.close()
                self.assertEqual(rest, b"", "nothing more is answered")
        self.assertNotIn("/smuggled", self.h.log_text())
        # Host: HTTP/1.1 needs exactly one; HTTP/1.0 may leave it out.
        cases = [
            ("HTTP/1.1", "", 400),
            ("HTTP/1.1", "Host: a\r\nHost: b\r\n", 400),
            ("HTTP/1.1", "Host: t\r\n", 200),
            ("HTTP/1.0", "", 200),
        ]
        for version, host, want in cases:
            with self.subTest(version=version, host=host):
                s = raw_socket(self.h)
                s.sendall(f"GET {PREFIX}/x {version}\r\n{host}Connection: close\r\n\r\n"
                          .encode())
                status, _, body = read_http_response(s)
                s.close()
                self.assertEqual(status, want, body)

    def test_keep_alive_and_expect_continue(self):
        c = self.h.conn()
        for i in range(5):
            status, _, body = self.h.request("GET", f"{PREFIX}/k{i}", conn=c)
            self.assertEqual(json.loads(body)["path"], f"/k{i}")
        c.close()
        s = raw_socket(self.h)
        s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        s.settimeout(30)
        interim = s.recv(100)
        self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), interim)
        s.sendall(b"abc")
        status, _, body = read_http_response(s)
        s.close()
        self.assertEqual(json.loads(body)["body_size"], 3)

    def test_slow_and_idle_clients_are_closed_while_others_are_served(self):
        slow = raw_socket(self.h)
        slow.sendall(f"GET {PREFIX}/x HTTP/1.1\r\nHost: t\r\n".encode())  # never finishes
        idle = raw_socket(self.h)  # never sends anything
        for i in range(20):
            self.assertEqual(self.echo(f"{PREFIX}/fast{i}")["path"], f"/fast{i}")
        for s in (slow, idle):
            s.settimeout(30)
            try:
                while True:
                    drip = s.recv(100)
                    if not drip:
                        break
            except ConnectionResetError:
                pass
            s.close()
        # The header timeout counts from the first byte: dripping bytes does not extend it.
        drip = raw_socket(self.h)
        drip.settimeout(0.2)
        t0 = time.monotonic()
        closed = False
        while time.monotonic() - t0 < 30:
            try:
                drip.sendall(b"X")
                if drip.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        drip.close()
        self.assertTrue(closed, "a client dripping its header is closed all the same")

    def test_a_slow_plugin_call_does_not_hold_up_others(self):
        done = threading.Event()

        def slow():
            self.h.request("GET", PREFIX + "/sleep?ms=4000")
            done.set()

        threads = [threading.Thread(target=slow) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        self.assertEqual(self.echo(PREFIX + "/quick")["path"], "/quick")
        self.assertFalse(done.is_set(), "the quick request was answered while slow ones ran")
        for t in threads:
            t.join()

    def test_headers_that_keep_browsers_from_misusing_answers(self):
        page = {"x-frame-options": "SAMEORIGIN", "content-security-policy": "frame-ancestors 'self'"}
        cases = [
            ("GET", "/", {}, True),
            ("GET", "/static/missing.js", {}, True),
            ("GET", "/api/v4/channels", {"Authorization": "Bearer " + SECRET}, False),
            ("GET", "/api/v4/channels", {}, False),
            ("GET", "/api/v4/nothing", {}, False),
            ("GET", PREFIX + "/x", {}, False),
            ("POST", PREFIX + "/x", {}, False),
        ]
        for method, target, headers, is_page in cases:
            with self.subTest(target=target, headers=headers):
                status, got, body = self.h.request(method, target, headers=headers)
                self.assertEqual(got.get("x-content-type-options"), "nosniff")
                self.assertEqual(got.get("referrer-policy"), "no-referrer")
                for k, v in page.items():
                    self.assertEqual(got.get(k), v if is_page else None, k)
                if not is_page:
                    self.assertEqual(got.get("cache-control"), "no-store")
        # The plugin's own caching choice stands.
        _, got, _ = self.h.request("GET", PREFIX + "/status?code=200&cache=private")
        self.assertEqual(got.get("cache-control"), "private")
        # So do refusals the host makes before any route.
        s = raw_socket(self.h)
        s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\nContent-Length: {9 << 20}\r\n\r\n"
                  .encode())
        status, got, _ = read_http_response(s)
        s.close()
        self.assertEqual((status, got.get("x-content-type-options")), (413, "nosniff"))

    def test_rest_needs_the_secret(self):
        cases = [
            ({}, 401),
            ({"X-Pulseboard-Secret": SECRET}, 200),
            ({"X-Pulseboard-Secret": "Bearer " + SECRET}, 401),
            ({"X-Pulseboard-Secret": SECRET + "x"}, 401),
            ({"X-Pulseboard-Secret": "wrong", "Authorization": "Bearer " + SECRET}, 200),
            ({"X-Pulseboard-Secret": SECRET, "Authorization": "Bearer wrong"}, 200),
            ({"Authorization": "Bearer wrong"}, 401),
            ({"Authorization": "Bearer  " + SECRET}, 401),
            ({"Authorization": "Bearer " + SECRET + "x"}, 401),
            ({"Authorization": SECRET}, 401),
            ({"Authorization": "Bearer " + SECRET}, 200),
            ({"Authorization": "bearer " + SECRET}, 200),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, _, body = self.h.request("GET", "/api/v4/channels", headers=headers)
                self.assertEqual(status, want, body)
                if want == 401:
                    self.assertNotIn(SECRET.encode(), body)
                    self.assertEqual(json.loads(body)["id"], "api.context.session_expired.app_error")

    def test_board_assets(self):
        status, headers, body = self.h.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        with open(os.path.join(os.environ["PB_WEB_DIR"], "index.html"), "rb") as f:
            self.assertEqual(body, f.read())
        cases = [("/static/../index.html", 400), ("/static/%2e%2e/index.html", 400),
                 ("/static/a//b.js", 400), ("/static/missing.js", 404), ("/static/", 400),
                 ("/index.html", 404)]
        for target, want in cases:
            with self.subTest(target=target):
                self.assertEqual(self.h.request("GET", target)[0], want)
        self.assertEqual(self.h.request("POST", "/")[0], 405)
        static_dir = os.path.join(os.environ["PB_WEB_DIR"], "static")
        if os.path.isdir(static_dir):
            for name in sorted(os.listdir(static_dir)):
                if name.startswith(".") or not os.path.isfile(os.path.join(static_dir, name)):
                    continue
                status, headers, body = self.h.request("GET", "/static/" + name)
                self.assertEqual(status, 200, name)
                with open(os.path.join(static_dir, name), "rb") as f:
                    self.assertEqual(body, f.read())
                if name.endswith(".js"):
                    self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
                if name.endswith(".css"):
                    self.assertEqual(headers["content-type"], "text/css; charset=utf-8")


class WebSocketTest(HostTestCase):
    def setUp(self):
        self.h = self.start_host()

    def publish(self, channel, n, text=b""):
        status, _, _ = self.h.request("POST", f"{PREFIX}/publish?channel={channel}&n={n}", body=text)
        self.assertEqual(status, 204)

    def test_a_cross_origin_upgrade_is_refused_unless_allowed(self):
        import base64
        h = self.start_host(extra_args=["--allow-origin", "https://board.example"])
        host = f"{h.address[0]}:{h.address[1]}"
        cases = [
            (None, 101),  # agents and scripts send none
            (f"http://{host}", 101),
            (f"https://{host.upper()}", 101),
            ("https://board.example", 101),
            ("https://evil.example", 403),
            (f"http://{host}.evil.example", 403),
            ("null", 403),
            ("https://board.example.evil", 403),
        ]
        for origin, want in cases:
            with self.subTest(origin=origin):
                s = raw_socket(h)
                key = base64.b64encode(os.urandom(16)).decode()
                extra = f"Origin: {origin}\r\n" if origin else ""
                s.sendall((f"GET /api/v4/websocket HTTP/1.1\r\nHost: {host}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\n{extra}"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
                s.settimeout(30)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                s.close()
                self.assertTrue(head.startswith(f"HTTP/1.1 {want} ".encode()), head)
        # Without the option only the host's own origin may connect.
        from websockets.exceptions import InvalidStatus
        from websockets.sync.client import connect
        url = f"ws://{self.h.address[0]}:{self.h.address[1]}/api/v4/websocket"
        with self.assertRaises(InvalidStatus) as refused:
            connect(url, origin="https://board.example", open_timeout=30).close()
        self.assertEqual(refused.exception.response.status_code, 403)

    def test_events_in_mattermost_shape_with_per_connection_seq(self):
        all_ws = self.h.ws_authenticated(SECRET)
        c1_ws = self.h.ws_authenticated(SECRET, "?channel_id=c1")
        self.publish("c1", 1)
        self.publish("c2", 2)
        self.publish("c1", 3)
        got_all = [json.loads(all_ws.recv(timeout=30)) for _ in range(3)]
        got_c1 = [json.loads(c1_ws.recv(timeout=30)) for _ in range(2)]
        self.assertEqual(got_all[0], {
            "event": "custom_com.ferncove.pulseboard_update",
            "data": {"n": "1", "text": ""},
            "broadcast": {"omit_users": None, "user_id": "", "channel_id": "c1", "team_id": ""},
            "seq": 1})
        self.assertEqual([e["seq"] for e in got_all], [1, 2, 3])
        self.assertEqual([e["data"]["n"] for e in got_all], ["1", "2", "3"])
        self.assertEqual([e["seq"] for e in got_c1], [1, 2])
        self.assertEqual([e["data"]["n"] for e in got_c1], ["1", "3"])
        all_ws.close()
        c1_ws.close()

    def test_anything_but_the_right_challenge_closes(self):
        from websockets.exceptions import ConnectionClosed
        cases = [
            json.dumps({"seq": 1, "action": "authentication_challenge", "data": {"token": "no"}}),
            json.dumps({"seq": 1, "action": "user_typing", "data": {"token": SECRET}}),
            json.dumps({"seq": 1, "action": "authentication_challenge", "data": {}}),
            "not json",
            json.dumps({"seq": 1, "action": "authentication_challenge",
                        "data": {"token": SECRET + "x"}}),
        ]
        for msg in cases:
            with self.subTest(msg=msg):
                ws = self.h.ws()
                ws.send(msg)
                with self.assertRaises(ConnectionClosed):
                    ws.recv(timeout=30)
        # An unauthenticated client gets no events.
        ws = self.h.ws()
        self.publish("c1", 1)
        with self.assertRaises(TimeoutError):
            ws.recv(timeout=0.5)
        ws.close()

    def test_the_largest_event_reaches_clients_that_keep_up(self):
        readers = [self.h.ws_authenticated(SECRET) for _ in range(2)]
        # 700 000 '<' are written as \u003c: an event of about 4.2 MB.
        self.publish("c1", 1, b"<" * 700000)
        self.publish("c1", 2)
        for ws in readers:
            event = json.loads(ws.recv(timeout=60))
            self.assertEqual(event["data"]["text"], "<" * 700000)
            self.assertEqual(json.loads(ws.recv(timeout=60))["seq"], 2)
            ws.close()
        self.assertNotIn("does not keep up", self.h.log_text())

    def test_a_client_that_does_not_read_is_dropped_and_holds_up_nobody(self):
        from websockets.exceptions import ConnectionClosed
        stalled = self.h.ws_authenticated(SECRET)
        reader = self.h.ws_authenticated(SECRET)
        got = []

        def read_all():
            try:
                while len(got) < 160:
                    got.append(json.loads(reader.recv(timeout=60)))
            except Exception:  # noqa: BLE001 - ends the reading thread
                pass

        t = threading.Thread(target=read_all)
        t.start()
        # Well past what the host queues for one client plus what the kernel buffers.
        big = b"x" * (256 << 10)
        for i in range(160):
            self.publish("c1", i, big)  # each answered although one client reads nothing
            if i % 8 == 7:
                # Let the reading client keep up, however slow this machine is, so only the
                # stalled one falls behind.
                deadline = time.monotonic() + 60
                while len(got) < i + 1 and t.is_alive() and time.monotonic() < deadline:
                    time.sleep(0.01)
        t.join(60)
        self.assertEqual(len(got), 160)
        self.assertEqual([e["seq"] for e in got], list(range(1, 161)))
        self.h.wait_log("Dropped a WebSocket client that does not keep up")
        with self.assertRaises(ConnectionClosed):
            for _ in range(1000):
                stalled.recv(timeout=30)
        reader.close()


class LifecycleTest(HostTestCase):
    def test_activation_order_reload_and_shutdown(self):
        h = self.start_host()
        h.wait_log("hook OnActivate")
        log = h.log_text()
        order = [log.index(s) for s in ("Starting", "hook SetAPI SetDriver driver=set",
                                        "hook OnConfigurationChange secret=set max=20",
                                        "hook OnActivate", "Listening")]
        self.assertEqual(order, sorted(order))
        self.assertEqual(h.request("GET", "/api/v4/channels", secret=SECRET)[0], 200)
        ws = h.ws_authenticated(SECRET)

        # A new secret takes over at once, for REST and for WebSocket clients.
        mark = h.log_count()
        h.write_settings({"SharedSecret": "second-secret", "MaxActiveSessions": 7})
        h.send_signal(signal.SIGHUP)
        h.wait_log("hook OnConfigurationChange secret=set max=7", after=mark)
        h.wait_log("Settings reloaded", after=mark)
        self.assertEqual(h.request("GET", "/api/v4/channels", secret=SECRET)[0], 401)
        self.assertEqual(h.request("GET", "/api/v4/channels", secret="second-secret")[0], 200)
        from websockets.exceptions import ConnectionClosed
        with self.assertRaises(ConnectionClosed):
            ws.recv(timeout=30)

        # A bad file is reported and changes nothing.
        mark = h.log_count()
        h.write_settings('{"SharedSecret": ')
        h.send_signal(signal.SIGHUP)
        line = h.wait_log("Settings not reloaded", after=mark)
        self.assertIn("unexpected end of JSON input", line)
        self.assertEqual(h.request("GET", "/api/v4/channels", secret="second-secret")[0], 200)

        # An empty secret serves nothing.
        mark = h.log_count()
        h.write_settings({"SharedSecret": ""})
        h.send_signal(signal.SIGHUP)
        h.wait_log("hook OnConfigurationChange secret=empty", after=mark)
        self.assertEqual(h.request("GET", "/api/v4/channels", secret="")[0], 401)
        ws = h.ws()
        ws.send(json.dumps({"seq": 1, "action": "authentication_challenge", "data": {"token": ""}}))
        with self.assertRaises(ConnectionClosed):
            ws.recv(timeout=30)

        h.write_settings({"SharedSecret": SECRET})
        mark = h.log_count()
        h.send_signal(signal.SIGHUP)
        h.wait_log("Settings reloaded", after=mark)
        ws = h.ws_authenticated(SECRET)
        inflight = {}

        def slow():
            inflight["status"] = h.request("GET", PREFIX + "/sleep?ms=1000")[0]

        t = threading.Thread(target=slow)
        t.start()
        time.sleep(0.3)
        self.assertEqual(h.stop(signal.SIGTERM), 0)
        t.join()
        self.assertEqual(inflight["status"], 200, "a request in flight is answered")
        event = json.loads(ws.recv(timeout=30))
        self.assertEqual(event["data"], {"bye": True}, "events of the deactivation still arrive")
        log = h.log_text()
        order = [log.index(s) for s in ("Stopping signal=SIGTERM", "hook OnDeactivate", "Stopped")]
        self.assertEqual(order, sorted(order))
        for secret in (SECRET, "second-secret"):
            self.assertNotIn(secret, log)

    def test_requests_in_flight_are_answered_on_shutdown(self):
        # Nothing else is open, so the answers are all that keeps the host's I/O going.
        h = self.start_host()
        results = []

        def slow():
            results.append(h.request("GET", PREFIX + "/sleep?ms=800")[0])

        threads = [threading.Thread(target=slow) for _ in range(8)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        self.assertEqual(h.stop(signal.SIGTERM), 0)
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 8)
        self.assertNotIn("Requests still running at shutdown", h.log_text())

    def test_stop_with_a_logged_in_client_that_stopped_reading(self):
        h = self.start_host()
        stalled = stalled_ws(h, SECRET)
        for i in range(4):
            status, _, _ = h.request("POST", f"{PREFIX}/publish?channel=c1&n={i}",
                                     body=b"x" * (256 << 10))
            self.assertEqual(status, 204)
        rc = h.stop(signal.SIGTERM)
        stalled.close()
        self.assertEqual(rc, 0, h.log_text()[-4000:])
        self.assertIn("Stopped", h.log_text())

    def test_stalled_uploads_with_the_secret_hold_no_worker(self):
        # More stalled uploads than the host has threads, each announcing 100 bytes and sending
        # one; their body timeout (60 s) is well past the timeout of the requests below.
        h = self.start_host()
        stalled = []
        for _ in range(70):
            s = raw_socket(h)
            s.sendall(f"POST {PREFIX}/x HTTP/1.1\r\nHost: t\r\nX-Pulseboard-Secret: {SECRET}\r\n"
                      "Content-Length: 100\r\n\r\n{".encode())
            stalled.append(s)
        time.sleep(0.5)
        for target, headers in ((PREFIX + "/x", {}), ("/api/v4/channels", {}), ("/", {}),
                                (PREFIX + "/x", {"X-Pulseboard-Secret": SECRET})):
            with self.subTest(target=target):
                c = h.conn(timeout=20)
                status, _, _ = h.request("POST" if headers else "GET", target, headers=headers,
                                         body=b"{}" if headers else None, conn=c)
                c.close()
                self.assertIn(status, (200, 401))
        # The stop does not wait for them: none reached the plugin.
        self.assertEqual(h.stop(signal.SIGTERM), 0)
        self.assertNotIn("Requests still running at shutdown", h.log_text())
        for s in stalled:
            s.close()

    def test_deactivation_waits_for_calls_past_the_shutdown_timeout(self):
        h = self.start_host(extra_args=["--shutdown-timeout", "0.2"])
        t = threading.Thread(target=lambda: h.request("GET", PREFIX + "/sleep?ms=1500"))
        t.start()
        h.wait_log("sleep started")
        self.assertEqual(h.stop(signal.SIGTERM), 0)
        t.join()
        log = h.log_text()
        order = [log.index(s) for s in ("Requests still running at shutdown", "sleep ended",
                                        "hook OnDeactivate", "Stopped")]
        self.assertEqual(order, sorted(order))

    def test_missing_settings_file_is_created_private(self):
        h = self.start_host(secret=None)
        st = os.stat(h.settings_path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(h.settings_path) as f:
            secret = json.load(f)["SharedSecret"]
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        line = h.wait_log("Created settings file")
        self.assertIn(h.settings_path, line)
        self.assertEqual(h.request("GET", "/api/v4/channels", secret=secret)[0], 200)
        self.assertEqual(h.stop(signal.SIGINT), 0)
        self.assertNotIn(secret, h.log_text())

    def test_a_secret_with_white_space_at_either_end_is_warned_about(self):
        cases = [(" lead-secret", True), ("trail-secret\t", True), ("\nboth-secret ", True),
                 ("in side-secret", False)]
        for secret, warned in cases:
            with self.subTest(secret=secret):
                h = self.start_host(secret=secret)
                h.wait_log("hook OnActivate")
                # Kept as written: the WebSocket still takes it whole.
                h.ws_authenticated(secret).close()
                self.assertEqual(h.stop(), 0)
                log = h.log_text()
                self.assertEqual("begins or ends with white space" in log, warned, log)
                self.assertNotIn(secret.strip(), log)

    def test_out_of_descriptors_backs_off_and_recovers(self):
        import resource

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

        # UBSan's vptr check probes memory through a pipe: with no descriptor left it reports
        # every virtual call it checks as a bad object.
        with open(self.binary(), "rb") as f:
            if b"__ubsan_handle_dynamic_type_cache_miss" in f.read():
                self.skipTest("UBSan cannot check a process that is out of file descriptors")
        h = self.start_host(preexec=few_descriptors)
        idle = [socket.create_connection(h.address, timeout=30) for _ in range(200)]
        try:
            h.wait_log("Out of file descriptors")
            time.sleep(1.5)  # a spinning accept loop logs thousands of lines meanwhile
            warnings = h.log_text().count("Out of file descriptors")
            self.assertLessEqual(warnings, 2, "the warning is rate-limited")
        finally:
            for s in idle:
                s.close()
        self.assertEqual(h.request("GET", PREFIX + "/x")[0], 200, "serves again once freed")

    def test_bad_command_lines_and_help(self):
        import subprocess
        out = subprocess.run([self.binary(), "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0)
        for flag in ("--listen HOST:PORT", "--data DIR", "--settings FILE"):
            self.assertIn(flag, out.stdout)
        for args in (["--bogus"], ["--listen", "nope"]):
            out = subprocess.run([self.binary()] + args, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 2, args)
            self.assertIn("Usage:", out.stderr)

    def test_a_second_host_on_the_same_data_folder_fails_clearly(self):
        h = self.start_host()
        import subprocess
        out = subprocess.run([self.binary(), "--listen", "127.0.0.1:0", "--data", h.data_dir],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(h.data_dir, out.stderr)
        self.assertIn(f"pid {h.proc.pid}", out.stderr)
        self.assertNotIn("Listening", out.stderr)
        # The first host still serves, and once it stopped the folder is free again.
        self.assertEqual(h.request("GET", PREFIX + "/x")[0], 200)
        self.assertEqual(h.stop(), 0)
        h.start()

    def test_a_store_that_cannot_be_written_fails_to_start(self):
        import shutil
        import subprocess
        import tempfile

        # Permission bits do not hold back root, so the host then runs as nobody.
        as_user = None
        if os.geteuid() == 0:
            import pwd
            nobody = pwd.getpwnam("nobody")

            def as_user():
                os.setgid(nobody.pw_gid)
                os.setgroups([])
                os.setuid(nobody.pw_uid)

        for case in ("file", "folder"):
            with self.subTest(case=case):
                d = tempfile.mkdtemp(prefix="pb-e2e-")
                self.addCleanup(shutil.rmtree, d, True)
                settings = os.path.join(d, "settings.json")
                with open(settings, "w") as f:
                    json.dump({"SharedSecret": SECRET}, f)
                os.chmod(settings, 0o600)
                if as_user:
                    os.chown(d, nobody.pw_uid, nobody.pw_gid)
                    os.chown(settings, nobody.pw_uid, nobody.pw_gid)
                args = [self.binary(), "--listen", "127.0.0.1:0", "--data", d]
                first = subprocess.Popen(args, stderr=subprocess.PIPE, text=True,
                                         preexec_fn=as_user)
                for line in first.stderr:
                    if " Listening " in line:
                        break
                first.send_signal(signal.SIGTERM)
                first.communicate(timeout=60)
                self.assertEqual(first.returncode, 0)
                db = os.path.join(d, "pulseboard.db")
                os.chmod(db if case == "file" else d, 0o444 if case == "file" else 0o555)
                try:
                    out = subprocess.run(args, capture_output=True, text=True, timeout=60,
                                         preexec_fn=as_user)
                finally:
                    os.chmod(d, 0o700)
                    os.chmod(db, 0o600)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn("Cannot open the store", out.stderr)
                self.assertIn(db, out.stderr)
                self.assertNotIn("Listening", out.stderr)

    def test_port_in_use_fails_clearly(self):
        h = self.start_host()
        import shutil
        import subprocess
        import tempfile
        other = tempfile.mkdtemp(prefix="pb-e2e-")
        self.addCleanup(shutil.rmtree, other, True)
        with open(os.path.join(other, "settings.json"), "w") as f:
            json.dump({"SharedSecret": SECRET}, f)
        out = subprocess.run([self.binary(), "--listen", f"127.0.0.1:{h.address[1]}", "--data",
                              other], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.assertIn("Cannot listen", out.stderr)


if __name__ == "__main__":
    unittest.main()
