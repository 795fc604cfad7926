"""The API document against real answers.

Every answer the running stand-alone host gives to the documented operations, and every answer
the plugin gives when its host calls fail, must validate against docs/openapi.yaml; every answer
the document lists must have been seen; and every example in it must fit its own schema.
"""

import json
import os
import subprocess
import unittest

import yaml
from openapi_core import OpenAPI
from openapi_core.testing import MockRequest, MockResponse
from openapi_spec_validator import validate as validate_document

from pbhost import PREFIX, HostCase

DOC_PATH = os.environ.get("PB_OPENAPI", os.path.join(os.path.dirname(__file__), "../../docs/openapi.yaml"))
ITEM = "/api/v1/sessions/{sessionKey}"
METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")


def load():
    with open(DOC_PATH, encoding="utf-8") as f:
        return yaml.safe_load(f)


def template_of(path):
    if path.startswith("/api/v1/admin/tokens/"):
        return "/api/v1/admin/tokens/{tokenId}"
    if path.startswith("/api/v1/sessions/"):
        return ITEM
    if path.startswith("/api/v1/channels/"):
        return "/api/v1/channels/{channelId}/sessions"
    return path


def auth_headers(auth):
    """A text is an Authorization value; a dict holds the header fields themselves."""
    if auth is None:
        return {}
    return dict(auth) if isinstance(auth, dict) else {"Authorization": auth}


def documented(doc):
    out = set()
    for template, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                for status in item[method]["responses"]:
                    out.add((method.upper(), template, int(status)))
    return out


class Validator:
    def __init__(self, doc):
        self.api = OpenAPI.from_dict(doc)

    def request(self, base, method, path, body=None, auth="Bearer x"):
        headers = auth_headers(auth)
        data = body if isinstance(body, bytes) else (b"" if body is None else json.dumps(body).encode())
        return MockRequest(base, method.lower(), PREFIX + path, headers=headers, data=data,
                           content_type="application/json" if body is not None else None)

    def response(self, request, status, content_type, body):
        resp = MockResponse(data=body, status_code=status, content_type=content_type)
        self.api.validate_response(request, resp)


