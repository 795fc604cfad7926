#!/usr/bin/env python3
"""Load through a real Mattermost server (the package found as the real-server test finds it):
requests/s and p50/p99 at 20 clients of the plugin's create/update x3/finish mix, its health, a
refused request, the server's own ping, and a minimal Go plugin on the same SDK that answers at
once (the transport's floor), all in one run.

    bench/mattermost/realserver.py [BUILD_DIR (default build)] [SECONDS per load (default 5)] [ROUNDS (default 3)]

Last, health again with PB_HISTORY (default 200) sessions stored as "interrupted" by a disable.

For the mix it also counts the writes of the posts table (a trigger in the throwaway database) a
session: the create's and the finish's included, and the old version that each edit stores.

The loads take turns, round after round, so other work on the machine falls on all of them alike;
each line reports the round with the median rate. PostgreSQL runs without fsync, as in the tests.
"""

import io
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "mattermost", "server"))
import mmserver  # noqa: E402

PLUGIN_ID = "com.ferncove.pulseboard"
FLOOR_ID = "com.ferncove.floor"
CLIENTS = 20
FLOOR_REFUSING = "minimal Go plugin refusing the same way (401)"


def build_go_plugin(work, source, plugin_id, name):
    """A Go plugin of bench/mattermost/SOURCE as a bundle, built in a module that takes the
    bundle's own SDK pin and sums; main.pluginID is set to the bundle's id."""
    src = os.path.join(work, source)
    os.makedirs(src)
    shutil.copy(os.path.join(ROOT, "bench", "mattermost", source, "main.go"), src)
    tags = []
    if os.environ.get("PULSEBOARD_PPROF_DIR"):
        # The binding's profile switch, so both sides of a comparison write the same profiles.
        shutil.copy(os.path.join(ROOT, "host", "mattermost", "go", "profile.go"), src)
        tags = ["-tags", "pbpprof"]
    gomod = open(os.path.join(ROOT, "host", "mattermost", "go", "go.mod")).read()
    gomod = re.sub(r"^module .*$", f"module pulseboard/bench/mattermost/{source}", gomod, count=1, flags=re.M)
    open(os.path.join(src, "go.mod"), "w").write(gomod)
    shutil.copy(os.path.join(ROOT, "host", "mattermost", "go", "go.sum"), src)
    exe = os.path.join(src, "plugin-linux-amd64")
    subprocess.run([os.path.join(ROOT, "host", "mattermost", "go.sh"), "build", "-trimpath", *tags,
                    "-ldflags", f"-X main.pluginID={plugin_id}", "-o", exe, "."],
                   cwd=src, check=True, env=dict(os.environ, CGO_ENABLED="0"))
    manifest = {"id": plugin_id, "name": name, "version": "0.0.1",
                "server": {"executables": {"linux-amd64": "server/dist/plugin-linux-amd64"}}}
    bundle = os.path.join(work, f"{plugin_id}.tar.gz")
    with tarfile.open(bundle, "w:gz") as tar:
        data = json.dumps(manifest).encode()
        info = tarfile.TarInfo(f"{plugin_id}/plugin.json")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        tar.add(exe, f"{plugin_id}/server/dist/plugin-linux-amd64")
    return bundle


def build_floor(work):
    """The floor plugin: answers every request at once."""
    return build_go_plugin(work, "floor", FLOOR_ID, "Transport floor")


def wrk(port, seconds, clients=CLIENTS, **env):
    # A request slower than wrk's default 2 s would be dropped from the latencies and the count.
    out = subprocess.run(["wrk", f"-t{clients}", f"-c{clients}", f"-d{seconds}s", "--timeout", "30s", "--latency",
                          "-s", os.path.join(ROOT, "bench", "mattermost", "realserver.lua"),
                          f"http://127.0.0.1:{port}"],
                         env=dict(os.environ, **env), check=True, capture_output=True, text=True).stdout
    got = dict(line.split(" ", 1) for line in out.splitlines() if re.match(r"^[a-z0-9_]+ \S+$", line))
    return {"rps": int(got["requests"]) / float(got["seconds"]), "requests": int(got["requests"]),
            "p50": int(got["p50_us"]) / 1000,
            "p99": int(got["p99_us"]) / 1000, "errors": int(got["errors"]), "non2xx": int(got["non2xx"])}


# A row per write of the posts table: inserts only, so the count adds no lock that the server's
# own writes would queue on. On Mattermost an edit also inserts the post's old version.
POST_WRITES = """
CREATE TABLE pb_post_writes (op text NOT NULL);
CREATE FUNCTION pb_count_post_write() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS
  $$ BEGIN INSERT INTO pb_post_writes VALUES (TG_OP); RETURN NULL; END $$;
CREATE TRIGGER pb_post_writes AFTER INSERT OR UPDATE ON posts FOR EACH ROW EXECUTE FUNCTION pb_count_post_write();
"""


def post_writes(server):
    return int(server.sql("SELECT count(*) FROM pb_post_writes"))


def sessions_made(server):
    """Session posts, without the old versions that edits leave behind."""
    return int(server.sql("SELECT count(*) FROM posts WHERE type = 'custom_pulseboard' AND originalid = ''"))


def finish_open(client, api, secret):
    """A mix stopped mid-walk leaves sessions open; health lists them all, so none stays."""
    auth = {"Authorization": "Bearer " + secret}
    for record in client.request("GET", api + "/sessions", headers=auth).json() or []:
        client.request("DELETE", api + "/sessions/" + urllib.parse.quote(record["session_key"], safe=""),
                       headers=auth)


