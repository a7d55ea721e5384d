"""What a test controls and reads: the journal of the requests the services
received, the script of replies the test asks for, and the plain HTTP
control endpoint on 127.0.0.1 through which it does both and changes the
world.

Control endpoint (JSON bodies and replies; a refusal is 400 with "error"):
  GET  /services   {"api": port, ...}
  GET  /world      the world as it stands
  POST /world      merges a part of a scenario into the world
  POST /reset      the world as loaded, an empty script and journal
  POST /script     one rule or a list of rules (below), in order
  GET  /requests   the journal, oldest first; ?service=NAME for one service
  POST /cut        {"kind": "refuse" | "silent"}: cuts the network between
                   the player and every service (line.py); /reset restores it
  POST /restore    the network back
  GET  /network    {"state": "up" | "refuse" | "silent", "held": connections
                   a silent line holds, "changes": [{"state", "at": Unix
                   time}, ...] oldest first}
  /push/...        the controls of the push service (push_service.py),
                   forwarded; /reset resets it too

A rule answers the next requests that match it, in place of the service:
  match:    "service" (required), "method", "path" (without the query),
            "target" (path and query as sent), "request_json" (a JSON value
            the request's body must contain: objects by their members,
            everything else equal)
  times:    how many requests it answers, 1 unless given; 0: every one
  reply:    "status" with "headers" {name: value} and one of "body" (text),
            "body_base64", "body_file", "json" (a value, sent as
            application/json); without "status" the service answers
  delivery: "delay_ms" before anything; "drop": close without a reply;
            "raw"/"raw_base64": these bytes instead of a reply, then close;
            "stall": send nothing, hold the connection; "stall_after": n
            body bytes, then hold; "cut_after": n body bytes, then close;
            "chunk" bytes at a time with "pause_ms" between them
Rules are tried in the order given; the first that matches answers.

A journal entry: "id", "service", "method", "target", "path", "headers"
(lower-case names, credentials as sent), "at" (the Unix time it arrived),
"body" (text) or "body_base64", "status" (0 when none was sent),
"problems" (what the service found wrong; empty for a request a real back
end accepts)."""
import base64
import http.server
import json
import socketserver
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from exchange import Reply
from line import CUTS
from media import body_bytes

_MATCH = ("service", "method", "path", "target", "request_json")
_REPLY = ("status", "headers", "body", "body_base64", "body_file", "json")
_DELIVERY = ("delay_ms", "drop", "raw", "raw_base64", "stall", "stall_after", "cut_after", "chunk", "pause_ms")


class Journal:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def record(self, service, request):
        entry = {"service": service, "method": request.method, "target": request.target, "path": request.path,
                 "headers": dict(request.headers), "status": 0, "problems": [], "at": time.time()}
        # Shown once answered: a reader polling while the service still works
        # on the reply must not take its status for "nothing sent".
        entry["answered"] = False
        try:
            entry["body"] = request.body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(request.body).decode()
        with self._lock:
            entry["id"] = len(self._entries) + 1
            self._entries.append(entry)
        return entry

    def answered(self, entry, status, problems):
        with self._lock:
            entry["status"] = status
            entry["problems"] = list(problems)
            entry["answered"] = True

    def entries(self, service=None):
        with self._lock:
            return [{k: v for k, v in e.items() if k != "answered"} for e in self._entries
                    if e["answered"] and (service is None or e["service"] == service)]

    def clear(self):
        with self._lock:
            self._entries = []


def _contains(value, part):
    if isinstance(part, dict):
        return isinstance(value, dict) and all(k in value and _contains(value[k], v) for k, v in part.items())
    return value == part


