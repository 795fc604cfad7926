"""The README's examples of a whole session, run against the real stand-alone host."""

import json
import os
import re
import subprocess
import unittest
import urllib.request

from pbhost import HostCase

README = os.environ.get("PB_README", os.path.join(os.path.dirname(__file__), "../../README.md"))


def blocks(lang):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Reporting from an agent", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```" + lang + r"\n(.*?)```", section, re.S)


class ReadmeExamplesTest(HostCase):
    def rest(self, path):
        req = urllib.request.Request(self.host.url + path,
                                     headers={"Authorization": "Bearer " + self.host.secret})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def run_example(self, argv, channel):
        env = dict(os.environ, PULSEBOARD_URL=self.host.url, PULSEBOARD_SECRET=self.host.secret,
                   PULSEBOARD_CHANNEL=channel)
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120,
                           cwd=self.host.dir)
        self.assertEqual(r.returncode, 0, f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}\n{self.host.log()}")
        return r.stdout

    def finished_post(self, channel):
        listed = self.rest("/plugins/com.ferncove.pulseboard/api/v1/sessions") or []
        self.assertEqual([s for s in listed if s["channel_id"] == channel], [], "still listed")
        posts = self.rest(f"/api/v4/channels/{channel}/posts")
        mine = [posts["posts"][i] for i in posts["order"]]
        self.assertEqual(len(mine), 1, mine)
        return mine[0]["props"]

    def test_secret_line_reads_the_settings_file(self):
        line = next(b for b in blocks("sh") if "PULSEBOARD_SECRET=" in b)
        # The line reads pulseboard-data/settings.json from where it is run.
        os.makedirs(os.path.join(self.host.dir, "pulseboard-data"), exist_ok=True)
        with open(os.path.join(self.host.dir, "pulseboard-data", "settings.json"), "w") as f:
            json.dump({"SharedSecret": "from-the-file"}, f)
        out = self.run_example(["sh", "-c", line + 'printf %s "$PULSEBOARD_SECRET"'], "unused")
        self.assertEqual(out, "from-the-file")

    def test_curl_session(self):
        script = next(b for b in blocks("sh") if "curl" in b)
        out = self.run_example(["sh", "-eu", "-c", script], "curl-channel")
        self.assertIn('"status":"done"', out)
        props = self.finished_post("curl-channel")
        self.assertEqual(props["status"], "done")
        self.assertEqual(props["agent_id"], "ci-bot")
        self.assertEqual(props["final_lines"], ["checked out main", "built 42 targets", "212 tests passed"])
        self.assertEqual((props["elapsed_ms"], props["token_count"]), (131000, 1830))

    def test_python_session(self):
        (script,) = blocks("python")
        out = self.run_example(["python3", "-c", script], "py-channel")
        self.assertIn("'status': 'done'", out)
        props = self.finished_post("py-channel")
        self.assertEqual(props["status"], "done")
        self.assertEqual(props["agent_id"], "py-agent")
        self.assertEqual(props["final_lines"], ["read the issue", "wrote a patch", "tests pass"])
        self.assertEqual(props["token_count"], 1600)


if __name__ == "__main__":
    unittest.main()
