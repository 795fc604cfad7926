"""The built bundle inside a real Mattermost server: what agents get from every endpoint and what
people in the channel see (posts, websocket events), through disable, restart and bad input."""

import json
import os
import re
import secrets
import sys
import time
import unittest
import urllib.parse

import mmserver

PLUGIN_ID = "com.ferncove.pulseboard"
API = f"/plugins/{PLUGIN_ID}/api/v1"
EVENT = f"custom_{PLUGIN_ID}_update"
JSON = "application/json"
PLAIN = "text/plain; charset=utf-8"
UNAUTHORIZED = b'{"error": "unauthorized"}\n'
NOT_FOUND = b"404 page not found\n"
SESSION_NOT_FOUND = b'{"error":"session not found"}\n'
ACTIVATED = "FernCove Pulse Board plugin activated"

server = None  # one server for the whole module: starting one takes seconds


def eventually(check, timeout=30, what="condition"):
    """Settings and plugin state change asynchronously inside the server."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {timeout}s")
        time.sleep(0.1)


class Agent:
    """An agent's view: the plugin's routes with the secret in one of its two forms."""

    def __init__(self, port, secret, form="bearer"):
        self.http = mmserver.Client(port)
        self.secret = secret
        self.form = form

    def headers(self):
        if self.form == "header":
            return {"X-Pulseboard-Secret": self.secret}
        return {"Authorization": "Bearer " + self.secret}

    def req(self, method, path, body=None, headers=None):
        h = self.headers()
        h.update(headers or {})
        return self.http.request(method, API + path, body, h)

    def create(self, key, channel_id, agent_id="agent-7", **extra):
        return self.req("POST", "/sessions", dict(session_key=key, channel_id=channel_id, agent_id=agent_id, **extra))

    def update(self, key, body):
        return self.req("PUT", "/sessions/" + urllib.parse.quote(key, safe=""), body)

    def finish(self, key):
        return self.req("DELETE", "/sessions/" + urllib.parse.quote(key, safe=""))

    def listing(self):
        a = self.req("GET", "/sessions")
        assert a.status == 200, a
        return a.json() or []

    def record(self, key):
        """The stored record through the read route."""
        return self.req("GET", "/sessions/" + urllib.parse.quote(key, safe=""))


def setUpModule():
    global server, team, channel, people, bot
    archive, why = mmserver.find_package()
    if not archive:
        raise unittest.SkipTest(why)
    server = mmserver.Server(archive).start()
    team, channel = server.make_team_and_channel()
    people = server.make_user("alice")
    server.join(people, team, channel)
    pid = server.install_plugin(os.environ["PULSEBOARD_BUNDLE"])
    assert pid == PLUGIN_ID, pid
    server.enable_plugin(PLUGIN_ID)
    bot = server.admin.api("GET", "/users/username/pulseboard")


def tearDownModule():
    if server is None:
        return
    left = server.close()
    # Orderly stops leave nothing running; anything that was left had to be killed.
    if left:
        raise AssertionError(f"processes left behind after the stops (killed): {left}")


class ServerTestCase(unittest.TestCase):
    secret = None

    @classmethod
    def use_secret(cls, secret, form="bearer", **more):
        settings = {"sharedsecret": secret, "maxactivesessions": 20}
        settings.update(more)
        server.set_plugin_settings(PLUGIN_ID, settings)
        probe = Agent(server.port, secret, form)
        eventually(lambda: probe.req("GET", "/health").status == 200, what="the new secret taking effect")

    @classmethod
    def setUpClass(cls):
        cls.secret = "bearer-" + secrets.token_hex(16)
        cls.use_secret(cls.secret)
        cls.agent = Agent(server.port, cls.secret)
        cls.events = mmserver.EventClient(server.port, people.token)

    @classmethod
    def tearDownClass(cls):
        cls.events.close()

    def event(self, key, status, timeout=30):
        return self.events.wait(lambda e: e.get("event") == EVENT and e["data"].get("session_key") == key
                                and e["data"].get("status") == status, timeout)

    def key(self, name):
        return f"{name}-{secrets.token_hex(4)}"

    def assertAnswer(self, a, status, body=None, ctype=JSON):
        self.assertEqual(a.status, status, a)
        self.assertEqual(a.headers.get("content-type"), ctype, a)
        if body is not None:
            if isinstance(body, bytes):
                self.assertEqual(a.body, body)
            else:
                self.assertEqual(a.json(), body)
                self.assertTrue(a.body.endswith(b"\n"))


class Endpoints(ServerTestCase):
    def test_authentication_and_routing(self):
        anon = mmserver.Client(server.port)
        cases = [
            ("no credentials", {}, "/health", 401),
            ("wrong secret", {"Authorization": "Bearer nope"}, "/health", 401),
            ("lower-case scheme", {"Authorization": "bearer " + self.secret}, "/health", 401),
            ("unknown route, no credentials", {}, "/nowhere", 401),
            ("unknown route", self.agent.headers(), "/nowhere", 404),
            ("trailing slash", self.agent.headers(), "/health/", 404),
        ]
        for name, headers, path, status in cases:
            with self.subTest(name):
                a = anon.request("GET", API + path, headers=headers)
                self.assertAnswer(a, status, UNAUTHORIZED if status == 401 else NOT_FOUND, PLAIN)
                self.assertEqual(a.headers.get("x-content-type-options"), "nosniff")
        # A person's own login is no agent secret.
        a = people.request("GET", API + "/health")
        self.assertAnswer(a, 401, UNAUTHORIZED, PLAIN)

    def test_session_lifecycle(self):
        health = self.agent.req("GET", "/health")
        self.assertEqual(health.status, 200)
        before = health.json()["active_sessions"]
        self.assertEqual(health.json(), {"active_sessions": before, "plugin_id": PLUGIN_ID, "status": "healthy"})

        # A thread root written by a person, so the session post is a reply in that thread.
        root = people.api("POST", "/posts", {"channel_id": channel["id"], "message": "release train"})
        key = self.key("run")
        a = self.agent.create(key, channel["id"], root_id=root["id"])
        self.assertEqual(a.status, 201, a)
        self.assertEqual(list(a.json()), ["post_id", "session_key"])
        post_id = a.json()["post_id"]
        self.assertEqual(a.json()["session_key"], key)

        opened = {"session_key": key, "post_id": post_id, "channel_id": channel["id"], "root_id": root["id"],
                  "agent_id": "agent-7", "status": "active", "lines": [], "elapsed_ms": 0, "token_count": 0,
                  "start_time_ms": 0}
        self.assertIn(opened, self.agent.listing())
        self.assertEqual(self.agent.req("GET", "/health").json()["active_sessions"], before + 1)

        # What people see: the bot's post in the channel's thread, and the live event.
        post = people.api("GET", f"/posts/{post_id}")
        self.assertEqual((post["user_id"], post["channel_id"], post["root_id"], post["type"], post["message"]),
                         (bot["id"], channel["id"], root["id"], "custom_pulseboard", f"{key} · agent-7 · active"))
        self.assertTrue(bot["is_bot"])
        self.assertEqual({k: post["props"].get(k) for k in ("session_key", "agent_id", "status", "from_bot")},
                         {"session_key": key, "agent_id": "agent-7", "status": "active", "from_bot": "true"})
        self.events.wait(lambda e: e.get("event") == "posted" and json.loads(e["data"]["post"])["id"] == post_id)
        e = self.event(key, "active")
        self.assertEqual(e["broadcast"]["channel_id"], channel["id"])
        # Over the plugin transport an empty list arrives as null.
        self.assertEqual(e["data"], {"post_id": post_id, "session_key": key, "agent_id": "agent-7", "status": "active",
                                     "lines": None, "elapsed_ms": 0, "token_count": 0, "children": None,
                                     "start_time_ms": 0})

        child = {"session_key": "sub", "status": "active", "lines": ["child step"], "elapsed_ms": 5}
        update = {"status": "running", "lines": ["step 1", "a<b & \"c\"", "é ✓"], "elapsed_ms": 1500,
                  "token_count": 2 ** 40, "children": [child], "start_time_ms": 1766000000000}
        self.assertAnswer(self.agent.update(key, update), 200, {"status": "ok"})
        e = self.event(key, "running")
        self.assertEqual({k: e["data"][k] for k in ("lines", "elapsed_ms", "token_count", "start_time_ms")},
                         {k: update[k] for k in ("lines", "elapsed_ms", "token_count", "start_time_ms")})
        got_child = e["data"]["children"][0]
        self.assertEqual((got_child["session_key"], got_child["lines"], got_child["elapsed_ms"]),
                         ("sub", ["child step"], 5))
        # "running" is not "active": out of the listing and the count.
        self.assertNotIn(key, [r["session_key"] for r in self.agent.listing()])
        self.assertAnswer(self.agent.update(key, dict(update, status="active")), 200, {"status": "ok"})
        self.event(key, "active", timeout=30)

        # People's own changes to the post before the finish: a pin, a reaction, an edit.
        people.api("POST", f"/posts/{post_id}/pin")
        people.api("POST", "/reactions", {"user_id": people.user["id"], "post_id": post_id, "emoji_name": "tada"})
        server.admin.api("PUT", f"/posts/{post_id}/patch", {"message": "watched by the release team"})

        self.assertAnswer(self.agent.finish(key), 200, {"status": "done"})
        e = self.event(key, "done")
        self.assertEqual(e["data"]["lines"], update["lines"])
        self.assertAnswer(self.agent.finish(key), 404, SESSION_NOT_FOUND)
        self.assertAnswer(self.agent.update(key, update), 404, SESSION_NOT_FOUND)
        self.assertNotIn(key, [r["session_key"] for r in self.agent.listing()])

        post = people.api("GET", f"/posts/{post_id}")
        self.assertEqual({k: post["props"].get(k) for k in
                          ("session_key", "agent_id", "status", "final_lines", "elapsed_ms", "token_count", "from_bot")},
                         {"session_key": key, "agent_id": "agent-7", "status": "done", "final_lines": update["lines"],
                          "elapsed_ms": 1500, "token_count": 2 ** 40, "from_bot": "true"})
        self.assertTrue(post["is_pinned"])
        self.assertEqual(post["message"], "watched by the release team")
        self.assertEqual((post["root_id"], post["user_id"], post["type"]), (root["id"], bot["id"], "custom_pulseboard"))
        reactions = people.api("GET", f"/posts/{post_id}/reactions")
        self.assertEqual([(r["user_id"], r["emoji_name"]) for r in reactions], [(people.user["id"], "tada")])
        self.events.wait(lambda e: e.get("event") == "post_edited"
                         and json.loads(e["data"]["post"])["props"].get("status") == "done"
                         and json.loads(e["data"]["post"])["id"] == post_id)

    def test_bad_requests(self):
        ch = channel["id"]
        cases = [
            ("create, not JSON", "POST", "/sessions", b"{", 400),
            ("create, a list", "POST", "/sessions", b"[]", 400),
            ("create, empty body", "POST", "/sessions", b"", 400),
            ("create, no channel", "POST", "/sessions", b'{"session_key":"x"}', 400),
            ("create, empty key", "POST", "/sessions", json.dumps({"session_key": "", "channel_id": ch}).encode(), 400),
            ("update, not JSON, unknown key", "PUT", "/sessions/never-made", b"{", 400),
            ("update, unknown key", "PUT", "/sessions/never-made", b"{}", 404),
            ("update, empty key", "PUT", "/sessions/", b"{}", 404),
            ("finish, unknown key", "DELETE", "/sessions/a/b", None, 404),
        ]
        for name, method, path, body, status in cases:
            with self.subTest(name):
                a = self.agent.req(method, path, body)
                self.assertAnswer(a, status)
                self.assertEqual(list(a.json()), ["error"])
                if status == 404:
                    self.assertEqual(a.body, SESSION_NOT_FOUND)
        a = self.agent.req("POST", "/sessions", b'{"session_key":"x"}')
        self.assertEqual(a.json(), {"error": "session_key and channel_id required"})

    def test_limit_on_active_sessions(self):
        key = self.key("limited")
        self.assertEqual(self.agent.create(key, channel["id"]).status, 201)
        active = len(self.agent.listing())
        try:
            self.use_secret(self.secret, maxactivesessions=active)
            eventually(lambda: self.refused_or_finished(self.key("over")), what="the new limit taking effect")
            a = self.agent.create(self.key("over"), channel["id"])
            self.assertAnswer(a, 429, {"error": "max active sessions reached"})
        finally:
            self.use_secret(self.secret)
        self.assertEqual(self.agent.finish(key).status, 200)

    def refused_or_finished(self, key):
        """Whether a create is refused; one that got through is finished again at once."""
        a = self.agent.create(key, channel["id"])
        if a.status == 201:
            self.agent.finish(key)
        return a.status == 429

    def test_key_too_long_for_the_store(self):
        # "pb_session_" and the escaped key must fit the server's 150 characters.
        long_keys = {"long": "k" * 140, "slashes": "/" * 47, "accents": "é" * 24}
        posts_before = server.admin.api("GET", f"/channels/{channel['id']}/posts?per_page=200")["order"]
        for name, key in long_keys.items():
            with self.subTest(name):
                self.assertAnswer(self.agent.create(key, channel["id"]), 400, {"error": "session_key too long"})
                if "//" in key:
                    continue  # the server's router redirects such paths before any plugin sees them
                self.assertAnswer(self.agent.update(key, {"status": "x"}), 404, SESSION_NOT_FOUND)
                self.assertAnswer(self.agent.finish(key), 404, SESSION_NOT_FOUND)
        posts_after = server.admin.api("GET", f"/channels/{channel['id']}/posts?per_page=200")["order"]
        self.assertEqual(posts_after, posts_before)
        # The longest key that fits.
        key = "k" * (150 - len("pb_session_"))
        self.assertEqual(self.agent.create(key, channel["id"]).status, 201)
        self.assertEqual(self.agent.finish(key).status, 200)

    def test_read_route(self):
        key = self.key("read")
        a = self.agent.create(key, channel["id"])
        post_id = a.json()["post_id"]
        got = self.agent.record(key)
        self.assertEqual(got.status, 200, got)
        listed = self.agent.req("GET", "/sessions").body
        self.assertIn(got.body.rstrip(b"\n"), listed)
        self.assertEqual(got.json()["post_id"], post_id)
        path = API + "/sessions/" + key
        # A member of the channel with their own login; an outsider learns nothing; no one at all: 401.
        self.assertAnswer(people.request("GET", path), 200, got.json())
        outsider = server.make_user("mallory-" + secrets.token_hex(3))
        self.assertAnswer(outsider.request("GET", path), 404, SESSION_NOT_FOUND)
        self.assertAnswer(mmserver.Client(server.port).request("GET", path), 401, UNAUTHORIZED, PLAIN)
        self.assertAnswer(self.agent.record("never-made"), 404, SESSION_NOT_FOUND)
        # The channel's overview: the same rule for the channel's active sessions.
        listed_here = API + f"/channels/{channel['id']}/sessions"
        mine = people.request("GET", listed_here)
        self.assertEqual(mine.status, 200, mine)
        self.assertIn(got.json(), mine.json())
        self.assertEqual({r["channel_id"] for r in mine.json()}, {channel["id"]})
        self.assertEqual(self.agent.req("GET", f"/channels/{channel['id']}/sessions").json(), mine.json())
        self.assertAnswer(outsider.request("GET", listed_here), 404, {"error": "channel not found"})
        self.assertAnswer(mmserver.Client(server.port).request("GET", listed_here), 401, UNAUTHORIZED, PLAIN)
        self.agent.finish(key)


class PostText(ServerTestCase):
    """What search, the mobile apps and notifications see of a session: its post's message."""

    def unread_mentions(self):
        got = people.api("GET", f"/users/{people.user['id']}/channels/{channel['id']}/unread")
        return got["mention_count"]

    def search(self, terms):
        got = people.api("POST", f"/teams/{team['id']}/posts/search", {"terms": terms, "is_or_search": False})
        return got["order"]

    def test_search_finds_a_session_by_its_key_and_its_last_line(self):
        key = "srch" + secrets.token_hex(4)
        post_id = self.agent.create(key, channel["id"], agent_id="nightly").json()["post_id"]
        self.assertIn(post_id, self.search(key))
        # A new status is written onto the post at once, with the last line in its message.
        self.assertAnswer(self.agent.update(key, {"status": "failing", "lines": ["compiling", "flaky zeppelin spotted"]}),
                          200, {"status": "ok"})
        eventually(lambda: post_id in self.search("zeppelin"), what="the last line becoming searchable")
        a = self.agent.req("DELETE", "/sessions/" + key, {"status": "failed", "lines": ["compiling", "2 tests failed"]})
        self.assertAnswer(a, 200, {"status": "failed"})
        post = people.api("GET", f"/posts/{post_id}")
        self.assertEqual(post["message"], f"{key} · nightly · failed · 2 tests failed")
        self.assertEqual({k: post["props"].get(k) for k in ("status", "final_lines", "finished")},
                         {"status": "failed", "final_lines": ["compiling", "2 tests failed"], "finished": True})
        self.assertNotIn("lines", post["props"])
        self.assertIn(post_id, self.search(f"{key} failed"))

    def test_agent_text_mentions_nobody(self):
        before = self.unread_mentions()
        # The same words from a person do notify: the check below can fail.
        server.admin.api("POST", "/posts", {"channel_id": channel["id"], "message": "@channel control"})
        eventually(lambda: self.unread_mentions() == before + 1, what="the control mention")
        key = "ping-@all-" + secrets.token_hex(3)
        a = self.agent.create(key, channel["id"], agent_id="@channel @alice")
        self.assertEqual(a.status, 201, a)
        post_id = a.json()["post_id"]
        self.assertAnswer(self.agent.update(key, {"status": "stuck", "lines": ["help @here @alice **now**"]}),
                          200, {"status": "ok"})
        self.assertAnswer(self.agent.finish(key), 200, {"status": "done"})
        post = people.api("GET", f"/posts/{post_id}")
        self.assertIn("@\u200bchannel", post["message"])
        self.assertIn("\\*\\*now\\*\\*", post["message"])
        time.sleep(2)
        self.assertEqual(self.unread_mentions(), before + 1)


