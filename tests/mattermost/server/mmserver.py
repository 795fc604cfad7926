"""A real Mattermost server for tests and benchmarks: PostgreSQL 15 in a fresh cluster and the
server from a package, both on free loopback ports, in one temporary folder, run as an
unprivileged user. Everything started here is stopped here, by pid, also when a caller fails.

The package is found through PULSEBOARD_MATTERMOST_PACKAGE: a folder holding
mattermost-*-linux-amd64.tar.{xz,gz}, or such an archive itself.
"""

import atexit
import glob
import http.client
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

PG_BIN = "/usr/lib/postgresql/15/bin"
RUN_USER = "pbmm"
ADMIN = ("admin", "Admin-Passw0rd!")
START_TIMEOUT = 120.0
SKIP = 77  # ctest's skip code for these tests


# Beside the checkout, as on CI: <checkout>/../shared/mattermost.
DEFAULT_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                               "shared", "mattermost")


def find_package():
    """The server archive, or (None, why not)."""
    where = os.path.normpath(os.environ.get("PULSEBOARD_MATTERMOST_PACKAGE") or DEFAULT_PACKAGE)
    if os.path.isfile(where):
        return where, None
    found = sorted(glob.glob(os.path.join(where, "mattermost-*-linux-amd64.tar.*")))
    if not found:
        return None, f"no Mattermost server package in {where}"
    return found[-1], None


def archive_has_webapp(archive):
    """Whether the archive carries the web app (client/), without unpacking it all."""
    lister = subprocess.Popen(["tar", "-tf", archive], stdout=subprocess.PIPE, text=True)
    try:
        for name in lister.stdout:
            if name.strip().rstrip("/").endswith("mattermost/client/root.html"):
                return True
        return False
    finally:
        lister.kill()
        lister.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ensure_run_user():
    """As root the services run as a system user of their own; otherwise as whoever we are."""
    if os.geteuid() != 0:
        return None
    try:
        pwd.getpwnam(RUN_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--shell", "/usr/sbin/nologin",
                        "--no-create-home", RUN_USER], check=True)
    return pwd.getpwnam(RUN_USER)


def _proc_link(pid, name):
    try:
        return os.readlink(f"/proc/{pid}/{name}")
    except OSError:
        return ""


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.status} {self.body[:300]!r}>"


class Client:
    """HTTP to the server on 127.0.0.1, with a Mattermost session token or none."""

    def __init__(self, port, token=None):
        self.port = port
        self.token = token

    def request(self, method, path, body=None, headers=None, auth=True, timeout=60):
        h = dict(headers or {})
        if self.token and auth:
            h.setdefault("Authorization", "Bearer " + self.token)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            c.close()

    def api(self, method, path, body=None, expect=(200, 201)):
        """A call of the REST API that must succeed; returns the decoded answer."""
        a = self.request(method, "/api/v4" + path, body)
        if a.status not in expect:
            raise AssertionError(f"{method} /api/v4{path}: {a}")
        return a.json() if a.body else None

    def upload(self, path, field, filename, data, extra=None):
        boundary = "pb-" + uuid.uuid4().hex
        parts = []
        for k, v in (extra or {}).items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; '
                     f'filename="{filename}"\r\nContent-Type: application/gzip\r\n\r\n'.encode())
        parts.append(data)
        parts.append(f"\r\n--{boundary}--\r\n".encode())
        return self.request("POST", path, b"".join(parts),
                            {"Content-Type": f"multipart/form-data; boundary={boundary}"})


