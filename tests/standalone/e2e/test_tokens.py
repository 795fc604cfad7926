"""Agent tokens on the stand-alone host: made, listed and revoked from its command line on the
data folder's store, then used over HTTP with the same channel rights as on Mattermost."""

import json
import os
import subprocess
import tempfile
import unittest

from harness import PREFIX, Host, HostTestCase
from test_plugin import stored_kv

SECRET = "tokens-e2e-secret"


class TokenCommandTest(HostTestCase):
    binary_env = "PB_BINARY"

    def token(self, *args, data=None):
        """Runs `token ARGS`; (exit code, parsed stdout or None, stderr)."""
        p = subprocess.run([self.binary(), "token", *args, "--data", data or self.data],
                           capture_output=True, text=True, timeout=60)
        try:
            out = json.loads(p.stdout) if p.stdout.strip() else None
        except json.JSONDecodeError:
            out = p.stdout
        return p.returncode, out, p.stderr

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="pb-tokens-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.data]))

    def start(self, settings=None):
        return self.start_host(data_dir=self.data,
                               settings=settings or {"SharedSecret": SECRET, "MaxActiveSessions": 20})

    def test_make_list_revoke_and_the_rights_they_give(self):
        rc, made, err = self.token("create", "--name", "ci-bot", "--channels", "town-square,builds")
        self.assertEqual(rc, 0, err)
        self.assertIn("copy the token now", err.lower())
        tok = made["token"]
        self.assertRegex(tok, r"^pbt_[A-Za-z0-9_-]{43}$")
        self.assertEqual(made["channel_ids"], ["town-square", "builds"])
        self.assertFalse(made["member_channels"])
        self.assertFalse(made["allow_direct"])
        rc, member, err = self.token("create", "--name", "anywhere", "--member")
        self.assertEqual(rc, 0, err)

        rc, listed, err = self.token("list")
        self.assertEqual(rc, 0, err)
        self.assertEqual([t["name"] for t in listed], ["ci-bot", "anywhere"])
        self.assertTrue(all("token" not in t and "hash" not in t for t in listed), listed)
        # The store holds hashes only.
        for key, value in stored_kv(self.data).items():
            self.assertNotIn(tok[4:], key + value)
            self.assertNotIn(member["token"][4:], key + value)

        # While the host runs, the commands go through it with the key it left in the folder,
        # which only the folder's owner can read; another key is nobody's.
        h = self.start()
        admin_file = os.path.join(self.data, "admin.json")
        self.assertEqual(os.stat(admin_file).st_mode & 0o777, 0o600)
        rc, late, err = self.token("create", "--name", "late", "--channels", "builds")
        self.assertEqual(rc, 0, err)
        self.assertIn("copy the token now", err.lower())
        key = json.load(open(admin_file))["key"]
        for header in ({"X-Pulseboard-Admin-Key": key[:-1] + ("0" if key[-1] != "0" else "1")},
                       {"X-Pulseboard-Admin-Key": ""}):
            status, _, _ = h.request("GET", PREFIX + "/api/v1/admin/tokens", headers=header)
            self.assertEqual(status, 401)
        status, _, _ = h.request("GET", PREFIX + "/api/v1/health", headers={"X-Pulseboard-Secret": late["token"]})
        self.assertEqual(status, 200)
        rc, out, err = self.token("revoke", late["id"])
        self.assertEqual((rc, out), (0, {"status": "revoked"}), err)
        status, _, _ = h.request("GET", PREFIX + "/api/v1/health", headers={"X-Pulseboard-Secret": late["token"]})
        self.assertEqual(status, 401)  # refused by the running host at once

        def call(method, path, body=None, credential=tok):
            return h.request(method, PREFIX + path, body, headers={"X-Pulseboard-Secret": credential})

        status, _, body = call("POST", "/api/v1/sessions", {"session_key": "t-1", "channel_id": "builds"})
        self.assertEqual(status, 201, body)
        status, _, body = call("POST", "/api/v1/sessions", {"session_key": "t-2", "channel_id": "elsewhere"})
        self.assertEqual(status, 403, body)
        self.assertEqual(json.loads(body), {"error": "this credential may not use this channel"})
        # Here every channel is open and the bot is in it, so the bot's channels are all of them.
        status, _, body = call("POST", "/api/v1/sessions", {"session_key": "t-3", "channel_id": "elsewhere"},
                               credential=member["token"])
        self.assertEqual(status, 201, body)
        # A session of a channel the token may not use is out of its reach.
        for method, body in (("PUT", {"status": "active"}), ("GET", None), ("DELETE", None)):
            status, _, answer = call(method, "/api/v1/sessions/t-3", body)
            self.assertEqual(status, 403, (method, answer))
        status, _, body = call("GET", "/api/v1/sessions")
        self.assertEqual([s["session_key"] for s in json.loads(body)], ["t-1"])
        # The bearer form works too; the admin's routes are no credential's.
        status, _, _ = h.request("GET", PREFIX + "/api/v1/health", secret=tok)
        self.assertEqual(status, 200)
        status, _, _ = call("GET", "/api/v1/admin/tokens")
        self.assertEqual(status, 401)
        status, _, _ = h.request("GET", PREFIX + "/api/v1/admin/tokens",
                                 headers={"Mattermost-User-Id": "standalone-admin"})
        self.assertEqual(status, 401)  # the host drops a client's own user header
        h.stop()
        self.assertFalse(os.path.exists(admin_file))

        rc, listed, err = self.token("list")
        self.assertGreater(listed[0]["last_used_at"], 0)
        rc, out, err = self.token("revoke", made["id"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, {"status": "revoked"})
        rc, _, err = self.token("revoke", made["id"])
        self.assertEqual(rc, 1)
        self.assertIn("token not found", err)
        rc, listed, err = self.token("list")
        self.assertEqual([t["name"] for t in listed], ["anywhere"])

        h.start()
        status, _, _ = call("GET", "/api/v1/health")
        self.assertEqual(status, 401)
        status, _, _ = call("GET", "/api/v1/health", credential=member["token"])
        self.assertEqual(status, 200)

    def test_bad_command_lines_change_nothing(self):
        cases = [
            (("create",), 2, "needs --name"),
            (("create", "--name", "x"), 1, "channel_ids or member_channels required"),
            (("create", "--name", "x", "--channels", "a", "--member"), 1, "exclude each other"),
            (("create", "--name", ""), 1, "name required"),
            (("revoke",), 2, "needs the token's id"),
            (("rotate",), 2, "unknown command"),
            (("list", "--bogus"), 2, "unknown argument"),
        ]
        for args, want_rc, text in cases:
            with self.subTest(args=args):
                rc, _, err = self.token(*args)
                self.assertEqual(rc, want_rc, err)
                self.assertIn(text, err)
        rc, listed, err = self.token("list")
        self.assertEqual((rc, listed), (0, []), err)
        rc, _, err = self.token("list", data=os.path.join(self.data, "missing"))
        self.assertEqual(rc, 1)
        self.assertIn("no data folder", err)

    def test_secret_channels_from_the_settings_file(self):
        h = self.start({"SharedSecret": SECRET, "SecretChannels": "town-square"})
        for channel, want in (("town-square", 201), ("builds", 403)):
            with self.subTest(channel=channel):
                status, _, body = h.request("POST", PREFIX + "/api/v1/sessions",
                                            {"session_key": "s-" + channel, "channel_id": channel},
                                            secret=SECRET)
                self.assertEqual(status, want, body)
        # A reload puts every channel back.
        h.write_settings({"SharedSecret": SECRET, "SecretChannels": "all"})
        seen = h.log_count()
        h.send_signal(1)  # SIGHUP
        h.wait_log(r"Settings reloaded", after=seen)
        status, _, body = h.request("POST", PREFIX + "/api/v1/sessions",
                                    {"session_key": "s-b", "channel_id": "builds"}, secret=SECRET)
        self.assertEqual(status, 201, body)


if __name__ == "__main__":
    unittest.main()