def deep_children(levels):
    return ('{"children":[' + '{"children":[' * levels + "]}" * levels + "]}").encode()


class BadInput(ServerTestCase):
    """Hostile requests are answered, and the plugin process lives on: same pid, no restart."""

    def test_bad_input_changes_nothing(self):
        key = self.key("steady")
        self.assertEqual(self.agent.create(key, channel["id"]).status, 201)
        pids = server.plugin_pids(PLUGIN_ID)
        self.assertEqual(len(pids), 1, pids)
        mark = len(server.log_lines())
        activations = sum(ACTIVATED in line for line in server.log_lines())
        nested = "[" * 100000
        cases = [
            ("deep nesting", "PUT", f"/sessions/{key}", ('{"children":' + nested).encode(), 400),
            ("children beyond the depth limit", "PUT", f"/sessions/{key}", deep_children(5000), 400),
            ("children at the depth limit", "PUT", f"/sessions/{key}", deep_children(4998), None),
            ("body over the cap", "POST", "/sessions", b'{"session_key":"' + b"x" * (3 << 20) + b'"}', 400),
            ("not UTF-8", "PUT", f"/sessions/{key}", b'{"status":"\xff\xfe"}', None),
            ("number too big", "PUT", f"/sessions/{key}", b'{"elapsed_ms":1e400}', 400),
            ("integer beyond 64 bits", "PUT", f"/sessions/{key}", b'{"token_count":9223372036854775808}', 400),
            ("lines of numbers", "PUT", f"/sessions/{key}", b'{"lines":[1,2]}', 400),
            ("NUL in the key", "PUT", "/sessions/a%00b", b"{}", 404),
            ("long key in the path", "DELETE", "/sessions/" + "z" * 5000, None, 404),
            ("unknown channel", "POST", "/sessions",
             json.dumps({"session_key": self.key("nowhere"), "channel_id": "x" * 26}).encode(), None),
        ]
        for name, method, path, body, status in cases:
            with self.subTest(name):
                a = self.agent.req(method, path, body)
                if status is None:
                    self.assertIn(a.status, (200, 400, 404, 500), a)
                else:
                    self.assertEqual(a.status, status, a)
                if a.status >= 400:
                    self.assertIn("error", a.json())
        self.assertEqual(self.agent.req("GET", "/health").status, 200)
        self.assertAnswer(self.agent.update(key, {"status": "active", "lines": ["still here"]}), 200, {"status": "ok"})
        self.assertEqual(server.plugin_pids(PLUGIN_ID), pids)
        lines = server.log_lines()
        self.assertEqual(sum(ACTIVATED in line for line in lines), activations)
        restarts = [l for l in lines[mark:] if PLUGIN_ID in l and re.search(
            r"(?i)exited|restart|crash|health check|terminated|panic", l)]
        self.assertEqual(restarts, [])
        self.assertEqual(self.agent.finish(key).status, 200)


