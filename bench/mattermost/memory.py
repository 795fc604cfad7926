#!/usr/bin/env python3
"""The plugin process's memory through a long load on a real Mattermost server (the package found
as the real-server test finds it): the create/update x3/finish mix at CLIENTS clients (wrk) for
MINUTES, in slices; after each slice the request rate of that slice and, from /proc, the plugin
process's CPU time per 1 000 requests, VmRSS, VmHWM, threads, and its resident memory by kind
(Go heap, malloc arenas, request stacks, the executable, other).

    bench/mattermost/memory.py [BUILD_DIR (default build)] [MINUTES (default 10)] [CLIENTS (default 20)]

PB_SLICE sets the slice in seconds (default 60). With PB_FLOOR=1 the minimal Go plugin of
bench/mattermost/floor takes the same number of requests first, for the resident memory of a Go
plugin on the same SDK that keeps nothing.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "standalone"))
import realserver  # noqa: E402
from procstat import status_kib  # noqa: E402

mmserver = realserver.mmserver

# Go places its heap by hints far below the area where the kernel puts other mappings (at
# 0xc000000000 in an executable of its own, lower but above 1 TiB when linked into a C one).
GO_HEAP = (1 << 40, 0x7E0000000000)


def by_kind(pid, exe):
    """Resident KiB of the process by kind of mapping, from /proc/PID/smaps."""
    kinds = {}
    prev_guard = None  # end of the last PROT_NONE mapping: a guard page below a stack
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                lo, hi, perms, name = int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4)
                size = hi - lo
                if name == exe or name.endswith("/plugin-linux-amd64"):
                    cur = "executable"
                elif name == "[heap]":
                    cur = "malloc (main heap)"
                elif name.startswith("["):
                    cur = "other"
                elif name == "" and GO_HEAP[0] <= lo < GO_HEAP[1]:
                    cur = "Go heap"
                elif name == "" and lo % (64 << 20) == 0 and size <= 64 << 20:
                    # glibc maps each arena of a thread aligned to its 64 MiB reservation.
                    cur = "malloc arenas"
                elif name == "" and perms.startswith("rw") and prev_guard == lo and size == 1 << 20:
                    cur = "request stacks"
                elif name == "" and perms.startswith("rw") and prev_guard == lo:
                    cur = "thread stacks"
                else:
                    cur = "other"
                prev_guard = hi if perms.startswith("---") else None
                continue
            r = re.match(r"^Rss:\s+(\d+) kB", line)
            if r and cur:
                kinds[cur] = kinds.get(cur, 0) + int(r.group(1))
    return kinds


def cpu_seconds(pid):
    """User and system time of the process so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sample(pid, exe):
    rss, hwm, threads = status_kib(pid, "VmRSS", "VmHWM") + (threads_of(pid),)
    return {"rss": rss, "hwm": hwm, "threads": threads, "cpu": cpu_seconds(pid), "kinds": by_kind(pid, exe)}


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def mib(kib):
    return f"{kib / 1024:6.1f}"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(realserver.ROOT, "build"))
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    realserver.CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    slice_s = int(os.environ.get("PB_SLICE", "60"))
    slices = max(1, round(minutes * 60 / slice_s))
    bundles, archive = realserver.inputs(build, realserver.PLUGIN_ID, "memory")

    work = tempfile.mkdtemp(prefix="pb-memory-")
    server = mmserver.Server(archive, console_level="INFO", log=lambda m: print(m, file=sys.stderr))
    rows, floor_rows = [], []
    try:
        floor = realserver.build_floor(work) if os.environ.get("PB_FLOOR") else None
        server.start()
        team, channel = server.make_team_and_channel()
        server.enable_plugin(server.install_plugin(os.path.join(build, "dist", bundles[-1])))
        if floor:
            server.enable_plugin(server.install_plugin(floor))
        secret = "bench-" + secrets.token_hex(16)
        server.set_plugin_settings(realserver.PLUGIN_ID, {"sharedsecret": secret, "maxactivesessions": 1000})
        api = f"/plugins/{realserver.PLUGIN_ID}/api/v1"
        probe = mmserver.Client(server.port)
        env = dict(PB_MODE="mix", PB_CHANNEL=channel["id"], PB_HEADER=f"Authorization: Bearer {secret}")
        pid = server.plugin_pids(realserver.PLUGIN_ID)[0]
        exe = os.readlink(f"/proc/{pid}/exe")
        start = sample(pid, exe)
        if floor:
            fpid = server.plugin_pids(realserver.FLOOR_ID)[0]
            fexe = os.readlink(f"/proc/{fpid}/exe")
            floor_rows.append((0, None, sample(fpid, fexe)))
            for n in range(slices):
                r = realserver.wrk(server.port, slice_s, PB_PATH=f"/plugins/{realserver.FLOOR_ID}/x")
                floor_rows.append(((n + 1) * slice_s, r, sample(fpid, fexe)))
                print(f"  floor slice {n + 1} of {slices}", file=sys.stderr)
        rows.append((0, None, start))
        for n in range(slices):
            r = realserver.wrk(server.port, slice_s, **env)
            try:
                realserver.finish_open(probe, api, secret)
            except OSError as e:
                # A machine too busy to answer in a minute leaves them to the next slice.
                print(f"  sessions left open after slice {n + 1}: {e}", file=sys.stderr)
            rows.append(((n + 1) * slice_s, r, sample(pid, exe)))
            print(f"  slice {n + 1} of {slices}: {r['rps']:.0f} req/s, VmRSS {rows[-1][2]['rss'] / 1024:.1f} MiB",
                  file=sys.stderr)
        left = server.close()
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"Mattermost {os.path.basename(archive)}, mix create/update x3/finish at {realserver.CLIENTS} clients "
          f"(wrk), {slices} slices of {slice_s} s, {os.cpu_count()} CPUs seen")
    for label, table in (("Pulse Board plugin process", rows), ("minimal Go plugin (floor)", floor_rows)):
        if not table:
            continue
        kinds = sorted({k for _, _, s in table for k in s["kinds"]})
        print(f"\n{label}: MiB resident, by kind from /proc/PID/smaps")
        print(f"{'s':>5} {'req/s':>7} {'p99 ms':>7} {'cpu/1k':>6} {'VmRSS':>6} {'VmHWM':>6} {'thr':>4} "
              + " ".join(f"{k[:14]:>14}" for k in kinds))
        before = None
        for t, r, s in table:
            rate = f"{r['rps']:7.0f} {r['p99']:7.2f}" if r else f"{'':7} {'':7}"
            # CPU seconds of the process per 1 000 requests of the slice.
            cpu = (f"{(s['cpu'] - before) / (r['rps'] * slice_s) * 1000:6.2f}" if r and before is not None
                   else f"{'':6}")
            before = s["cpu"]
            print(f"{t:5} {rate} {cpu} {mib(s['rss'])} {mib(s['hwm'])} {s['threads']:4} "
                  + " ".join(f"{mib(s['kinds'].get(k, 0)):>14}" for k in kinds))
    if len(rows) > 2:
        half = rows[len(rows) // 2][2]["rss"]
        print(f"\nVmRSS growth over the second half: {(rows[-1][2]['rss'] - half) / 1024:+.1f} MiB; "
              f"peak (VmHWM) {rows[-1][2]['hwm'] / 1024:.1f} MiB; "
              f"median rate {sorted(r['rps'] for _, r, _ in rows[1:])[(len(rows) - 1) // 2]:.0f} req/s")
    if left:
        print(f"processes left behind (killed): {left}")


if __name__ == "__main__":
    main()
