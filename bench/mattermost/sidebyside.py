#!/usr/bin/env python3
"""Builds of the plugin side by side on one real Mattermost server (the package found as the
real-server test finds it), with the Go peer of bench/mattermost/gopeer beside them: the
create/update x3/finish mix at CLIENTS clients (wrk), in slices that take turns, so each plugin
gets the same load at the same times and what else the machine does falls on all alike. After
each slice of a plugin: its requests/s, from /proc its process's CPU seconds per 1 000 requests
(counted once the requests still in flight are done), VmRSS, and its resident memory by kind.

    bench/mattermost/sidebyside.py SLICE_SECONDS SLICES CLIENTS NAME=BUNDLE... [go]

Each BUNDLE (a plugin bundle, for example build/dist/com.ferncove.pulseboard-0.1.0.tar.gz) is
installed under the id com.ferncove.pb-NAME; `go` adds the Go peer. PostgreSQL runs with fsync
unless PB_FSYNC=off. Printed: each plugin's slices, then one line each: VmRSS at the start, its
peak (VmHWM), at the end, its change over the second half, the median rate and the CPU per
1 000 requests over all slices.

With PULSEBOARD_PPROF_DIR naming a folder the server's user may write, the Go peer and bundles
built with PULSEBOARD_MM_PPROF=ON write pprof profiles there while they run
(host/mattermost/go/profile.go).
"""

import io
import json
import os
import secrets
import shutil
import statistics
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import memory  # noqa: E402
import realserver  # noqa: E402

mmserver = realserver.mmserver
GO_ID = "com.ferncove.gopeer"


def renamed(bundle, plugin_id, work):
    """The bundle with its manifest's id, and the folder it unpacks to, set to plugin_id."""
    out = os.path.join(work, plugin_id + ".tar.gz")
    with tarfile.open(bundle) as src, tarfile.open(out, "w:gz") as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read() if m.isfile() else None
            m.name = plugin_id + "/" + m.name.split("/", 1)[1] if "/" in m.name else plugin_id
            if m.name == plugin_id + "/plugin.json":
                manifest = json.loads(data)
                manifest["id"] = plugin_id
                data = json.dumps(manifest).encode()
                m.size = len(data)
            dst.addfile(m, io.BytesIO(data) if data is not None else None)
    return out