class SecretHeader(ServerTestCase):
    """The header form keeps the secret out of the server's log; the bearer form does not."""

    def test_secret_in_no_log_line(self):
        # A secret of its own, never sent as a bearer value.
        probe_secret = "header-" + secrets.token_hex(16)
        self.use_secret(probe_secret, form="header")
        try:
            agent = Agent(server.port, probe_secret, form="header")
            key = self.key("quiet")
            self.assertAnswer(agent.req("GET", "/health"), 200)
            self.assertEqual(agent.create(key, channel["id"]).status, 201)
            self.assertAnswer(agent.update(key, {"status": "active", "lines": ["x"]}), 200, {"status": "ok"})
            self.assertIn(key, [r["session_key"] for r in agent.listing()])
            self.assertAnswer(agent.finish(key), 200, {"status": "done"})
            self.assertAnswer(Agent(server.port, "wrong", form="header").req("GET", "/health"), 401, UNAUTHORIZED, PLAIN)
            # Either form matching is enough (the other way round would log this secret).
            both = {"X-Pulseboard-Secret": probe_secret, "Authorization": "Bearer not-the-secret"}
            self.assertEqual(mmserver.Client(server.port).request("GET", API + "/health", headers=both).status, 200)
            leaked = [l for l in server.log_lines() if probe_secret in l]
            self.assertEqual(leaked, [])
        finally:
            self.use_secret(self.secret)

    def test_bearer_secret_reaches_the_debug_log(self):
        # A fact about the server, shown rather than relied on.
        self.agent.req("GET", "/health")
        seen = any(self.secret in l for l in server.log_lines())
        print(f"\nbearer secret in the server's debug log: {'yes' if seen else 'no'}", file=sys.stderr)


