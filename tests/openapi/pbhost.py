"""Starts pulseboard-standalone on a free port with its own data folder, and sends it requests."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

PREFIX = "/plugins/com.ferncove.pulseboard"
START_TIMEOUT = 60.0  # sanitizer builds start slowly on small machines


class Host:
    def __init__(self, binary, secret="openapi-secret", max_active=20, token_channels=None):
        self.binary = binary
        self.secret = secret
        self.dir = tempfile.mkdtemp(prefix="pb-openapi-")
        fd = os.open(os.path.join(self.dir, "settings.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"SharedSecret": secret, "MaxActiveSessions": max_active}, f)
        self.token = None
        if token_channels:
            # Made from the command line before the host holds the folder.
            made = subprocess.run([binary, "token", "create", "--name", "openapi", "--channels",
                                   token_channels, "--data", self.dir],
                                  capture_output=True, text=True, timeout=60, check=True)
            self.token = json.loads(made.stdout)["token"]
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()
        self.address = None

    def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "--listen", "127.0.0.1:0", "--data", self.dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    m = re.search(r" Listening address=(\S+)", line)
                    if m:
                        host, port = m.group(1).rsplit(":", 1)
                        self.address = (host, int(port))
                        return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise AssertionError("host did not start:\n" + self.log())

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return "\n".join(self.lines)

    @property
    def url(self):
        return f"http://{self.address[0]}:{self.address[1]}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, path, body=None, auth=True, raw_auth=None, headers=None):
        """Returns (status, content type, body bytes) of one request below the plugin prefix."""
        headers = dict(headers or {})
        if raw_auth is not None:
            headers["Authorization"] = raw_auth
        elif auth:
            headers["Authorization"] = "Bearer " + self.secret
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        if body is not None:
            headers["Content-Type"] = "application/json"
        c = http.client.HTTPConnection(*self.address, timeout=30)
        try:
            c.request(method, PREFIX + path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.getheader("Content-Type", ""), r.read()
        finally:
            c.close()


class HostCase(unittest.TestCase):
    """Runs one host, from PB_BINARY, for all the tests of a class."""

    host_options = {}

    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("PB_BINARY")
        if not binary:
            raise unittest.SkipTest("PB_BINARY not set")
        cls.host = Host(binary, **cls.host_options).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
