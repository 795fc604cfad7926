"""Two real Mattermost servers on one database and file store, each running the built bundle, as
the nodes of a cluster: a node that stops or starts while the other serves changes nothing the
people and agents of the other node see."""

import collections
import concurrent.futures
import os
import secrets
import sys
import threading
import time
import unittest

import mmserver
from test_server import PLUGIN_ID, Agent, eventually

a = b = None


def setUpModule():
    global a, b, secret
    archive, why = mmserver.find_package()
    if not archive:
        raise unittest.SkipTest(why)
    a = mmserver.Server(archive).start()
    pid = a.install_plugin(os.environ["PULSEBOARD_BUNDLE"])
    assert pid == PLUGIN_ID, pid
    a.enable_plugin(PLUGIN_ID)
    secret = "cluster-" + secrets.token_hex(16)
    a.set_plugin_settings(PLUGIN_ID, {"sharedsecret": secret, "maxactivesessions": 5000})
    eventually(lambda: Agent(a.port, secret).req("GET", "/health").status == 200, what="the secret on A")
    b = a.second_node().start()
    b.wait_plugin(PLUGIN_ID, running=True)
    eventually(lambda: Agent(b.port, secret).req("GET", "/health").status == 200, what="the plugin on B")


def tearDownModule():
    left = []
    for node in (b, a):
        if node is not None:
            left += node.close()
    if left:
        raise AssertionError(f"processes left behind after the stops (killed): {left}")


class Cluster(unittest.TestCase):
    def setUp(self):
        self.on_a, self.on_b = Agent(a.port, secret), Agent(b.port, secret)
        self.channel = a.make_team_and_channel(team="t" + secrets.token_hex(4), channel="c" + secrets.token_hex(4))[1]

    def open(self, agent, key):
        got = agent.create(key, self.channel["id"])
        self.assertEqual(got.status, 201, got)

    def active_keys(self, agent):
        return sorted(s["session_key"] for s in agent.listing())

    def test_a_token_revoked_on_one_node_is_refused_by_both_at_once(self):
        api = f"/plugins/{PLUGIN_ID}/api/v1"
        made = a.admin.request("POST", api + "/admin/tokens", {"name": "roaming", "channel_ids": [self.channel["id"]]})
        self.assertEqual(made.status, 201, made)
        token = made.json()["token"]
        on_a, on_b = Agent(a.port, token, "header"), Agent(b.port, token, "header")
        key = "tok-" + secrets.token_hex(3)
        self.open(on_a, key)
        self.assertEqual(on_b.update(key, {"status": "active", "lines": ["from B"]}).status, 200)
        gone = b.admin.request("DELETE", api + "/admin/tokens/" + made.json()["id"])
        self.assertEqual(gone.status, 200, gone)
        for agent in (on_a, on_b):
            self.assertEqual(agent.req("GET", "/health").status, 401)
        self.assertEqual(self.on_a.finish(key).status, 200)

    def test_a_node_restart_leaves_the_other_nodes_sessions_alone(self):
        keys = [f"roll-{i}-{secrets.token_hex(3)}" for i in range(5)]
        for k in keys:
            self.open(self.on_a, k)
        b.stop_server()
        for k in keys:
            rec = self.on_a.record(k)
            self.assertEqual(rec.status, 200, rec)
            self.assertEqual(rec.json()["status"], "active", f"{k} after B's stop")
        b.start_server()
        b.wait_plugin(PLUGIN_ID, running=True)
        for agent in (self.on_a, self.on_b):
            listed = eventually(lambda: self.active_keys(agent) if agent.req("GET", "/health").status == 200 else None,
                                what="the listing")
            self.assertTrue(set(keys) <= set(listed), listed)
        for k in keys:
            self.assertEqual(self.on_b.finish(k).status, 200)

    def test_a_node_starting_during_finishes_and_creates_keeps_the_index_exact(self):
        tag = secrets.token_hex(3)
        kept = [f"z0-{tag}-{i:03d}" for i in range(40)]
        open_keys = collections.deque(f"a0-{tag}-{i:04d}" for i in range(300))
        for k in list(open_keys) + kept:
            self.open(self.on_a, k)
        b.stop_server()
        lock, up = threading.Lock(), threading.Event()

        # Until B's plugin is up and a little after, A finishes the oldest sessions on eight
        # connections and opens new ones on two: every one sorts before the sessions kept, so
        # the pages of B's walk keep moving under it.
        def finishes():
            agent = Agent(a.port, secret)
            while not up.is_set():
                with lock:
                    k = open_keys.popleft() if len(open_keys) > 50 else None
                if k is None:
                    time.sleep(0.01)
                    continue
                got = agent.finish(k)
                self.assertEqual(got.status, 200, got)
                # Paced, so the finishes last through B's start however long it takes.
                time.sleep(0.2)

        def creates(w):
            agent = Agent(a.port, secret)
            i = 0
            while not up.is_set():
                k = f"a1-{tag}-{w}-{i:05d}"
                self.open(agent, k)
                with lock:
                    open_keys.append(k)
                i += 1
                time.sleep(0.1)

        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            work = [pool.submit(finishes) for _ in range(8)] + [pool.submit(creates, w) for w in range(2)]
            b.start_server()
            b.wait_plugin(PLUGIN_ID, running=True)
            time.sleep(1)
            up.set()
            for f in work:
                f.result()
        want = sorted(kept + list(open_keys))
        for agent in (self.on_a, self.on_b):
            mine = [k for k in self.active_keys(agent) if tag in k]
            self.assertEqual(mine, want)
            health = agent.req("GET", "/health").json()
            self.assertEqual(health["active_sessions"], len(self.active_keys(agent)))
        for k in want:
            self.assertEqual(self.on_a.finish(k).status, 200)


if __name__ == "__main__":
    archive, why = mmserver.find_package()
    if not archive:
        print(f"mattermost.cluster: skipped: {why}")
        sys.exit(mmserver.SKIP)
    if not os.environ.get("PULSEBOARD_BUNDLE"):
        print("mattermost.cluster: PULSEBOARD_BUNDLE is not set")
        sys.exit(1)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