class Lifecycle(ServerTestCase):
    """Runs last in the module: it disables the plugin and restarts the server."""

    def test_disable_interrupts_and_restart_keeps_data(self):
        active, paused = self.key("active"), self.key("paused")
        for key in (active, paused):
            self.assertEqual(self.agent.create(key, channel["id"]).status, 201)
        self.assertEqual(self.agent.update(active, {"status": "active", "lines": ["half way"],
                                                    "elapsed_ms": 700, "token_count": 9}).status, 200)
        self.assertEqual(self.agent.update(paused, {"status": "paused", "lines": ["waiting"]}).status, 200)
        post_id = next(r["post_id"] for r in self.agent.listing() if r["session_key"] == active)

        server.disable_plugin(PLUGIN_ID)
        e = self.event(active, "interrupted")
        self.assertEqual((e["data"]["lines"], e["data"]["elapsed_ms"], e["data"]["token_count"]),
                         (["half way"], 700, 9))
        self.assertEqual(e["broadcast"]["channel_id"], channel["id"])
        # The server's own answer once the plugin is off.
        self.assertAnswer(self.agent.req("GET", "/health"), 404, NOT_FOUND, PLAIN)
        # The sweep leaves posts alone.
        self.assertEqual(people.api("GET", f"/posts/{post_id}")["props"]["status"], "active")

        server.enable_plugin(PLUGIN_ID)
        eventually(lambda: self.agent.req("GET", "/health").status == 200, what="the plugin answering again")
        self.assertNotIn(active, [r["session_key"] for r in self.agent.listing()])
        self.assertFalse([e for e in self.events.events if e.get("event") == EVENT
                          and e["data"]["session_key"] == paused and e["data"]["status"] == "interrupted"])
        for key, status in ((active, "interrupted"), (paused, "paused")):
            self.assertEqual(self.agent.record(key).json()["status"], status)

        # A server restart: the plugin comes back with its settings, and every record is kept.
        running = self.key("running")
        self.assertEqual(self.agent.create(running, channel["id"]).status, 201)
        self.assertEqual(self.agent.update(running, {"status": "active", "lines": ["before restart"]}).status, 200)
        pids = server.plugin_pids(PLUGIN_ID)
        self.events.close()
        server.restart()
        server.wait_plugin(PLUGIN_ID, running=True)
        eventually(lambda: self.agent.req("GET", "/health").status == 200, what="the plugin back after restart")
        self.assertNotEqual(server.plugin_pids(PLUGIN_ID), pids)
        self.events = mmserver.EventClient(server.port, people.token)
        # SIGTERM deactivated the plugin on the way down.
        got = self.agent.record(running).json()
        self.assertEqual((got["status"], got["lines"]), ("interrupted", ["before restart"]))
        for key in (active, paused, running):
            with self.subTest(key):
                # Each record is still there to be finished, and its post gets the final values.
                self.assertAnswer(self.agent.finish(key), 200, {"status": "done"})
                self.event(key, "done")
        post = people.api("GET", f"/posts/{post_id}")
        self.assertEqual((post["props"]["status"], post["props"]["final_lines"]), ("done", ["half way"]))


