"""Memory of a process as the kernel reports it, for the stand-alone host's benchmarks."""


def status_kib(pid, *names):
    """The named fields of /proc/PID/status (VmRSS, VmHWM, ...), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return tuple(int(fields[n].split()[0]) for n in names)


def rss_kib(pid):
    return status_kib(pid, "VmRSS")[0]
