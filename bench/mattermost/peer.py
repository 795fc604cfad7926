#!/usr/bin/env python3
"""The plugin against the same API written the plain Go way (bench/mattermost/gopeer), both
installed on one real Mattermost server of the shared package, with PostgreSQL durable (fsync on).

    bench/mattermost/peer.py [BUILD_DIR (default build)] [SECONDS per run (default 5)] [ROUND PAIRS (default 5)]

First both go through one conversation (every route, its errors, the posts and the events) and the
run stops if their answers differ. Then the loads, through wrk with the X-Pulseboard-Secret header:
the create/update x3/finish mix at 20 and at 64 clients, updates only at 20 and at 64, health at
20; then 1 000 sessions are stored in each and updated to "interrupted", and the mix and health
run again, three times as long. In each round every load runs on both plugins back to back, which
one first turning each round, so a pair shares what else the machine was doing.

Printed: C++/Go ratios of requests/s and of p99 as median [min-max] over the pairs; CPU seconds per
1 000 requests of the plugin process, the server and PostgreSQL (all its processes), from /proc,
counted until the requests still in flight when wrk stopped are done (which wrk does not count, so
the figure is a little high); the plugin processes' resident memory at the start, at its peak and
at the end. PB_FSYNC=off runs PostgreSQL as the tests do, without fsync.
"""

import concurrent.futures
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))

try:
    import websockets  # noqa: F401  (the event check needs it)
except ImportError:
    # The real-server tests' environment has it; made here as ctest makes it.
    venv = os.path.join(BUILD, "tests", "mattermost", "server-venv")
    if os.environ.get("PB_PEER_REEXEC"):
        sys.exit("peer: no websockets module, even in " + venv)
    subprocess.run(["sh", os.path.join(ROOT, "tests", "standalone", "setup_venv.sh"), venv,
                    os.path.join(ROOT, "tests", "mattermost", "server", "requirements.txt")], check=True)
    python = os.path.join(venv, "bin", "python")
    os.execve(python, [python] + sys.argv, dict(os.environ, PB_PEER_REEXEC="1"))

sys.path.insert(0, HERE)
import realserver  # noqa: E402
from realserver import mmserver  # noqa: E402

CPP_ID = realserver.PLUGIN_ID
GO_ID = "com.ferncove.gopeer"
PLUGINS = (("C++", CPP_ID), ("Go", GO_ID))
HISTORY = 1000
TICK = os.sysconf("SC_CLK_TCK")
LOADS = [("mix, 20 clients", 20, "mix"), ("mix, 64 clients", 64, "mix"),
         ("updates only, 20 clients", 20, "updates"), ("updates only, 64 clients", 64, "updates"),
         ("health, 20 clients", 20, "health")]
HISTORY_LOADS = [(f"mix, 20 clients, {HISTORY} interrupted stored", 20, "mix"),
                 (f"health, 20 clients, {HISTORY} interrupted stored", 20, "health")]


def api_base(plugin_id):
    return f"/plugins/{plugin_id}/api/v1"


# --- /proc -----------------------------------------------------------------------------------