def settle(pid, limit=120):
    """Waits until the process is idle: the requests wrk left in flight are done."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        a = memory.cpu_seconds(pid)
        time.sleep(0.5)
        if memory.cpu_seconds(pid) - a < 0.02:
            return
    raise AssertionError(f"plugin process {pid} still busy {limit}s after its slice")


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    slice_s, slices, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    wanted = sys.argv[4:]
    archive, why = mmserver.find_package()
    if not archive:
        sys.exit(f"sidebyside: {why}")
    work = tempfile.mkdtemp(prefix="pb-sidebyside-")
    durable = os.environ.get("PB_FSYNC", "on") != "off"
    server = mmserver.Server(archive, console_level="INFO", log=lambda m: print(m, file=sys.stderr),
                             durable=durable)
    plugins = []  # (name, plugin id)
    left = []
    try:
        bundles = []
        for w in wanted:
            if w == "go":
                bundles.append(("Go peer", GO_ID, realserver.build_go_plugin(work, "gopeer", GO_ID, "Go peer")))
            else:
                name, path = w.split("=", 1)
                bundles.append((name, f"com.ferncove.pb-{name}", renamed(os.path.abspath(path),
                                                                         f"com.ferncove.pb-{name}", work)))
        server.start()
        _, channel = server.make_team_and_channel()
        for name, plugin_id, bundle in bundles:
            server.enable_plugin(server.install_plugin(bundle))
            plugins.append((name, plugin_id))
        secret = "bench-" + secrets.token_hex(16)
        settings = {"sharedsecret": secret, "maxactivesessions": 2000}
        server.admin.api("PUT", "/config/patch",
                         {"PluginSettings": {"Plugins": {pid: settings for _, pid in plugins}}})
        probe = mmserver.Client(server.port)
        procs = {}
        rows = {pid: [] for _, pid in plugins}
        for _, plugin_id in plugins:
            pid = server.plugin_pids(plugin_id)[0]
            procs[plugin_id] = (pid, os.readlink(f"/proc/{pid}/exe"))
            rows[plugin_id].append((None, None, memory.sample(*procs[plugin_id])))
        for n in range(slices):
            order = plugins[n % len(plugins):] + plugins[:n % len(plugins)]
            for name, plugin_id in order:
                pid, exe = procs[plugin_id]
                before = memory.cpu_seconds(pid)
                api = f"/plugins/{plugin_id}/api/v1"
                r = realserver.wrk(server.port, slice_s, clients=clients, PB_MODE="mix", PB_CHANNEL=channel["id"],
                                   PB_HEADER=f"X-Pulseboard-Secret: {secret}", PB_PREFIX=api + "/sessions")
                settle(pid)
                cpu = memory.cpu_seconds(pid) - before
                if server.plugin_pids(plugin_id) != [pid]:
                    raise AssertionError(f"{name}: the server restarted the plugin")
                rows[plugin_id].append((r, cpu, memory.sample(pid, exe)))
                # A slice stopped mid-walk leaves sessions open; the next starts with none.
                realserver.finish_open(probe, api, secret)
                print(f"  slice {n + 1}/{slices} {name}: {r['rps']:.0f} req/s, "
                      f"VmRSS {rows[plugin_id][-1][2]['rss'] / 1024:.1f} MiB", file=sys.stderr)
    finally:
        left = server.close()
        shutil.rmtree(work, ignore_errors=True)

    fsync = "with" if durable else "without"
    print(f"{os.path.basename(archive)}, PostgreSQL {fsync} fsync, mix at {clients} clients (wrk), "
          f"{slices} slices of {slice_s} s each taking turns, {os.cpu_count()} CPUs seen")
    for name, plugin_id in plugins:
        table = rows[plugin_id]
        kinds = sorted({k for _, _, s in table for k in s["kinds"]})
        print(f"\n{name}: MiB resident, by kind from /proc/PID/smaps")
        print(f"{'slice':>5} {'req/s':>7} {'p99 ms':>7} {'cpu/1k':>6} {'VmRSS':>6} {'VmHWM':>6} {'thr':>4} "
              + " ".join(f"{k[:14]:>14}" for k in kinds))
        for i, (r, cpu, s) in enumerate(table):
            rate = f"{r['rps']:7.0f} {r['p99']:7.2f} {cpu / r['requests'] * 1000:6.2f}" if r else " " * 22
            print(f"{i:5} {rate} {memory.mib(s['rss'])} {memory.mib(s['hwm'])} {s['threads']:4} "
                  + " ".join(f"{memory.mib(s['kinds'].get(k, 0)):>14}" for k in kinds))
    print()
    w = max(len(name) for name, _ in plugins)
    print(f"{'':{w}}  VmRSS MiB start   peak    end  2nd half   req/s  cpu s/1k  p99 ms")
    for name, plugin_id in plugins:
        table = rows[plugin_id]
        rss = [s["rss"] / 1024 for _, _, s in table]
        runs = [(r, cpu) for r, cpu, _ in table[1:]]
        cpu_k = sum(c for _, c in runs) / sum(r["requests"] for r, _ in runs) * 1000
        print(f"{name:{w}}  {rss[0]:15.1f} {table[-1][2]['hwm'] / 1024:6.1f} {rss[-1]:6.1f} "
              f"{rss[-1] - rss[len(rss) // 2]:+9.1f} {statistics.median(r['rps'] for r, _ in runs):7.0f} "
              f"{cpu_k:9.2f} {statistics.median(r['p99'] for r, _ in runs):7.2f}")
    errors = {name: sum(r["errors"] + r["non2xx"] for r, _, _ in rows[pid][1:]) for name, pid in plugins}
    if any(errors.values()):
        print("socket errors and answers >= 400: " + ", ".join(f"{k} {v}" for k, v in errors.items()))
    if left:
        print(f"processes left behind (killed): {left}")


if __name__ == "__main__":
    main()