class Server:
    """PostgreSQL and Mattermost in a temporary folder. `start()`, then `close()` (also run at exit)."""

    def __init__(self, archive, console_level="DEBUG", log=print, durable=False):
        self.archive = archive
        self.console_level = console_level
        self.log = log
        self.durable = durable
        self.base = None
        self.user = None
        self.pg_port = None
        self.port = None
        self.mm = None  # the server's Popen
        self.mm_out = None
        self.pg_started = False
        self.admin = None
        atexit.register(self.close)
        # A SIGTERM (a test runner's timeout, say) ends the run as Ctrl-C does, which test
        # runners let through, and the stops still run at exit.
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, signal.default_int_handler)

    # --- paths and running as the services' user ------------------------------------------

    @property
    def root(self):
        return os.path.join(self.base, "mattermost")

    @property
    def config_path(self):
        return os.path.join(self.root, "config", "config.json")

    @property
    def console_log(self):
        return os.path.join(self.base, "mattermost.out")

    @property
    def file_log(self):
        return os.path.join(self.root, "logs", "mattermost.log")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _as_user(self, argv):
        if self.user is None:
            return argv
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                "--init-groups", "--"] + argv

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MM_", "PG"))}
        env["HOME"] = self.base
        return env

    def _chown(self, path):
        if self.user is None:
            return
        for dirpath, dirnames, filenames in os.walk(path):
            os.lchown(dirpath, self.user.pw_uid, self.user.pw_gid)
            for n in dirnames + filenames:
                os.lchown(os.path.join(dirpath, n), self.user.pw_uid, self.user.pw_gid)

    # --- start ----------------------------------------------------------------------------

    def start(self):
        t0 = time.monotonic()
        self.user = _ensure_run_user()
        self.base = tempfile.mkdtemp(prefix="pb-mm-")
        os.chmod(self.base, 0o755)
        subprocess.run(["tar", "-xf", self.archive, "-C", self.base], check=True)
        os.makedirs(os.path.join(self.base, "pg"), mode=0o700)
        self._chown(self.base)
        self._start_postgres()
        self._configure_and_start()
        self._first_users()
        self.log(f"mattermost: server {self.url} up in {time.monotonic() - t0:.1f}s (folder {self.base})")
        return self

    def second_node(self):
        """Another server of the same package on this one's database and file store, as a node of
        a cluster: its own folder, config file, port and plugin folders. Plugins this server has
        enabled start enabled there too (without a licence the nodes share no config changes).
        `start()` it, then `close()`: that stops the node only."""
        return _Node(self)

    def _start_postgres(self):
        pg = os.path.join(self.base, "pg")
        pwfile = os.path.join(pg, "pw")
        with open(pwfile, "w") as f:
            f.write(secrets.token_hex(16))
        self._chown(pg)
        run = lambda argv, **kw: subprocess.run(self._as_user(argv), check=True, env=self._env(),
                                                cwd=pg, stdout=subprocess.DEVNULL, **kw)
        run([f"{PG_BIN}/initdb", "-D", f"{pg}/data", "-U", "postgres", f"--pwfile={pwfile}",
             "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"])
        self.pg_started = True
        for attempt in range(3):
            self.pg_port = free_port()
            # A throwaway cluster: durability buys nothing here and costs the disk other work needs,
            # unless a benchmark asks for it, to count what commits cost as in production.
            opts = f"-c listen_addresses=127.0.0.1 -c port={self.pg_port} -c unix_socket_directories={pg}"
            if not self.durable:
                opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
            try:
                run([f"{PG_BIN}/pg_ctl", "-D", f"{pg}/data", "-l", f"{pg}/postgres.log", "-w", "-t", "60",
                     "-o", opts, "start"])
                break
            except subprocess.CalledProcessError:
                if attempt == 2:
                    raise
        self.db_pass = secrets.token_hex(12)
        run([f"{PG_BIN}/psql", "-h", pg, "-p", str(self.pg_port), "-U", "postgres", "-d", "postgres",
             "-v", "ON_ERROR_STOP=1", "-q",
             "-c", f"CREATE USER mmuser WITH PASSWORD '{self.db_pass}'",
             "-c", "CREATE DATABASE mattermost OWNER mmuser"])

    def sql(self, query, db="mattermost"):
        """One statement as PostgreSQL's superuser over the cluster's socket; its rows, unaligned."""
        pg = os.path.join(self.base, "pg")
        return subprocess.run(self._as_user([f"{PG_BIN}/psql", "-h", pg, "-p", str(self.pg_port), "-U", "postgres",
                                             "-d", db, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", query]),
                              check=True, env=self._env(), cwd=pg, capture_output=True, text=True).stdout.strip()

    def _configure_and_start(self, more=None):
        # A free port can be taken by someone else before the server binds it: then another one.
        for attempt in range(3):
            self._write_config(more)
            try:
                self.start_server()
                return
            except AssertionError:
                if self.mm.poll() is None or attempt == 2:
                    raise

    def _write_config(self, more=None):
        self.port = free_port()
        with open(self.config_path) as f:
            cfg = json.load(f)
        s = cfg["ServiceSettings"]
        s.update(SiteURL=self.url, ListenAddress=f"127.0.0.1:{self.port}", EnableSecurityFixAlert=False,
                 EnableLinkPreviews=False, EnableGifPicker=False, EnableDesktopLandingPage=False,
                 EnableOnboardingFlow=False, EnableTutorial=False)
        cfg["SqlSettings"].update(
            DriverName="postgres",
            DataSource=f"postgres://mmuser:{self.db_pass}@127.0.0.1:{self.pg_port}/mattermost"
                       "?sslmode=disable&connect_timeout=10")
        cfg["LogSettings"].update(EnableDiagnostics=False, EnableSentry=False,
                                  ConsoleLevel=self.console_level, FileLevel=self.console_level)
        # Uploads can only be switched on in the file: the API refuses to.
        cfg["PluginSettings"].update(Enable=True, EnableUploads=True, EnableMarketplace=False,
                                     EnableRemoteMarketplace=False, AutomaticPrepackagedPlugins=False,
                                     RequirePluginSignature=False, PluginStates={})
        cfg["AnnouncementSettings"].update(AdminNoticesEnabled=False, UserNoticesEnabled=False)
        cfg["EmailSettings"].update(SendEmailNotifications=False, SendPushNotifications=False,
                                    RequireEmailVerification=False)
        cfg["ImageProxySettings"]["Enable"] = False
        cfg["MetricsSettings"]["Enable"] = False
        if more:
            more(cfg)
        with open(self.config_path, "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(self.config_path, 0o600)
        self._chown(self.config_path)

    def start_server(self):
        """Starts the server (again) and waits until it answers."""
        out = open(self.console_log, "ab")
        self.mm = subprocess.Popen(
            self._as_user(["./bin/mattermost", "server", "--config", self.config_path]),
            cwd=self.root, env=self._env(), stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        anon = Client(self.port)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.mm.poll() is not None:
                raise AssertionError(f"mattermost exited with {self.mm.returncode}:\n{self.tail()}")
            try:
                if anon.request("GET", "/api/v4/system/ping", timeout=5).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"mattermost did not answer in {START_TIMEOUT}s:\n{self.tail()}")

    def stop_server(self, timeout=60):
        """SIGTERM to the server, which deactivates its plugins before it exits; returns its exit code."""
        if self.mm is None or self.mm.poll() is not None:
            return self.mm.returncode if self.mm else None
        self.mm.send_signal(signal.SIGTERM)
        try:
            return self.mm.wait(timeout)
        except subprocess.TimeoutExpired:
            self.mm.kill()
            self.mm.wait()
            raise AssertionError("mattermost did not stop after SIGTERM")

    def restart(self):
        self.stop_server()
        self.start_server()

    def _first_users(self):
        anon = Client(self.port)
        anon.api("POST", "/users", {"email": "admin@example.com", "username": ADMIN[0], "password": ADMIN[1]})
        self.admin = self.login(*ADMIN)

    # --- people ----------------------------------------------------------------------------

    def login(self, username, password):
        a = Client(self.port).request("POST", "/api/v4/users/login",
                                      {"login_id": username, "password": password})
        if a.status != 200:
            raise AssertionError(f"login of {username}: {a}")
        c = Client(self.port, a.headers["token"])
        c.user = a.json()
        return c

    def make_user(self, username, password="User-Passw0rd!"):
        self.admin.api("POST", "/users", {"email": f"{username}@example.com", "username": username,
                                          "password": password})
        return self.login(username, password)

    def make_team_and_channel(self, team="demo", channel="demo-channel"):
        t = self.admin.api("POST", "/teams", {"name": team, "display_name": "Demo", "type": "O"})
        c = self.admin.api("POST", "/channels", {"team_id": t["id"], "name": channel,
                                                 "display_name": "Demo channel", "type": "O"})
        return t, c

    def join(self, client, team, channel=None):
        uid = client.user["id"]
        self.admin.api("POST", f"/teams/{team['id']}/members", {"team_id": team["id"], "user_id": uid})
        if channel:
            self.admin.api("POST", f"/channels/{channel['id']}/members", {"user_id": uid})

    # --- plugins ---------------------------------------------------------------------------

    def install_plugin(self, bundle):
        with open(bundle, "rb") as f:
            data = f.read()
        a = self.admin.upload("/api/v4/plugins", "plugin", os.path.basename(bundle), data, {"force": "true"})
        if a.status != 201:
            raise AssertionError(f"upload of {bundle}: {a}")
        return a.json()["id"]

    def enable_plugin(self, plugin_id):
        self.admin.api("POST", f"/plugins/{plugin_id}/enable")
        self.wait_plugin(plugin_id, running=True)

    def disable_plugin(self, plugin_id):
        self.admin.api("POST", f"/plugins/{plugin_id}/disable")
        self.wait_plugin(plugin_id, running=False)

    def wait_plugin(self, plugin_id, running=True, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            states = {s["plugin_id"]: s["state"] for s in self.admin.api("GET", "/plugins/statuses")}
            # 2 is running; 0 not running.
            if (states.get(plugin_id) == 2) == running:
                return
            time.sleep(0.1)
        raise AssertionError(f"plugin {plugin_id} did not {'start' if running else 'stop'}:\n{self.tail()}")

    def set_plugin_settings(self, plugin_id, settings):
        """Through the config API, as the System Console does: the plugin's map is replaced whole."""
        self.admin.api("PUT", "/config/patch", {"PluginSettings": {"Plugins": {plugin_id: settings}}})

    def plugin_pids(self, plugin_id):
        """Pids of the running processes of the plugin's executables."""
        where = os.path.join(self.root, "plugins", plugin_id) + os.sep
        return sorted(p for p in self._our_pids() if _proc_link(p, "exe").startswith(where))

    # --- logs ------------------------------------------------------------------------------

    def log_lines(self):
        """Every line the server logged so far, console and file, and PostgreSQL's."""
        lines = []
        for path in (self.console_log, self.file_log, os.path.join(self.base, "pg", "postgres.log")):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines += f.read().splitlines()
            except FileNotFoundError:
                pass
        return lines

    def console_lines(self):
        try:
            with open(self.console_log, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def tail(self, n=40):
        return "\n".join(self.console_lines()[-n:])

    # --- stop ------------------------------------------------------------------------------

    def _our_pids(self):
        """Processes running from our folder: the server, its plugins, PostgreSQL."""
        if not self.base:
            return []
        mine = []
        where = self.base + os.sep
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid():
                continue
            if _proc_link(d, "exe").startswith(where) or _proc_link(d, "cwd").startswith(where):
                mine.append(int(d))
        return mine

    def close(self):
        """Stops everything started here, by pid, and removes the folder. Returns the pids that
        were still running after the orderly stops (and were then killed)."""
        if not self.base:
            return []
        left = []
        try:
            try:
                self.stop_server()
            except Exception as e:  # keep stopping the rest
                self.log(f"mattermost: {e}")
            if self.pg_started:
                pg = os.path.join(self.base, "pg")
                subprocess.run(self._as_user([f"{PG_BIN}/pg_ctl", "-D", f"{pg}/data", "-m", "fast", "-w",
                                              "-t", "60", "stop"]), env=self._env(), cwd=pg,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.pg_started = False
            left = self._our_pids()
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 10
            while self._our_pids() and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            if os.environ.get("PULSEBOARD_KEEP_SERVER_FOLDER"):
                self.log(f"mattermost: folder kept: {self.base}")
            else:
                shutil.rmtree(self.base, ignore_errors=True)
            self.base = None
        return left


class _Node(Server):
    """A second server on the first one's PostgreSQL and file store."""

    def __init__(self, first):
        super().__init__(first.archive, first.console_level, first.log)
        self.first = first

    def start(self):
        t0 = time.monotonic()
        first = self.first
        self.user = first.user
        self.base = tempfile.mkdtemp(prefix="pb-mm-node-")
        os.chmod(self.base, 0o755)
        subprocess.run(["tar", "-xf", self.archive, "-C", self.base], check=True)
        self._chown(self.base)
        self.pg_port, self.db_pass = first.pg_port, first.db_pass
        with open(first.config_path) as f:
            plugins = json.load(f)["PluginSettings"]

        def share(cfg):
            cfg["FileSettings"]["Directory"] = os.path.join(first.root, "data") + os.sep
            cfg["PluginSettings"]["PluginStates"] = plugins.get("PluginStates") or {}
            cfg["PluginSettings"]["Plugins"] = plugins.get("Plugins") or {}

        self._configure_and_start(share)
        self.admin = self.login(*ADMIN)
        self.log(f"mattermost: node {self.url} up in {time.monotonic() - t0:.1f}s (folder {self.base})")
        return self


class EventClient:
    """A websocket client of the server, logged in with a session token, collecting every event."""

    def __init__(self, port, token):
        from websockets.sync.client import connect
        self.ws = connect(f"ws://127.0.0.1:{port}/api/v4/websocket", open_timeout=30, max_size=None)
        self.ws.send(json.dumps({"seq": 1, "action": "authentication_challenge", "data": {"token": token}}))
        self.events = []
        self.replies = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait(lambda e: e.get("event") == "hello")

    def _read(self):
        try:
            for message in self.ws:
                m = json.loads(message)
                with self.cond:
                    (self.events if "event" in m else self.replies).append(m)
                    self.cond.notify_all()
        except Exception:
            pass

    def wait(self, match, timeout=30):
        """The first event, since the start, that `match` takes."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if match(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    names = [e.get("event") for e in self.events]
                    raise AssertionError(f"no such websocket event in {timeout}s; got {names}")
                self.cond.wait(left)

    def close(self):
        self.ws.close()
        self.reader.join(10)