def _stat(pid):
    """utime, stime, cutime, cstime of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return [int(x) for x in fields[11:15]]


def _kib(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class Processes:
    """The processes that serve a request: each plugin's, the server, and PostgreSQL's."""

    def __init__(self, server):
        self.server = server
        with open(os.path.join(server.base, "pg", "data", "postmaster.pid")) as f:
            self.postmaster = int(f.readline())
        self.rss_peak = {plugin_id: 0 for _, plugin_id in PLUGINS}
        self.restarts = []
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)

    def plugin_pid(self, plugin_id, wait=90):
        """The plugin's process; one the server is restarting is waited for."""
        deadline = time.monotonic() + wait
        while True:
            pids = self.server.plugin_pids(plugin_id)
            if len(pids) == 1:
                return pids[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"{plugin_id}: {len(pids)} processes running")
            time.sleep(0.5)

    def cpu(self):
        """CPU seconds so far: of each plugin process, the server, and PostgreSQL. An exited
        PostgreSQL backend's time is in the postmaster's children's time."""
        out = {}
        for _, plugin_id in PLUGINS:
            pid = self.plugin_pid(plugin_id)
            u, s, _, _ = _stat(pid)
            out[plugin_id] = (u + s) / TICK
            out[plugin_id + " pid"] = pid
        u, s, _, _ = _stat(self.server.mm.pid)
        out["server"] = (u + s) / TICK
        pg = 0
        for pid in self.server._our_pids():
            try:
                if not os.readlink(f"/proc/{pid}/exe").startswith(mmserver.PG_BIN):
                    continue
                u, s, cu, cs = _stat(pid)
            except FileNotFoundError:  # a backend that just ended
                continue
            pg += u + s + (cu + cs if pid == self.postmaster else 0)
        out["postgres"] = pg / TICK
        return out

    def rss_mib(self, plugin_id, field="VmRSS"):
        return _kib(self.plugin_pid(plugin_id), field) / 1024

    def _sample(self):
        while not self._stop.wait(0.2):
            for _, plugin_id in PLUGINS:
                try:
                    pid = self.server.plugin_pids(plugin_id)[0]
                    self.rss_peak[plugin_id] = max(self.rss_peak[plugin_id], _kib(pid, "VmRSS") / 1024)
                except (OSError, IndexError, ValueError, TypeError):
                    pass  # between two processes of a restart, or the server has gone

    def start_sampling(self):
        self._sampler.start()

    def peak_mib(self, plugin_id):
        return max(self.rss_peak[plugin_id], self.rss_mib(plugin_id, "VmHWM"))


# --- the two must do the same job --------------------------------------------------------------

def conversation(client, plugin_id, secret, channel):
    """Every route with its main answers and errors, as (step, status, content type, body)."""
    base = api_base(plugin_id)
    h = {"X-Pulseboard-Secret": secret, "Content-Type": "application/json"}
    link = {"label": "log", "url": "https://example.com/log"}
    steps = [
        ("health, nothing stored", "GET", "/health", None, h),
        ("list, nothing stored", "GET", "/sessions", None, h),
        ("create", "POST", "/sessions", {"session_key": "check/1", "channel_id": channel,
                                          "agent_id": "a<b @here", "links": [link]}, h),
        ("create, no channel", "POST", "/sessions", {"session_key": "x"}, h),
        ("create, not JSON", "POST", "/sessions", b"nul", h),
        ("create, an array", "POST", "/sessions", b"[]", h),
        ("create, a dot segment", "POST", "/sessions", {"session_key": "a/../b", "channel_id": channel}, h),
        ("create, key too long", "POST", "/sessions", {"session_key": "/" * 47, "channel_id": channel}, h),
        ("create, six links", "POST", "/sessions", {"session_key": "y", "channel_id": channel,
                                                     "links": [link] * 6}, h),
        ("create, not a web link", "POST", "/sessions",
         {"session_key": "y", "channel_id": channel, "links": [{"url": "javascript:alert(1)"}]}, h),
        ("update", "PUT", "/sessions/check/1",
         {"status": "active", "lines": ["one", "- two *2*"], "elapsed_ms": 1500, "token_count": 20,
          "children": [{"session_key": "sub", "lines": ["x"], "children": [{"status": "deep"}]}],
          "start_time_ms": 1766377200000}, h),
        ("update, a fraction", "PUT", "/sessions/check/1", b'{"elapsed_ms":1.5}', h),
        ("update, unknown key", "PUT", "/sessions/nope", {"status": "active"}, h),
        ("update, bad body of an unknown key", "PUT", "/sessions/nope", b"{", h),
        ("list", "GET", "/sessions", None, h),
        ("get", "GET", "/sessions/check/1", None, h),
        ("channel's sessions", "GET", f"/channels/{channel}/sessions", None, h),
        ("update, new status", "PUT", "/sessions/check/1",
         {"status": "blocked", "lines": ["waiting on CI"], "links": []}, h),
        ("health, one stored, none active", "GET", "/health", None, h),
        ("list, none active", "GET", "/sessions", None, h),
        ("finish with a body", "DELETE", "/sessions/check/1",
         {"status": "failed", "lines": ["3 tests failed"], "token_count": 99}, h),
        ("finish again", "DELETE", "/sessions/check/1", None, h),
        ("get, finished", "GET", "/sessions/check/1", None, h),
        ("create another", "POST", "/sessions", {"session_key": "check-2", "channel_id": channel}, h),
        ("finish, no body", "DELETE", "/sessions/check-2", None, h),
        ("display settings", "GET", "/display", None, h),
        ("health, bearer form", "GET", "/health", None, {"Authorization": "Bearer " + secret}),
        ("wrong secret", "GET", "/health", None, {"X-Pulseboard-Secret": "wrong-" + secret}),
        ("no route", "GET", "/health/", None, h),
    ]
    out, posts = [], []
    for name, method, path, body, headers in steps:
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        a = client.request(method, base + urllib.parse.quote(path), body=body, headers=headers)
        content = a.body.decode()
        try:
            content = json.loads(content)
        except ValueError:
            pass
        if method == "POST" and a.status == 201:
            posts.append(content["post_id"])
        out.append((name, a.status, a.headers.get("content-type"), content))
    return out, posts