def inputs(build, prefix, tool):
    """The bundles in `build`/dist whose names start with `prefix`, and the server package; exits
    saying what is missing, as `tool`."""
    bundles = sorted(f for f in os.listdir(os.path.join(build, "dist")) if f.startswith(prefix))
    if not bundles:
        sys.exit(f"no bundle in {build}/dist: build the mattermost-bundle target first")
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: run scripts/install-deps.sh")
    archive, why = mmserver.find_package()
    if not archive:
        sys.exit(f"{tool}: {why}")
    return bundles, archive


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    bundles, archive = inputs(build, PLUGIN_ID, "realserver")

    # Other work on the machine moves every figure; the ratios to the floor move less.
    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="pb-bench-")
    server = mmserver.Server(archive, console_level="INFO", log=lambda m: print(m, file=sys.stderr))
    try:
        floor = build_floor(work)
        server.start()
        team, channel = server.make_team_and_channel()
        for bundle in (os.path.join(build, "dist", bundles[-1]), floor):
            server.enable_plugin(server.install_plugin(bundle))
        server.sql(POST_WRITES)
        writes = {}
        secret = "bench-" + secrets.token_hex(16)
        server.set_plugin_settings(PLUGIN_ID, {"sharedsecret": secret, "maxactivesessions": 1000})
        api = f"/plugins/{PLUGIN_ID}/api/v1"
        bearer = f"Authorization: Bearer {secret}"
        header = f"X-Pulseboard-Secret: {secret}"
        probe = mmserver.Client(server.port)
        header_form = probe.request("GET", api + "/health", headers={"X-Pulseboard-Secret": secret}).status == 200

        runs = [("GET /api/v4/system/ping (the server alone)", dict(PB_PATH="/api/v4/system/ping")),
                ("minimal Go plugin (the transport's floor)", dict(PB_PATH=f"/plugins/{FLOOR_ID}/x")),
                ("health, Authorization: Bearer", dict(PB_PATH=api + "/health", PB_HEADER=bearer))]
        if header_form:
            runs.append(("health, X-Pulseboard-Secret", dict(PB_PATH=api + "/health", PB_HEADER=header)))
        runs.append(("refused (401), wrong bearer secret",
                     dict(PB_PATH=api + "/health", PB_HEADER="Authorization: Bearer wrong-" + secret)))
        runs.append((FLOOR_REFUSING, dict(PB_PATH=f"/plugins/{FLOOR_ID}/refuse")))
        runs.append(("mix create/update x3/finish, Bearer",
                     dict(PB_MODE="mix", PB_CHANNEL=channel["id"], PB_HEADER=bearer)))
        if header_form:
            runs.append(("mix create/update x3/finish, X-Pulseboard-Secret",
                         dict(PB_MODE="mix", PB_CHANNEL=channel["id"], PB_HEADER=header)))

        measured = {label: [] for label, _ in runs}
        for n in range(rounds):
            for label, env in runs:
                mix = env.get("PB_MODE") == "mix"
                if mix:
                    before = (post_writes(server), sessions_made(server))
                measured[label].append(wrk(server.port, seconds, **env))
                if mix:
                    finish_open(probe, api, secret)
                    w, n = writes.get(label, (0, 0))
                    writes[label] = (w + post_writes(server) - before[0], n + sessions_made(server) - before[1])
            print(f"  round {n + 1} of {rounds} measured", file=sys.stderr)
        # Stored history: sessions cut off by a disable stay stored as "interrupted"; health must
        # not slow down for them.
        history = int(os.environ.get("PB_HISTORY", "200"))
        label = f"health, Bearer, {history} interrupted records stored"
        auth = {"Authorization": "Bearer " + secret}
        for i in range(history):
            body = json.dumps({"session_key": f"old-{i}", "channel_id": channel["id"]})
            probe.request("POST", api + "/sessions", body=body.encode(), headers=auth)
        server.disable_plugin(PLUGIN_ID)
        server.enable_plugin(PLUGIN_ID)
        measured[label] = [wrk(server.port, seconds, PB_PATH=api + "/health", PB_HEADER=bearer)
                           for _ in range(rounds)]
        results = [(label, sorted(got, key=lambda r: r["rps"])[len(got) // 2]) for label, got in measured.items()]
        left = server.close()
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    floor_rps = results[1][1]["rps"]
    print(f"Mattermost {os.path.basename(archive)}, {CLIENTS} clients (wrk), {rounds} rounds of {seconds}s each, "
          f"{os.cpu_count()} CPUs seen, load average {load[0]:.1f} before the run")
    print(f"{'load':52} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'vs floor':>9}  errors")
    for label, r in results:
        bad = f"{r['errors']} socket, {r['non2xx']} status>=400"
        print(f"{label:52} {r['rps']:9.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['rps'] / floor_rps:8.2f}x  {bad}")
    for label, (w, n) in writes.items():
        print(f"{label}: {w / max(n, 1):.2f} writes of the posts table a session ({w} writes, {n} sessions)")
    by_label = dict(results)
    refused, floor_refusing = by_label.get("refused (401), wrong bearer secret"), by_label.get(FLOOR_REFUSING)
    if refused and floor_refusing:
        print(f"refused request against the Go plugin's same answer: {refused['rps'] / floor_refusing['rps']:.3f}x")
    if left:
        print(f"processes left behind (killed): {left}")


if __name__ == "__main__":
    main()