class DocumentTest(unittest.TestCase):
    def test_is_a_valid_openapi_31_document(self):
        doc = load()
        self.assertTrue(doc["openapi"].startswith("3.1."))
        validate_document(doc)

    def test_every_example_fits_its_schema(self):
        doc = load()
        v = Validator(doc)
        base = "http://127.0.0.1:8065"
        seen = 0
        for template, item in doc["paths"].items():
            for method in METHODS:
                if method not in item:
                    continue
                op = item[method]
                path = template.replace("{sessionKey}", "run-42")
                for status, answer in op["responses"].items():
                    if "$ref" in answer:
                        answer = doc["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
                    for media, content in answer.get("content", {}).items():
                        examples = [content["example"]] if "example" in content else []
                        examples += [e["value"] for e in content.get("examples", {}).values()]
                        self.assertTrue(examples, f"{method} {template} {status} {media} has no example")
                        for ex in examples:
                            body = ex.encode() if isinstance(ex, str) and media.startswith("text/") else json.dumps(ex).encode()
                            with self.subTest(method=method, path=template, status=status, example=ex):
                                v.response(v.request(base, method, path), int(status), media, body)
                                seen += 1
                rb = op.get("requestBody", {}).get("content", {}).get("application/json")
                if rb:
                    with self.subTest(method=method, path=template, request=rb["example"]):
                        v.api.validate_request(v.request(base, method, path, rb["example"]))
        self.assertGreater(seen, 0)


class LiveAnswersTest(HostCase):
    """Drives the real host through every documented operation, in one story."""

    host_options = {"max_active": 3, "token_channels": "town-square"}

    def test_every_documented_answer_is_real_and_valid(self):
        doc = load()
        v = Validator(doc)
        h = self.host
        seen = set()
        long_key = "k" * 200
        child = {"session_key": "run-42/tests", "agent_id": "agent-7-tests", "status": "active",
                 "lines": ["212 tests passed"], "elapsed_ms": 9000, "token_count": 310}
        update = {"status": "active", "lines": ["cloned repo", "build passed"], "elapsed_ms": 42000,
                  "token_count": 1830, "start_time_ms": 1766377200000, "children": [child]}

        # (what, method, path sent, body, Authorization or header fields or None, status, path
        #  documented, whether the request itself is a valid one)
        no = None
        ok = "Bearer " + h.secret
        header = {"X-Pulseboard-Secret": h.secret}
        token = {"X-Pulseboard-Secret": h.token}
        cases = [
            ("health, idle", "GET", "/api/v1/health", no, ok, 200, no, True),
            ("health, secret header", "GET", "/api/v1/health", no, header, 200, no, True),
            ("health, header right, bearer wrong", "GET", "/api/v1/health", no, dict(header, Authorization="Bearer wrong"), 200, no, True),
            ("list, none active", "GET", "/api/v1/sessions", no, ok, 200, no, True),
            ("open", "POST", "/api/v1/sessions", {"session_key": "run-42", "channel_id": "town-square", "agent_id": "agent-7"}, ok, 201, no, True),
            ("open in a thread", "POST", "/api/v1/sessions", {"session_key": "run-43", "channel_id": "town-square", "root_id": "r00t", "agent_id": "agent-8"}, ok, 201, no, True),
            ("open without channel", "POST", "/api/v1/sessions", {"session_key": "x"}, ok, 400, no, False),
            ("open, not JSON", "POST", "/api/v1/sessions", b"nope", ok, 400, no, False),
            ("open, empty body", "POST", "/api/v1/sessions", b"", ok, 400, no, False),
            ("open, a list", "POST", "/api/v1/sessions", [1], ok, 400, no, False),
            ("open, key too long to store", "POST", "/api/v1/sessions", {"session_key": long_key, "channel_id": "town-square"}, ok, 400, no, True),
            ("update, key too long to store", "PUT", "/api/v1/sessions/" + long_key, {"status": "active"}, ok, 404, no, True),
            ("finish, key too long to store", "DELETE", "/api/v1/sessions/" + long_key, no, ok, 404, no, True),
            ("read, just opened", "GET", "/api/v1/sessions/run-42", no, header, 200, no, True),
            ("read, unknown", "GET", "/api/v1/sessions/never-opened", no, ok, 404, no, True),
            ("read, key too long to store", "GET", "/api/v1/sessions/" + long_key, no, ok, 404, no, True),
            # The stand-alone host has no users, and removes a client's user header.
            ("read as a user", "GET", "/api/v1/sessions/run-42", no, {"Mattermost-User-Id": "someone"}, 401, no, False),
            ("update", "PUT", "/api/v1/sessions/run-42", update, ok, 200, no, True),
            ("update, fraction", "PUT", "/api/v1/sessions/run-42", {"elapsed_ms": 1.5}, ok, 400, no, False),
            ("update, unknown", "PUT", "/api/v1/sessions/never-opened", {"status": "active"}, ok, 404, no, True),
            ("update, empty object", "PUT", "/api/v1/sessions/run-43", {}, ok, 200, no, True),
            ("list, one active", "GET", "/api/v1/sessions", no, ok, 200, no, True),
            ("health, one active", "GET", "/api/v1/health", no, ok, 200, no, True),
            ("open a second", "POST", "/api/v1/sessions", {"session_key": "run-44", "channel_id": "c2"}, ok, 201, no, True),
            ("open a third", "POST", "/api/v1/sessions", {"session_key": "run-45", "channel_id": "c2"}, ok, 201, no, True),
            ("open past the limit", "POST", "/api/v1/sessions", {"session_key": "run-46", "channel_id": "c2"}, ok, 429, no, True),
            ("read, not active", "GET", "/api/v1/sessions/run-43", no, ok, 200, no, True),
            # A token of town-square alone: c2 is out of its reach, whatever it asks of it.
            ("token, open elsewhere", "POST", "/api/v1/sessions", {"session_key": "tok-1", "channel_id": "c2"}, token, 403, no, True),
            ("token, update elsewhere", "PUT", "/api/v1/sessions/run-44", {"status": "active"}, token, 403, no, True),
            ("token, read elsewhere", "GET", "/api/v1/sessions/run-44", no, token, 403, no, True),
            ("token, finish elsewhere", "DELETE", "/api/v1/sessions/run-44", no, token, 403, no, True),
            ("token, a channel elsewhere", "GET", "/api/v1/channels/c2/sessions", no, token, 403, no, True),
            ("token, its own sessions", "GET", "/api/v1/sessions", no, token, 200, no, True),
            ("token, read its own", "GET", "/api/v1/sessions/run-43", no, {"Authorization": "Bearer " + h.token}, 200, no, True),
            ("finish", "DELETE", "/api/v1/sessions/run-42", no, ok, 200, no, True),
            ("finish again", "DELETE", "/api/v1/sessions/run-42", no, ok, 404, no, True),
            ("finish one not active", "DELETE", "/api/v1/sessions/run-43", no, ok, 200, no, True),
            ("update with links", "PUT", "/api/v1/sessions/run-45", {"status": "active", "links": [{"label": "log", "url": "https://ci.example/45"}]}, ok, 200, no, True),
            ("update, a link that is no web address", "PUT", "/api/v1/sessions/run-45", {"links": [{"label": "x", "url": "file:///etc/passwd"}]}, ok, 400, no, False),
            ("read, with links", "GET", "/api/v1/sessions/run-45", no, ok, 200, no, True),
            ("a channel's active sessions", "GET", "/api/v1/channels/c2/sessions", no, header, 200, no, True),
            ("a channel without any", "GET", "/api/v1/channels/nowhere/sessions", no, ok, 200, no, True),
            ("a channel path that is no route", "GET", "/api/v1/channels/c2/posts", no, ok, 404, "/api/v1/channels/c2/sessions", False),
            ("finish with the outcome", "DELETE", "/api/v1/sessions/run-44", {"status": "failed", "lines": ["3 tests failed"]}, ok, 200, no, True),
            ("finish, body not JSON", "DELETE", "/api/v1/sessions/run-45", b"{", ok, 400, no, False),
            ("display settings", "GET", "/api/v1/display", no, header, 200, no, True),
            ("display settings, no credential", "GET", "/api/v1/display", no, no, 401, no, False),
            ("health, trailing slash", "GET", "/api/v1/health/", no, ok, 404, "/api/v1/health", False),
            ("list, other case", "GET", "/api/v1/Sessions", no, ok, 404, "/api/v1/sessions", False),
            ("create on an item", "POST", "/api/v1/sessions/run-44", {"session_key": "a", "channel_id": "b"}, ok, 404, "/api/v1/sessions", False),
        ]
        for method, path, body in [
            ("GET", "/api/v1/health", no),
            ("GET", "/api/v1/sessions", no),
            ("POST", "/api/v1/sessions", {"session_key": "z", "channel_id": "c"}),
            ("PUT", "/api/v1/sessions/run-44", {"status": "x"}),
            ("DELETE", "/api/v1/sessions/run-44", no),
            ("GET", "/api/v1/sessions/run-44", no),
            ("GET", "/api/v1/channels/c2/sessions", no),
            ("GET", "/api/v1/admin/tokens", no),
            ("POST", "/api/v1/admin/tokens", {"name": "x", "member_channels": True}),
            ("DELETE", "/api/v1/admin/tokens/0123456789abcdef", no),
            ("GET", "/api/v1/admin/sessions", no),
        ]:
            # White space after the value is HTTP's own, dropped before the plugin sees it.
            for auth in (no, "Bearer wrong", "bearer " + h.secret, "Bearer  " + h.secret, "Bearer " + h.secret[:-1],
                         {"X-Pulseboard-Secret": "Bearer " + h.secret}, {"X-Pulseboard-Secret": h.secret[:-1]}):
                cases.append((f"{method} {path} with {auth!r}", method, path, body, auth, 401, no, False))

        for what, method, path, body, auth, want, as_path, valid_request in cases:
            with self.subTest(what):
                status, ctype, data = h.request(method, path, body, headers=auth_headers(auth), auth=False)
                self.assertEqual(status, want, f"{what}: {data!r}")
                documented_path = as_path or path
                req = v.request(h.url, method, documented_path, body, auth)
                if valid_request:
                    v.api.validate_request(req)
                v.response(req, status, ctype, data)
                seen.add((method, template_of(documented_path), status))

        # No credential opens the admin's routes, and the stand-alone host has no users.
        for method, path, body in [("GET", "/api/v1/admin/tokens", no),
                                   ("POST", "/api/v1/admin/tokens", {"name": "x", "member_channels": True}),
                                   ("DELETE", "/api/v1/admin/tokens/0123456789abcdef", no),
                                   ("GET", "/api/v1/admin/sessions", no)]:
            for auth in (ok, header, token, {"Mattermost-User-Id": "standalone-admin"}):
                cases_admin = (f"{method} {path} with {auth!r}", method, path, body, auth)
                with self.subTest(cases_admin[0]):
                    status, ctype, data = h.request(method, path, body, headers=auth_headers(auth), auth=False)
                    self.assertEqual(status, 401, data)
                    v.response(v.request(h.url, method, path, body, auth), status, ctype, data)
                    seen.add((method, template_of(path), status))

        # The answers of a failing host, from the plugin on the in-memory host; then those of the
        # admin's routes to users it signed in.
        faults = subprocess.run([os.environ["PB_FAULTS_BINARY"]], capture_output=True, text=True, timeout=120)
        self.assertEqual(faults.returncode, 0, faults.stderr)
        for line in faults.stdout.splitlines():
            f = json.loads(line)
            with self.subTest(f["name"]):
                if f.get("kind") != "admin":
                    self.assertIn(f["status"], (500, 503), f)
                req = v.request(h.url, f["method"], f["path"])
                v.response(req, f["status"], f["content_type"], f["body"].encode())
                seen.add((f["method"], template_of(f["path"]), f["status"]))

        self.assertEqual(documented(doc) - seen, set(), "documented answers never seen")
        self.assertEqual(seen - documented(doc), set(), "answers seen but not documented")


if __name__ == "__main__":
    unittest.main()