def normalised(value, names):
    """`value` with ids that differ between the plugins by nature replaced by their names."""
    if isinstance(value, str):
        for real, name in names.items():
            value = value.replace(real, name)
        return value
    if isinstance(value, list):
        return [normalised(v, names) for v in value]
    if isinstance(value, tuple):
        return tuple(normalised(v, names) for v in value)
    if isinstance(value, dict):
        return {k: normalised(v, names) for k, v in value.items()}
    return value


def check_same_job(server, secret, channel):
    """Both plugins through the conversation; what differs, as lines (none when they agree)."""
    events = mmserver.EventClient(server.port, server.admin.token)
    agent = mmserver.Client(server.port)
    seen = {}
    try:
        for _, plugin_id in PLUGINS:
            start = len(events.events)
            answers, posts = conversation(agent, plugin_id, secret, channel)
            names = {plugin_id: "<plugin>"}
            names.update({p: f"<post {i}>" for i, p in enumerate(posts)})
            stored = [server.admin.api("GET", f"/posts/{p}") for p in posts]
            stored = [{k: p.get(k) for k in ("type", "message", "props", "root_id")} for p in stored]
            # The finish is the last event of each session; wait for the second one's.
            events.wait(lambda e: e.get("event") == f"custom_{plugin_id}_update"
                        and e["data"].get("session_key") == "check-2" and e["data"].get("status") == "done")
            mine = [e["data"] for e in events.events[start:] if e.get("event") == f"custom_{plugin_id}_update"]
            seen[plugin_id] = normalised({"answers": answers, "posts": stored, "events": mine}, names)
    finally:
        events.close()
    cpp, go = seen[CPP_ID], seen[GO_ID]
    diffs = []
    for what in ("answers", "posts", "events"):
        a, b = cpp[what], go[what]
        if len(a) != len(b):
            diffs.append(f"{what}: {len(a)} from the plugin, {len(b)} from the Go peer")
        for x, y in zip(a, b):
            if x != y:
                diffs.append(f"{what}:\n  plugin:  {json.dumps(x)}\n  Go peer: {json.dumps(y)}")
    return diffs


# --- load ------------------------------------------------------------------------------------

def load_env(mode, plugin_id, secret, channel, run):
    base = api_base(plugin_id)
    env = dict(PB_HEADER=f"X-Pulseboard-Secret: {secret}", PB_PREFIX=base + "/sessions")
    if mode == "health":
        env.update(PB_PATH=base + "/health")
    else:
        env.update(PB_MODE=mode, PB_CHANNEL=channel, PB_RUN=str(run))
    return env


def finish_open(client, plugin_id, secret):
    """Sessions a run left open: finished, so each run starts with none active."""
    h = {"X-Pulseboard-Secret": secret}
    for s in client.request("GET", api_base(plugin_id) + "/sessions", headers=h).json() or []:
        a = client.request("DELETE", api_base(plugin_id) + "/sessions/" + urllib.parse.quote(s["session_key"]),
                           headers=h)
        # 404: a finish still in flight when wrk stopped got there first.
        if a.status not in (200, 404):
            raise AssertionError(f"{plugin_id}: finish of {s['session_key']}: {a}")


