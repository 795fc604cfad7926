"""The built `pulseboard` client against the stand-alone host: what a wrapped command's log,
exit status and session end up as, through failures, signals, a host that goes away, a refused
secret; and the step-by-step commands with their exit codes."""

import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.environ.get("PB_HARNESS_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "standalone", "e2e")))
from harness import Host, HostTestCase  # noqa: E402

SECRET = "client-e2e-s3cret-7f3a"
CHANNEL = "c-client"
PY = sys.executable


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lines_script(n, prefix="line"):
    return [PY, "-c", f"import sys\nfor i in range(1, {n} + 1): print('{prefix}', i)"]


class ClientTestCase(HostTestCase):
    binary_env = "PB_BINARY"

    def setUp(self):
        self.client = os.environ.get("PB_CLIENT")
        if not self.client:
            self.skipTest("PB_CLIENT not set")
        self.tmp = tempfile.mkdtemp(prefix="pb-client-")
        self.port = free_port()
        self.host = self.start_host(secret=SECRET, extra_args=["--listen", f"127.0.0.1:{self.port}"])

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith("PULSEBOARD_")}
        e.update(PULSEBOARD_URL=f"http://127.0.0.1:{self.port}", PULSEBOARD_SECRET=SECRET,
                 PULSEBOARD_CHANNEL=CHANNEL, PULSEBOARD_AGENT="ci-bot", HOME=self.tmp)
        e.update(extra)
        return {k: v for k, v in e.items() if v is not None}

    def client_run(self, *args, env=None, timeout=60, **kw):
        return subprocess.run([self.client, *args], env=env or self.env(), capture_output=True,
                              timeout=timeout, **kw)

    def posts(self):
        status, _, body = self.host.request(
            "GET", f"/api/v4/channels/{CHANNEL}/posts?page=0&per_page=200", secret=SECRET)
        self.assertEqual(status, 200, body)
        d = json.loads(body)
        return [d["posts"][i] for i in d["order"]]

    def post_of(self, key):
        found = [p for p in self.posts() if p["props"].get("session_key") == key]
        self.assertEqual(len(found), 1, [p["props"] for p in self.posts()])
        return found[0]["props"]

    def stored(self, key):
        status, _, body = self.host.request(
            "GET", "/plugins/com.ferncove.pulseboard/api/v1/sessions/" + urllib.parse.quote(key, safe=""),
            secret=SECRET)
        return status, (json.loads(body) if body else None)

    def wait_for(self, check, timeout=30, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.05)
        self.fail(f"{what} did not hold within {timeout}s")


