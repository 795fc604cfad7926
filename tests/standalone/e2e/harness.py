"""Starts pulseboard-standalone (or a build of it with a stand-in plugin) and talks to it."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from websockets.sync.client import connect as ws_connect

START_TIMEOUT = 60.0  # generous: sanitizer builds start slowly on small machines
PREFIX = "/plugins/com.ferncove.pulseboard"


class Host:
    """One running host process with its own data folder."""

    def __init__(self, binary, data_dir=None, settings=None, extra_args=(), secret="s3cret-test",
                 preexec=None):
        self.binary = binary
        self.owns_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="pb-e2e-")
        self.settings_path = os.path.join(self.data_dir, "settings.json")
        if settings is None and secret is not None and not os.path.exists(self.settings_path):
            settings = {"SharedSecret": secret, "MaxActiveSessions": 20}
        if settings is not None:
            self.write_settings(settings)
        self.extra_args = list(extra_args)
        self.preexec = preexec  # runs in the child before the host starts
        self.proc = None
        self.lines = []
        self.earlier_lines = []  # of earlier runs of this host
        self.lock = threading.Lock()
        self.address = None

    def write_settings(self, settings):
        text = settings if isinstance(settings, str) else json.dumps(settings)
        fd = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def start(self):
        args = [self.binary, "--listen", "127.0.0.1:0", "--data", self.data_dir] + self.extra_args
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="replace",
                                     preexec_fn=self.preexec)
        with self.lock:
            self.earlier_lines += self.lines
            self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = self.wait_log(r" Listening address=", START_TIMEOUT)
        m = re.search(r"address=(\S+)", line)
        host, port = m.group(1).rsplit(":", 1)
        self.address = (host, int(port))
        return self

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log_text(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_log(self, pattern, timeout=30.0, after=0):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines[after:]:
                    if rx.search(line):
                        return line
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no log line matching {pattern!r}; log:\n{self.log_text()}")

    def log_count(self):
        with self.lock:
            return len(self.lines)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("host did not stop in time")
        self.reader.join(5)
        return rc

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.kill()
        if self.owns_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    # --- clients -----------------------------------------------------------------------------

    def conn(self, timeout=30.0):
        return http.client.HTTPConnection(self.address[0], self.address[1], timeout=timeout)

    def request(self, method, path, body=None, headers=None, secret=None, conn=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        h = dict(headers or {})
        if secret is not None:
            h["Authorization"] = "Bearer " + secret
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        c = conn or self.conn()
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            if conn is None:
                c.close()

    def ws(self, query="", open_timeout=30.0):
        return ws_connect(f"ws://{self.address[0]}:{self.address[1]}/api/v4/websocket{query}",
                          open_timeout=open_timeout, max_size=None)

    def ws_authenticated(self, secret, query=""):
        ws = self.ws(query)
        ws.send(json.dumps({"seq": 1, "action": "authentication_challenge",
                            "data": {"token": secret}}))
        reply = json.loads(ws.recv(timeout=30))
        assert reply == {"status": "OK", "seq_reply": 1}, reply
        hello = json.loads(ws.recv(timeout=30))
        assert hello["event"] == "hello" and hello["seq"] == 0, hello
        return ws


def raw_socket(host):
    s = socket.create_connection(host.address, timeout=30)
    return s


def stalled_ws(host, secret, query=""):
    """A WebSocket client that logs in, then never reads or answers again (a suspended laptop)."""
    s = socket.create_connection(host.address, timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/v4/websocket{query} HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise AssertionError(f"closed during the upgrade: {head!r}")
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    payload = json.dumps({"seq": 1, "action": "authentication_challenge",
                          "data": {"token": secret}}).encode()
    mask = os.urandom(4)
    assert len(payload) < 126
    frame = bytes([0x81, 0x80 | len(payload)]) + mask
    frame += bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(frame)
    # The reply and the hello prove the login; nothing is read after them.
    for _ in range(2):
        first, n = _recv_exact(s, 2)
        n &= 0x7F
        if n == 126:
            n = int.from_bytes(_recv_exact(s, 2), "big")
        elif n == 127:
            n = int.from_bytes(_recv_exact(s, 8), "big")
        _recv_exact(s, n)
    return s


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise AssertionError("closed before the login completed")
        data += chunk
    return data


def read_http_response(sock, timeout=30.0):
    """Reads one HTTP/1.1 response with a Content-Length from a raw socket."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before a full header: {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    while len(rest) < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:n]


class HostTestCase(unittest.TestCase):
    binary_env = "PB_ECHO_BINARY"

    def binary(self):
        b = os.environ.get(self.binary_env)
        if not b:
            self.skipTest(f"{self.binary_env} not set")
        return b

    def start_host(self, **kw):
        h = Host(self.binary(), **kw)
        self.addCleanup(self._finish, h)
        return h.start()

    def _finish(self, h):
        # Every host ends with a clean stop, so sanitizer builds report leaks and races here.
        try:
            rc = h.stop()
            with h.lock:
                log = "\n".join(h.earlier_lines + h.lines)
            for marker in ("Sanitizer", "runtime error:"):
                self.assertNotIn(marker, log)
            if rc is not None:
                self.assertEqual(rc, 0, log[-4000:])
        finally:
            h.cleanup()