def store_history(client, plugin_id, secret, channel):
    """HISTORY sessions opened and updated to "interrupted": stored, not active."""
    h = {"X-Pulseboard-Secret": secret}
    base = api_base(plugin_id) + "/sessions"

    def one(i):
        key = f"old-{i}"
        a = client.request("POST", base, json.dumps({"session_key": key, "channel_id": channel,
                                                      "agent_id": "earlier"}).encode(), h)
        b = client.request("PUT", f"{base}/{key}", json.dumps({"status": "interrupted",
                                                               "lines": ["cut off"]}).encode(), h)
        if a.status != 201 or b.status != 200:
            raise AssertionError(f"{plugin_id}: storing {key}: {a} {b}")

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(one, range(HISTORY)))


def settle(procs, plugin_id, limit=300):
    """Waits until the requests wrk left in flight are done (the plugin and the server idle), so
    their work is counted in their own run and lands on no other."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        a = procs.cpu()
        time.sleep(0.5)
        b = procs.cpu()
        same = a[plugin_id + " pid"] == b[plugin_id + " pid"]
        if same and b[plugin_id] - a[plugin_id] + b["server"] - a["server"] < 0.05:
            return
    raise AssertionError(f"{plugin_id} still busy {limit}s after its run")


def run_rounds(server, agent, procs, loads, pairs, seconds, secret, channel, measured):
    for n in range(pairs):
        for label, clients, mode in loads:
            order = PLUGINS if n % 2 == 0 else PLUGINS[::-1]
            for _, plugin_id in order:
                before = procs.cpu()
                r = realserver.wrk(server.port, seconds, clients=clients,
                                   **load_env(mode, plugin_id, secret, channel, n))
                settle(procs, plugin_id)
                after = procs.cpu()
                if after[plugin_id + " pid"] != before[plugin_id + " pid"]:
                    # The server restarted the plugin: its process's time is lost for this run.
                    procs.restarts.append(f"{label}, {plugin_id}, round pair {n + 1}")
                    after[plugin_id] = before[plugin_id] = 0
                r["cpu"] = {"plugin": after[plugin_id] - before[plugin_id],
                            "server": after["server"] - before["server"],
                            "postgres": after["postgres"] - before["postgres"]}
                measured.setdefault(label, {}).setdefault(plugin_id, []).append(r)
                print(f"    {label}, {plugin_id}: {r['rps']:.0f} req/s, p99 {r['p99']:.1f} ms", file=sys.stderr)
                if mode != "health":
                    finish_open(agent, plugin_id, secret)
        print(f"  round pair {n + 1} of {pairs} measured", file=sys.stderr)


# --- report ----------------------------------------------------------------------------------

def spread(values):
    return f"{statistics.median(values):6.2f} [{min(values):.2f}-{max(values):.2f}]"


def ratio(a, b):
    return a / b if b else float("inf")


def report(measured, procs, rss_start, header):
    w = max(len(label) for label in measured)
    print(header)
    print(f"{'load':{w}} {'C++ req/s':>9} {'Go req/s':>9}  {'C++/Go req/s':22} "
          f"{'C++ p99':>8} {'Go p99':>8}  C++/Go p99")
    for label, runs in measured.items():
        a, b = runs[CPP_ID], runs[GO_ID]
        rps = [ratio(x["rps"], y["rps"]) for x, y in zip(a, b)]
        p99 = [ratio(x["p99"], y["p99"]) for x, y in zip(a, b)]
        print(f"{label:{w}} {statistics.median(r['rps'] for r in a):9.0f} "
              f"{statistics.median(r['rps'] for r in b):9.0f}  {spread(rps):22} "
              f"{statistics.median(r['p99'] for r in a):6.2f}ms {statistics.median(r['p99'] for r in b):6.2f}ms"
              f"  {spread(p99)}")
    print()
    print("CPU seconds per 1 000 requests (all rounds), plugin + server + PostgreSQL:")
    print(f"{'load':{w}} {'C++':>28}   {'Go':>28}")
    for label, runs in measured.items():
        cells = []
        for plugin_id in (CPP_ID, GO_ID):
            n = sum(r["requests"] for r in runs[plugin_id]) / 1000
            parts = [ratio(sum(r["cpu"][k] for r in runs[plugin_id]), n) for k in ("plugin", "server", "postgres")]
            cells.append(f"{parts[0]:.2f} + {parts[1]:.2f} + {parts[2]:.2f} = {sum(parts):.2f}")
        print(f"{label:{w}} {cells[0]:>28}   {cells[1]:>28}")
    print()
    for name, plugin_id in PLUGINS:
        print(f"{name} plugin process RSS: {rss_start[plugin_id]:.1f} MiB at the start, "
              f"{procs.peak_mib(plugin_id):.1f} MiB at its peak, {procs.rss_mib(plugin_id):.1f} MiB at the end")
    bad = [(label, plugin_id, sum(r["errors"] for r in runs[plugin_id]), sum(r["non2xx"] for r in runs[plugin_id]))
           for label, runs in measured.items() for plugin_id in runs]
    bad = [b for b in bad if b[2] or b[3]]
    for label, plugin_id, errors, non2xx in bad:
        print(f"{label}, {plugin_id}: {errors} socket errors, {non2xx} answers >= 400")
    if not bad:
        print("no socket errors and no answers >= 400 in any run")
    for where in procs.restarts:
        print(f"the server restarted the plugin during: {where} (its CPU time there is left out)")


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    bundles, archive = realserver.inputs(BUILD, CPP_ID + "-", "peer")

    load = os.getloadavg()
    work = tempfile.mkdtemp(prefix="pb-peer-")
    durable = os.environ.get("PB_FSYNC", "on") != "off"
    server = mmserver.Server(archive, console_level="INFO", log=lambda m: print(m, file=sys.stderr),
                             durable=durable)
    try:
        peer = realserver.build_go_plugin(work, "gopeer", GO_ID, "Go peer")
        server.start()
        _, channel = server.make_team_and_channel()
        secret = "bench-" + secrets.token_hex(16)
        for bundle in (os.path.join(BUILD, "dist", bundles[-1]), peer):
            server.enable_plugin(server.install_plugin(bundle))
        # One patch for both: a patch replaces the map of every plugin's settings.
        settings = {"sharedsecret": secret, "maxactivesessions": 2000}
        server.admin.api("PUT", "/config/patch",
                         {"PluginSettings": {"Plugins": {plugin_id: settings for _, plugin_id in PLUGINS}}})
        diffs = check_same_job(server, secret, channel["id"])
        if diffs:
            print("The Go peer does not do the plugin's job; no load run:\n" + "\n".join(diffs))
            sys.exit(1)
        print("  both plugins gave the same answers, posts and events", file=sys.stderr)

        procs = Processes(server)
        rss_start = {plugin_id: procs.rss_mib(plugin_id) for _, plugin_id in PLUGINS}
        procs.start_sampling()
        measured = {}
        agent = mmserver.Client(server.port)
        cut = ""
        try:
            run_rounds(server, agent, procs, LOADS, pairs, seconds, secret, channel["id"], measured)
            t0 = time.monotonic()
            for _, plugin_id in PLUGINS:
                store_history(agent, plugin_id, secret, channel["id"])
            print(f"  {HISTORY} interrupted sessions stored in each in {time.monotonic() - t0:.0f}s",
                  file=sys.stderr)
            # Longer: a request of the Go peer can take seconds here, and a run must see many answers.
            run_rounds(server, agent, procs, HISTORY_LOADS, pairs, 3 * seconds, secret, channel["id"], measured)
        except KeyboardInterrupt:
            # Ctrl-C or SIGTERM: what was measured is still worth reading.
            cut = "; CUT SHORT, the pairs measured until then"
        version = re.sub(r"\.tar\..*$", "", os.path.basename(archive))
        fsync = "with" if durable else "without"
        report({k: v for k, v in measured.items() if len(v) == 2}, procs, rss_start,
               f"{version}, PostgreSQL {fsync} fsync, {pairs} round pairs of {seconds}s, wrk, "
               f"X-Pulseboard-Secret, {os.cpu_count()} CPUs seen, load average {load[0]:.1f} before the run{cut}")
        if procs.restarts:
            for line in server.log_lines():
                if any(w in line for w in ("health check", "restart", "exited", "panic", "crash")):
                    print("  server log: " + line[:300])
    finally:
        left = server.close()
        shutil.rmtree(work, ignore_errors=True)
    if left:
        print(f"processes left behind (killed): {left}")


if __name__ == "__main__":
    main()