class Rule:
    def __init__(self, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("service"), str):
            raise ValueError("a rule is an object with a \"service\"")
        unknown = set(spec) - set(_MATCH) - set(_REPLY) - set(_DELIVERY) - {"times"}
        if unknown:
            raise ValueError("unknown rule fields: %s" % ", ".join(sorted(unknown)))
        self.match = {k: spec[k] for k in _MATCH if k in spec}
        self.times = int(spec.get("times", 1))
        if self.times < 0:
            raise ValueError("a rule answers 0 (every) or more requests, not %d" % self.times)
        self.reply = None
        if "status" in spec:
            headers = list(spec.get("headers", {}).items())
            if "json" in spec and not any(n.lower() == "content-type" for n, _ in headers):
                headers.append(("Content-Type", "application/json"))
            self.reply = Reply(int(spec["status"]), headers, body_bytes(spec))
        elif set(spec) & set(_REPLY):
            raise ValueError("a reply needs its \"status\"")
        self.delay = spec.get("delay_ms", 0) / 1000
        self.drop = bool(spec.get("drop", False))
        self.raw = None
        if "raw" in spec:
            self.raw = spec["raw"].encode("latin-1")
        elif "raw_base64" in spec:
            self.raw = base64.b64decode(spec["raw_base64"])
        self.stall_after = -1 if spec.get("stall") else spec.get("stall_after")
        self.cut_after = spec.get("cut_after")
        self.chunk = spec.get("chunk")
        self.pause = spec.get("pause_ms", 0) / 1000

    def matches(self, service, request):
        m = self.match
        if m["service"] != service or m.get("method", request.method) != request.method:
            return False
        if m.get("path", request.path) != request.path or m.get("target", request.target) != request.target:
            return False
        if "request_json" in m:
            try:
                return _contains(json.loads(request.body), m["request_json"])
            except ValueError:
                return False
        return True


class Script:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []

    def add(self, specs):
        rules = [Rule(s) for s in (specs if isinstance(specs, list) else [specs])]
        with self._lock:
            self._rules += rules

    def take(self, service, request):
        """The rule that answers this request, used up when it was its last."""
        with self._lock:
            for rule in self._rules:
                if rule.matches(service, request):
                    if rule.times == 1:
                        self._rules.remove(rule)
                    elif rule.times > 1:
                        rule.times -= 1
                    return rule
        return None

    def clear(self):
        with self._lock:
            self._rules = []


def _push_control(backend, method, path, body=None):
    """The push service's (status, reply) to one of its controls."""
    if not backend.push_control:
        return 404, {"error": "the back end runs no push service"}
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (backend.push_control, path), data=body,
                                     method=method)
    try:
        with urllib.request.urlopen(request, timeout=15) as reply:
            return reply.status, json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class _ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        backend = self.server.backend
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query)
        if target.path.startswith("/push/"):
            return self._answer(*_push_control(backend, "GET", target.path[len("/push"):]))
        if target.path == "/services":
            return self._answer(200, backend.ports)
        if target.path == "/world":
            return self._answer(200, backend.world.snapshot())
        if target.path == "/network":
            return self._answer(200, backend.line.view())
        if target.path == "/requests":
            return self._answer(200, backend.journal.entries(query.get("service", [None])[0]))
        self._answer(404, {"error": "no such control: %s" % target.path})

    def do_POST(self):
        backend = self.server.backend
        try:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path.startswith("/push/"):
                return self._answer(*_push_control(backend, "POST", self.path[len("/push"):], body))
            value = json.loads(body) if body else None
            if self.path == "/reset":
                backend.line.set("up")
                backend.line.clear_changes()
                backend.script.clear()
                backend.journal.clear()
                backend.world.reset()
                if backend.push_control:
                    _push_control(backend, "POST", "/reset", b"")
            elif self.path == "/world":
                backend.world.merge(value)
            elif self.path == "/script":
                backend.script.add(value)
            elif self.path == "/cut":
                if not isinstance(value, dict) or value.get("kind") not in CUTS:
                    raise ValueError("a cut is {\"kind\": \"refuse\"} or {\"kind\": \"silent\"}")
                backend.line.set(value["kind"])
            elif self.path == "/restore":
                backend.line.set("up")
            else:
                return self._answer(404, {"error": "no such control: %s" % self.path})
        except (ValueError, TypeError, KeyError, OSError) as e:
            return self._answer(400, {"error": str(e)})
        self._answer(200, {})


class _ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, backend):
        self.backend = backend
        super().__init__(("127.0.0.1", 0), _ControlHandler)


def serve_control(backend):
    """Starts the control endpoint in a thread of its own; its port."""
    server = _ControlServer(backend)
    threading.Thread(target=server.serve_forever, name="control", daemon=True).start()
    return server.server_address[1]