class RunTest(ClientTestCase):
    def test_output_passes_through_and_the_newest_lines_finish_done(self):
        alone = subprocess.run(lines_script(1000), capture_output=True)
        r = self.client_run("run", "--key", "thousand", "--", *lines_script(1000))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, alone.stdout)
        self.assertEqual(r.stderr, b"")
        props = self.post_of("thousand")
        self.assertEqual(props["status"], "done")
        self.assertTrue(props["finished"])
        self.assertEqual(props["final_lines"], [f"line {i}" for i in range(971, 1001)])
        self.assertEqual(props["agent_id"], "ci-bot")
        self.assertGreater(props["start_time_ms"], 0)
        self.assertEqual(self.stored("thousand")[0], 404)  # finished sessions leave the store

    def test_stdout_and_stderr_stay_apart_and_unchanged(self):
        script = ("import sys\nsys.stdout.write('out 1\\nout half')\nsys.stdout.flush()\n"
                  "sys.stderr.write('err \\x1b[31mred\\x1b[0m\\n')\nsys.stderr.flush()\n"
                  "sys.stdout.write(' done\\n')\n")
        r = self.client_run("run", "--key", "streams", "--", PY, "-c", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"out 1\nout half done\n")
        self.assertEqual(r.stderr, b"err \x1b[31mred\x1b[0m\n")
        # The two streams' order between them is the order their reads came in.
        self.assertCountEqual(self.post_of("streams")["final_lines"], ["out 1", "err red", "out half done"])

    def test_a_command_that_fails_ends_failed_with_its_code_or_signal(self):
        cases = [
            ("exit-3", [PY, "-c", "print('compiling'); raise SystemExit(3)"], 3, "exited with code 3"),
            ("killed", [PY, "-c", "import os, signal; print('x', flush=True); os.kill(os.getpid(), signal.SIGKILL)"],
             -signal.SIGKILL, "killed by signal 9 (KILL)"),
            ("missing", ["/nonexistent/command"], 127, "cannot run /nonexistent/command: No such file or directory"),
        ]
        for key, cmd, code, last in cases:
            with self.subTest(key):
                r = self.client_run("run", "--key", key, "--", *cmd)
                self.assertEqual(r.returncode, code, r.stderr)
                props = self.post_of(key)
                self.assertEqual(props["status"], "failed")
                self.assertEqual(props["final_lines"][-1], last)

    def test_sigint_and_sigterm_cancel_and_reach_the_command(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                key = "cancel-" + sig.name
                marker = os.path.join(self.tmp, key)
                script = textwrap.dedent(f"""
                    import signal, sys, time
                    def got(n, f):
                        open({marker!r}, "w").write(str(n))
                        print("stopping on", n, flush=True)
                        sys.exit(5)
                    signal.signal({int(sig)}, got)
                    print("ready", flush=True)
                    time.sleep(60)
                """)
                p = subprocess.Popen([self.client, "run", "--key", key, "--", PY, "-c", script],
                                     env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(p.stdout.readline(), b"ready\n")
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 5, err)
                self.assertEqual(out, f"stopping on {int(sig)}\n".encode())
                with open(marker) as f:
                    self.assertEqual(f.read(), str(int(sig)))
                props = self.post_of(key)
                self.assertEqual(props["status"], "cancelled")
                self.assertEqual(props["final_lines"][-2:], [f"stopping on {int(sig)}", "cancelled, exited with code 5"])

    def test_a_host_that_goes_away_changes_nothing_for_the_command(self):
        # The command prints for about 3 s and fails; the host is down for the middle of it.
        script = textwrap.dedent("""
            import sys, time
            for i in range(1, 61):
                print("step", i, flush=True)
                print("warn", i, file=sys.stderr, flush=True)
                time.sleep(0.05)
            sys.exit(4)
        """)
        alone = subprocess.run([PY, "-c", script], capture_output=True)
        p = subprocess.Popen([self.client, "run", "--key", "blink", "--", PY, "-c", script],
                             env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for(lambda: self.stored("blink")[0] == 200, what="the session opened")
        self.host.stop()
        time.sleep(1.5)
        self.host.start()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 4)
        self.assertEqual(out, alone.stdout)
        ours = [l for l in err.decode().splitlines() if l.startswith("pulseboard:")]
        theirs = [l for l in err.decode().splitlines() if not l.startswith("pulseboard:")]
        self.maxDiff = None
        self.assertEqual("\n".join(theirs) + "\n", alone.stderr.decode())
        self.assertEqual(len([l for l in ours if "degraded" in l]), 1, ours)
        self.assertIn(f"127.0.0.1:{self.port}", ours[0])
        # Caught up once the host was back: the finish carries the end of the run.
        props = self.post_of("blink")
        self.assertEqual(props["status"], "failed")
        self.assertEqual(props["final_lines"][-3:], ["step 60", "warn 60", "exited with code 4"])

    def test_a_host_that_is_down_from_the_start_is_caught_up_on(self):
        self.host.stop()
        # Held, not listening, while the host is down: connections are refused as by a stopped
        # host, and no outgoing connection of another test takes the port meanwhile.
        placeholder = socket.socket()
        placeholder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        placeholder.bind(self.host.address)
        script = "import time\nfor i in range(30):\n    print('tick', i, flush=True)\n    time.sleep(0.1)\n"
        p = subprocess.Popen([self.client, "run", "--key", "late", "--", PY, "-c", script],
                             env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.0)
        placeholder.close()
        self.host.start()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.decode().splitlines()[-1], "tick 29")
        props = self.post_of("late")
        self.assertEqual((props["status"], props["final_lines"][-1]), ("done", "tick 29"))

    def test_a_server_that_never_answers_holds_up_neither_the_command_nor_the_exit(self):
        # Takes connections and requests and never answers, like a server behind a stuck proxy.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        held = []

        def hold():
            while True:
                try:
                    c, _ = listener.accept()
                except OSError:
                    return
                held.append(c)

        threading.Thread(target=hold, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held + [listener]])
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        alone = subprocess.run(lines_script(300), capture_output=True)
        # Requests may take 60 s: only the finish timeout ends the wait, the subprocess timeout
        # here only catches a client that hangs.
        r = self.client_run("--timeout", "60", "run", "--finish-timeout", "2", "--", *lines_script(300),
                            env=self.env(PULSEBOARD_URL=url), timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, alone.stdout)
        self.assertIn(b"could not be finished", r.stderr)
        self.assertTrue(held, "the client never connected")

    def test_a_refused_secret_with_and_without_required(self):
        marker = os.path.join(self.tmp, "ran")
        cmd = [PY, "-c", f"open({marker!r}, 'w').close(); print('job ran'); raise SystemExit(7)"]
        r = self.client_run("run", "--key", "refused", "--", *cmd, env=self.env(PULSEBOARD_SECRET="wrong"))
        self.assertEqual(r.returncode, 7)
        self.assertEqual(r.stdout, b"job ran\n")
        self.assertTrue(os.path.exists(marker))
        self.assertIn(b"401", r.stderr)
        self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
        os.remove(marker)

        r = self.client_run("run", "--required", "--key", "refused", "--", *cmd,
                            env=self.env(PULSEBOARD_SECRET="wrong"))
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(marker))
        self.assertIn(b"401", r.stderr)
        self.assertEqual([p for p in self.posts() if p["props"].get("session_key") == "refused"], [])

        # Unreachable with --required: the command does not start either.
        r = self.client_run("run", "--required", "--", *cmd,
                            env=self.env(PULSEBOARD_URL=f"http://127.0.0.1:{free_port()}"))
        self.assertEqual(r.returncode, 5)
        self.assertFalse(os.path.exists(marker))

    def test_required_runs_a_session_that_opened_though_its_first_update_failed(self):
        # A stand-in server: the create goes through, the first update gets 503, then all is well.
        seen = []

        class Flaky(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one(self, status, body):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                seen.append(self.command)
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                self.handle_one(201, {"post_id": "p", "session_key": "k"})

            def do_PUT(self):
                first = seen.count("PUT") == 0
                self.handle_one(503 if first else 200, {"error": "busy"} if first else {"status": "ok"})

            def do_DELETE(self):
                self.handle_one(200, {"status": "done"})

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Flaky)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        r = self.client_run("run", "--required", "--", PY, "-c", "print('ran'); raise SystemExit(9)",
                            env=self.env(PULSEBOARD_URL=f"http://127.0.0.1:{server.server_address[1]}"))
        self.assertEqual((r.returncode, r.stdout), (9, b"ran\n"), r.stderr)
        self.assertEqual(seen.count("POST"), 1)
        self.assertGreaterEqual(seen.count("PUT"), 2)
        self.assertEqual(seen[-1], "DELETE")

    def test_the_secret_shows_in_no_argv_output_or_log(self):
        secret_file = os.path.join(self.tmp, "secret")
        with open(secret_file, "w") as f:
            f.write(SECRET + "\n")
        script = textwrap.dedent("""
            import os, sys, time
            print("key", os.environ.get("PULSEBOARD_SESSION_KEY"), flush=True)
            print("\\n".join(f"{k}={v}" for k, v in os.environ.items()), flush=True)
            print("ready", flush=True)
            time.sleep(0.5)
            sys.exit(1)
        """)
        for how, env, extra in [("env", self.env(), []),
                                ("file", self.env(PULSEBOARD_SECRET=None), ["--secret-file", secret_file])]:
            with self.subTest(how):
                key = "secret-" + how
                p = subprocess.Popen([self.client, *extra, "run", "--key", key, "--", PY, "-c", script],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out = b""
                while not out.endswith(b"ready\n"):
                    chunk = p.stdout.readline()
                    self.assertTrue(chunk, "the command ended early")
                    out += chunk
                with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                    pids = [p.pid] + [int(x) for x in f.read().split()]
                for pid in pids:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        self.assertNotIn(SECRET.encode(), f.read())
                rest, err = p.communicate(timeout=60)
                out += rest
                self.assertEqual(p.returncode, 1)
                self.assertIn(f"key {key}\n".encode(), out)
                self.assertNotIn(SECRET.encode(), out + err)
                self.assertNotIn(b"PULSEBOARD_SECRET", out)
                self.assertEqual(self.post_of(key)["status"], "failed")
                self.assertNotIn(SECRET, json.dumps(self.post_of(key)))

        # Asked for as a flag, the value is refused and never repeated.
        r = self.client_run("--secret", SECRET, "health")
        self.assertEqual(r.returncode, 2)
        self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
        # A refusal names the URL and the status, not the secret sent.
        r = self.client_run("health", env=self.env(PULSEBOARD_SECRET=SECRET + "-old"))
        self.assertEqual(r.returncode, 3)
        self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
        self.assertIn(f"http://127.0.0.1:{self.port}/plugins/com.ferncove.pulseboard/api/v1/health: 401".encode(), r.stderr)
        self.host.stop()
        self.assertNotIn(SECRET, "\n".join(self.host.earlier_lines + self.host.lines))

    def test_updates_are_coalesced_while_the_command_runs(self):
        # A command that prints for 2 s: the session is updated while it runs, with a few
        # updates a second at most, not one a line.
        script = "import time\nfor i in range(2000):\n    print('n', i, flush=True)\n    time.sleep(0.001)\n"
        p = subprocess.Popen([self.client, "run", "--key", "live", "--", PY, "-c", script],
                             env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = set()
        ws = self.host.ws_authenticated(SECRET, f"?channel_id={CHANNEL}")
        try:
            while True:
                try:
                    msg = json.loads(ws.recv(timeout=30))
                except TimeoutError:
                    break
                data = msg.get("data", {})
                if data.get("session_key") != "live":
                    continue
                seen.add(json.dumps(data.get("lines")))
                if data.get("status") != "active":
                    break
        finally:
            ws.close()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        mid_run = [json.loads(s) for s in seen if s != "null" and json.loads(s)]
        self.assertGreaterEqual(len(mid_run), 2, "no update while the command ran")
        self.assertLess(len(seen), 40, "updates were not coalesced")

    def test_a_silent_command_is_still_reported_every_15_s(self):
        script = "import time\nprint('started', flush=True)\ntime.sleep(17)\nprint('ended')\n"
        p = subprocess.Popen([self.client, "run", "--key", "quiet", "--", PY, "-c", script],
                             env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        first = self.wait_for(lambda: (self.stored("quiet")[1] or {}).get("lines") == ["started"]
                              and self.stored("quiet")[1], what="the first update")
        self.assertLess(first["elapsed_ms"], 5000)
        # Nothing new to say, yet the card's time moves on while the command runs.
        beat = self.wait_for(lambda: self.stored("quiet")[1]["elapsed_ms"] >= 14000 and self.stored("quiet")[1],
                             timeout=25, what="an update with nothing new")
        self.assertEqual((beat["status"], beat["lines"]), ("active", ["started"]))
        self.assertIsNone(p.poll())
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out), (0, b"started\nended\n"), err)


class StepTest(ClientTestCase):
    def test_open_update_finish_by_hand(self):
        r = self.client_run("open", "--key", "by-hand", "--link", "CI=https://ci.example.com/1")
        self.assertEqual((r.returncode, r.stdout), (0, b"by-hand\n"), r.stderr)
        r = self.client_run("update", "by-hand", "--line", "checked out", "--line", "built", "--tokens", "150")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.client_run("update", "by-hand", "--lines-from", "-", input=b"tests\r\npassed\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        code, s = self.stored("by-hand")
        self.assertEqual(code, 200)
        self.assertEqual(s["lines"], ["checked out", "built", "tests", "passed"])
        self.assertEqual((s["status"], s["token_count"]), ("active", 150))
        self.assertGreater(s["start_time_ms"], 0)
        self.assertEqual(s["links"], [{"label": "CI", "url": "https://ci.example.com/1"}])

        r = self.client_run("update", "by-hand", "--replace", "--line", "only", "--elapsed", "4200")
        self.assertEqual(r.returncode, 0, r.stderr)
        _, s = self.stored("by-hand")
        self.assertEqual((s["lines"], s["elapsed_ms"], s["token_count"]), (["only"], 4200, 150))

        r = self.client_run("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, row = r.stdout.decode().splitlines()
        self.assertEqual(header.split()[:3], ["KEY", "AGENT", "STATUS"])
        self.assertEqual(row.split()[:3], ["by-hand", "ci-bot", "active"])
        r = self.client_run("list", "--json")
        self.assertEqual([x["session_key"] for x in json.loads(r.stdout)], ["by-hand"])
        r = self.client_run("get", "by-hand")
        self.assertIn("status   active", r.stdout.decode())
        self.assertIn("  only\n", r.stdout.decode())
        self.assertEqual(json.loads(self.client_run("get", "by-hand", "--json").stdout)["session_key"], "by-hand")

        r = self.client_run("finish", "by-hand", "--status", "failed", "--line", "3 tests failed")
        self.assertEqual((r.returncode, r.stdout), (0, b"failed\n"), r.stderr)
        props = self.post_of("by-hand")
        self.assertEqual((props["status"], props["final_lines"]), ("failed", ["only", "3 tests failed"]))
        self.assertEqual(props["token_count"], 150)

    def test_keys_that_need_escaping_reach_their_session(self):
        for key in ["a/b c", "ü-100%", "x?y#z", "v1..2", "%2E%2E"]:
            with self.subTest(key):
                self.assertEqual(self.client_run("open", "--key", key).returncode, 0)
                self.assertEqual(self.client_run("update", key, "--line", "hi").returncode, 0)
                self.assertEqual(self.stored(key)[1]["lines"], ["hi"])
                self.assertEqual(self.client_run("finish", key).stdout, b"done\n")
        # Dot segments cannot reach a session on Mattermost, escaped or not: refused before
        # anything is sent, so no post is made that no update could reach.
        for key in [".", "..", "a/..", "./a"]:
            with self.subTest(key):
                for args in (["open", "--key", key], ["get", key], ["run", "--key", key, "--", "true"]):
                    r = self.client_run(*args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(b"segment", r.stderr)
        self.assertEqual([p["props"]["session_key"] for p in self.posts() if "." == p["props"]["session_key"][:1]], [])

    def test_the_readmes_agent_example_runs(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            section = f.read().split("## Reporting from a job", 1)[1].split("\n## ", 1)[0]
        example = [b for b in section.split("```sh\n")[1:] if "pulseboard open" in b][0].split("```")[0]
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink(self.client, os.path.join(bin_dir, "pulseboard"))
        for name, body in [("git", "echo ' 2 files changed, 9 insertions(+)'"), ("pytest", "echo '3 passed'")]:
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        env = self.env(PATH=bin_dir + os.pathsep + os.environ["PATH"])
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", example], env=env, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        [key] = {p["props"]["session_key"] for p in self.posts() if p["props"]["session_key"].startswith("fix-login-redirect-")
                 and not p["props"]["session_key"].endswith("-tests")}
        props = self.post_of(key)
        self.assertEqual((props["status"], props["token_count"]), ("done", 1600))
        self.assertEqual(props["final_lines"], ["read the issue", "wrote a patch", " 2 files changed, 9 insertions(+)", "tests pass"])
        self.assertEqual(self.post_of(key + "-tests")["final_lines"], ["3 passed"])

    def test_exit_codes(self):
        down = f"http://127.0.0.1:{free_port()}"
        cases = [
            (["health"], {}, 0, b"healthy, 0 active sessions\n"),
            (["list"], {}, 0, b"no active sessions\n"),
            (["get", "nope"], {}, 4, None),
            (["finish", "nope"], {}, 4, None),
            (["update", "nope", "--line", "x"], {}, 4, None),
            (["health"], {"PULSEBOARD_SECRET": "wrong"}, 3, None),
            (["open"], {"PULSEBOARD_SECRET": "wrong"}, 3, None),
            (["open", "--key", "k" * 140], {}, 3, None),
            (["health"], {"PULSEBOARD_URL": down}, 5, None),
            (["list"], {"PULSEBOARD_URL": "http://no-such-host.invalid"}, 5, None),
            (["health"], {"PULSEBOARD_URL": None}, 2, None),
            (["open"], {"PULSEBOARD_CHANNEL": None}, 2, None),
            (["nonsense"], {}, 2, None),
            (["get"], {}, 2, None),
            (["run"], {}, 2, None),
            (["update", "k", "--tokens", "many"], {}, 2, None),
            (["open", "--link", "CI=ftp://x"], {}, 2, None),
            (["--help"], {}, 0, None),
            (["run", "--help"], {}, 0, None),
        ]
        for args, env, code, out in cases:
            with self.subTest(args=args, env=env):
                r = self.client_run(*args, env=self.env(**env))
                self.assertEqual(r.returncode, code, r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                if code not in (0,):
                    self.assertEqual(len(r.stderr.decode().splitlines()), 2 if code == 2 else 1, r.stderr)
        self.assertIn(b"session not found", self.client_run("get", "nope").stderr)
        self.assertIn(b"session_key too long", self.client_run("open", "--key", "k" * 140).stderr)
        for command in ["run", "open", "update", "finish", "get", "list", "health"]:
            with self.subTest(help=command):
                r = self.client_run(command, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(f"usage: pulseboard {command}".encode()))


if __name__ == "__main__":
    unittest.main()