class SlashCommand(ServerTestCase):
    """"/pulseboard", the answer every client shows, the mobile apps included."""

    def execute(self, who, channel_id, command):
        a = who.request("POST", "/api/v4/commands/execute",
                        {"channel_id": channel_id, "team_id": team["id"], "command": command})
        self.assertEqual(a.status, 200, a)
        return a.json()

    def test_lists_this_channels_sessions_only(self):
        other = server.admin.api("POST", "/channels", {"team_id": team["id"], "name": "other-" + secrets.token_hex(3),
                                                      "display_name": "Other", "type": "O"})
        server.join(people, team, other)
        here, ended, there = self.key("here"), self.key("ended"), self.key("there")
        self.assertEqual(self.agent.create(here, channel["id"], agent_id="@channel").status, 201)
        self.assertAnswer(self.agent.update(here, {"status": "active", "lines": ["**step** two"], "elapsed_ms": 4200}),
                          200, {"status": "ok"})
        self.assertEqual(self.agent.create(ended, channel["id"]).status, 201)
        self.assertAnswer(self.agent.req("DELETE", "/sessions/" + ended, {"status": "failed", "lines": ["2 tests failed"]}),
                          200, {"status": "failed"})
        self.assertEqual(self.agent.create(there, other["id"]).status, 201)
        try:
            for command in ("/pulseboard", "/pulseboard list"):
                got = self.execute(people, channel["id"], command)
                self.assertEqual(got.get("response_type"), "ephemeral", got)
                text = got["text"]
                self.assertTrue(text.startswith("Pulse Board in this channel: "), text)
                self.assertIn(f"active · {here} · @\u200bchannel · ", text)
                self.assertIn(" · \\*\\*step\\*\\* two", text)
                self.assertIn(f"failed · {ended} · agent-7 · ", text)
                self.assertNotIn(there, text)
            self.assertIn(there, self.execute(people, other["id"], "/pulseboard")["text"])
            helped = self.execute(people, channel["id"], "/pulseboard help")["text"]
            self.assertIn("X-Pulseboard-Secret", helped)
            self.assertNotIn(self.secret, helped)
            # Registered with autocomplete, as the apps offer it.
            listed = people.api("GET", f"/teams/{team['id']}/commands/autocomplete")
            mine = [c for c in listed if c.get("trigger") == "pulseboard"]
            self.assertEqual(len(mine), 1, listed)
            self.assertEqual(mine[0].get("auto_complete_hint"), "[list|help]")
        finally:
            for key in (here, there):
                self.agent.finish(key)


