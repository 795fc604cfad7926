"""The `pulseboard` client against a real Mattermost server with the built bundle: a wrapped
command reported end to end, as the channel's people see it (the post and its card's state, the
live events), including a key that needs escaping and a thread root."""

import json
import os
import secrets
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "mattermost", "server"))
import mmserver  # noqa: E402

PLUGIN_ID = "com.ferncove.pulseboard"
EVENT = f"custom_{PLUGIN_ID}_update"

server = None


def setUpModule():
    global server, channel, people, secret
    archive, why = mmserver.find_package()
    if not archive:
        raise unittest.SkipTest(why)
    server = mmserver.Server(archive).start()
    team, channel = server.make_team_and_channel()
    people = server.make_user("alice")
    server.join(people, team, channel)
    assert server.install_plugin(os.environ["PULSEBOARD_BUNDLE"]) == PLUGIN_ID
    server.enable_plugin(PLUGIN_ID)
    secret = "client-" + secrets.token_hex(16)
    server.set_plugin_settings(PLUGIN_ID, {"sharedsecret": secret, "maxactivesessions": 20})


def tearDownModule():
    if server is not None:
        left = server.close()
        if left:
            raise AssertionError(f"processes left behind after the stops (killed): {left}")


class ClientOnMattermostTest(unittest.TestCase):
    def setUp(self):
        self.client = os.environ["PB_CLIENT"]
        self.events = mmserver.EventClient(server.port, people.token)
        self.addCleanup(self.events.close)

    def pulseboard(self, *args, **env):
        e = {k: v for k, v in os.environ.items() if not k.startswith("PULSEBOARD_")}
        e.update(PULSEBOARD_URL=server.url, PULSEBOARD_SECRET=secret,
                 PULSEBOARD_CHANNEL=channel["id"], PULSEBOARD_AGENT="ci-bot")
        e.update(env)
        return subprocess.run([self.client, *args], env=e, capture_output=True, timeout=120)

    def wait_healthy(self):
        deadline = time.monotonic() + 60
        while self.pulseboard("health").returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the plugin did not take the secret")
            time.sleep(0.2)

    def test_a_wrapped_command_end_to_end(self):
        self.wait_healthy()
        script = ("import sys, time\nfor i in range(1, 201):\n    print('step', i, flush=True)\n"
                  "    time.sleep(0.005)\nprint('3 tests failed', file=sys.stderr)\nsys.exit(2)\n")
        for key in ["ci/job-1", "v1..2 ü", "100%"]:
            with self.subTest(key):
                r = self.pulseboard("run", "--key", key, "--link", "Job=https://ci.example.com/1",
                                    "--", sys.executable, "-c", script)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout.decode().splitlines()[-1], "step 200")
                self.assertEqual(r.stderr.decode(), "3 tests failed\n")

                # The last live event, which the card draws from.
                last = self.events.wait(lambda e: e.get("event") == EVENT
                                        and e["data"].get("session_key") == key
                                        and e["data"].get("status") != "active")
                data = last["data"]
                self.assertEqual(data["status"], "failed")
                self.assertEqual(data["lines"][-2:], ["3 tests failed", "exited with code 2"])
                self.assertEqual(len(data["lines"]), 30)
                self.assertEqual(data["agent_id"], "ci-bot")
                # The post, as a reload draws the card: final state and summary.
                post = server.admin.api("GET", f"/posts/{data['post_id']}")
                self.assertEqual(post["type"], "custom_pulseboard")
                self.assertEqual(post["channel_id"], channel["id"])
                props = post["props"]
                self.assertEqual((props["session_key"], props["status"], props["finished"]), (key, "failed", True))
                self.assertEqual(props["final_lines"], data["lines"])
                self.assertEqual(props["links"], [{"label": "Job", "url": "https://ci.example.com/1"}])
                self.assertGreater(props["start_time_ms"], 0)
                self.assertIn("failed", post["message"])
                self.assertNotIn(secret, json.dumps(post))

        # The step-by-step commands on the same server, threaded under a root post.
        root = server.admin.api("POST", "/posts", {"channel_id": channel["id"], "message": "release 1.2"})
        r = self.pulseboard("open", "--key", "threaded", PULSEBOARD_ROOT_ID=root["id"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.pulseboard("update", "threaded", "--line", "halfway", "--tokens", "9").returncode, 0)
        r = self.pulseboard("list")
        self.assertIn("threaded", r.stdout.decode())
        self.assertEqual(self.pulseboard("finish", "threaded").stdout, b"done\n")
        last = self.events.wait(lambda e: e.get("event") == EVENT and e["data"].get("session_key") == "threaded"
                                and e["data"].get("status") == "done")
        post = server.admin.api("GET", f"/posts/{last['data']['post_id']}")
        self.assertEqual(post["root_id"], root["id"])
        self.assertEqual((post["props"]["final_lines"], post["props"]["token_count"]), (["halfway"], 9))
        self.assertEqual(self.pulseboard("get", "threaded").returncode, 4)
        self.assertNotIn(secret, "\n".join(server.log_lines()))


if __name__ == "__main__":
    archive, why = mmserver.find_package()
    if not archive:
        print(f"client.mattermost: skipped: {why}")
        sys.exit(mmserver.SKIP)
    if not os.environ.get("PULSEBOARD_BUNDLE") or not os.path.exists(os.environ["PULSEBOARD_BUNDLE"]):
        print("client.mattermost: PULSEBOARD_BUNDLE is not set or not built (target mattermost-bundle)")
        sys.exit(1)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