class AgentTokens(ServerTestCase):
    """Tokens an admin makes through the admin routes, each with its channels, used by agents."""

    def token(self, who, body):
        a = who.request("POST", API + "/admin/tokens", body)
        self.assertEqual(a.status, 201, a)
        return a.json()

    def test_admin_makes_a_token_an_agent_uses_it_and_others_are_refused(self):
        admin = server.admin
        made = self.token(admin, {"name": "ci-bot", "channel_ids": [channel["id"]]})
        self.assertRegex(made["token"], r"^pbt_[A-Za-z0-9_-]{43}$")
        agent = Agent(server.port, made["token"], form="header")
        key = self.key("token")
        self.assertAnswer(agent.create(key, channel["id"]), 201)
        self.event(key, "active")
        self.assertAnswer(agent.update(key, {"status": "active", "lines": ["built"]}), 200, {"status": "ok"})
        self.assertEqual(agent.record(key).json()["lines"], ["built"])

        # Not a system admin: 403 on every admin route; no login at all: 401; a token is no login.
        for method, path in (("GET", "/admin/tokens"), ("POST", "/admin/tokens"),
                             ("DELETE", "/admin/tokens/" + made["id"]), ("GET", "/admin/sessions")):
            with self.subTest(method=method, path=path):
                self.assertAnswer(people.request(method, API + path, {"name": "x", "member_channels": True}),
                                  403, {"error": "system admin only"})
                self.assertAnswer(mmserver.Client(server.port).request(method, API + path), 401, UNAUTHORIZED, PLAIN)
                self.assertAnswer(agent.req(method, path), 401, UNAUTHORIZED, PLAIN)

        listed = admin.request("GET", API + "/admin/tokens").json()
        mine = [t for t in listed if t["id"] == made["id"]]
        self.assertEqual(len(mine), 1, listed)
        self.assertNotIn("token", mine[0])
        self.assertGreater(mine[0]["last_used_at"], 0)
        active = admin.request("GET", API + "/admin/sessions")
        self.assertIn(key, [s["session_key"] for s in active.json()])

        # A direct message is refused by default, before any post; so is a channel not listed.
        dm = admin.api("POST", "/channels/direct", [admin.user["id"], people.user["id"]])
        wide = self.token(admin, {"name": "dm-listed", "channel_ids": [channel["id"], dm["id"]]})
        before = admin.api("GET", f"/channels/{dm['id']}/posts")["order"]
        refused = Agent(server.port, wide["token"], form="header").create(self.key("dm"), dm["id"])
        self.assertAnswer(refused, 403, {"error": "this credential may not use this channel"})
        self.assertEqual(admin.api("GET", f"/channels/{dm['id']}/posts")["order"], before)

        # "Any channel the bot is a member of": the server's membership decides.
        other = admin.api("POST", "/channels", {"team_id": team["id"], "name": "tok-" + secrets.token_hex(3),
                                               "display_name": "Tokens", "type": "P"})
        anywhere = Agent(server.port, self.token(admin, {"name": "member", "member_channels": True})["token"], "header")
        self.assertAnswer(anywhere.create(self.key("member"), other["id"]), 403)
        admin.api("POST", f"/teams/{team['id']}/members", {"team_id": team["id"], "user_id": bot["id"]})
        admin.api("POST", f"/channels/{other['id']}/members", {"user_id": bot["id"]})
        there = self.key("member")
        self.assertAnswer(anywhere.create(there, other["id"]), 201)
        self.assertAnswer(agent.finish(there), 403)  # opened through another channel's rights
        self.assertAnswer(anywhere.finish(there), 200)

        # Revoked: refused from the next request on.
        self.assertAnswer(admin.request("DELETE", API + "/admin/tokens/" + made["id"]), 200, {"status": "revoked"})
        self.assertAnswer(agent.update(key, {"status": "active"}), 401, UNAUTHORIZED, PLAIN)
        self.assertAnswer(admin.request("DELETE", API + "/admin/tokens/" + made["id"]), 404, {"error": "token not found"})
        self.agent.finish(key)

    def test_secret_channels_setting(self):
        other = server.admin.api("POST", "/channels", {"team_id": team["id"], "name": "sec-" + secrets.token_hex(3),
                                                      "display_name": "Secret", "type": "O"})
        self.use_secret(self.secret, secretchannels=channel["id"])
        try:
            self.assertAnswer(self.agent.create(self.key("sec"), other["id"]), 403)
            key = self.key("sec")
            self.assertAnswer(self.agent.create(key, channel["id"]), 201)
            self.agent.finish(key)
        finally:
            self.use_secret(self.secret)
        key = self.key("sec")
        self.assertAnswer(self.agent.create(key, other["id"]), 201)
        self.agent.finish(key)


def load_tests(loader, tests, pattern):
    # Lifecycle disables the plugin and restarts the server: it goes last.
    suite = unittest.TestSuite()
    for case in (Endpoints, PostText, BadInput, SecretHeader, SlashCommand, AgentTokens, Lifecycle):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    archive, why = mmserver.find_package()
    if not archive:
        print(f"mattermost.server: skipped: {why}")
        sys.exit(mmserver.SKIP)
    if not os.environ.get("PULSEBOARD_BUNDLE"):
        print("mattermost.server: PULSEBOARD_BUNDLE is not set")
        sys.exit(1)
    t0 = time.monotonic()
    result = unittest.main(exit=False, verbosity=2).result
    print(f"mattermost.server: {time.monotonic() - t0:.0f}s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
