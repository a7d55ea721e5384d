"""The HTTP side that every service shares: one TLS listener per service on
127.0.0.1, each connection in a thread of its own. A request is read whole
(a gzip body unpacked), recorded in the journal, answered by the test's
script or else by the service, and delivered as the script asks: late, in
paced pieces, cut short, stalled, dropped, or as raw bytes."""
import gzip
import http
import http.server
import json
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import zlib

# How long a stalled reply holds its connection when the client never goes.
HOLD_SECONDS = 60


class Request:
    """One request as a service sees it: headers with lower-case names, the
    body as bytes, the path without its query, the query's fields."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def json(self):
        """The body as JSON; a body that is none is refused with 400."""
        if self.header("content-type").split(";")[0].strip() != "application/json":
            raise Refusal(415, "the body must be application/json, not %r" % self.header("content-type"))
        try:
            return json.loads(self.body)
        except ValueError as e:
            raise Refusal(400, "the body is no JSON: %s" % e)


class Reply:
    def __init__(self, status, headers=(), body=b"", problems=()):
        self.status = status
        self.headers = list(headers)
        self.body = body
        self.problems = list(problems)
        # For a 101: takes the connection over once the head is sent,
        # called with the connection's reader and writer.
        self.takeover = None

    @staticmethod
    def json(status, value, headers=(), problems=()):
        return Reply(status, [("Content-Type", "application/json")] + list(headers),
                     json.dumps(value).encode(), problems)


class Refusal(Exception):
    """A request the service refuses; the reply says why, and so does the
    journal."""

    def __init__(self, status, message, headers=()):
        super().__init__(message)
        self.reply = Reply.json(status, {"error": message}, headers, [message])


class Service:
    """A back-end service: routes from a method and a path pattern to a
    handler. A handler gets the request and the pattern's named groups,
    percent-decoded, and returns a Reply or raises a Refusal."""

    name = ""

    def __init__(self, world):
        self.world = world
        self._routes = []
        # Every host answers the health monitor's look at it.
        self.route(("GET",), r"/|/\.well-known/status", self._status)

    def _status(self, request):
        return Reply.json(200, {"status": "ok"})

    def route(self, methods, pattern, handler):
        self._routes.append((methods, re.compile(pattern), handler))

    def inspect(self, request):
        """What the service finds wrong with a request that the script
        answers instead of it."""
        return []

    def serve(self, request):
        reply = self._answer(request)
        # A clock moved on (the identity section's "clock_skew_secs"): every
        # host says what its clock reads, as the sign-in does, so that a
        # player signed in long before follows it at its next exchange.
        with self.world.lock:
            skew = self.world.data.get("identity", {}).get("clock_skew_secs")
        if skew is not None and not any(name.lower() == "x-utc-time" for name, _ in reply.headers):
            reply.headers.append(("x-utc-time", "%.3f" % (time.time() + float(skew))))
        return reply

    def _answer(self, request):
        allowed = []
        for methods, pattern, handler in self._routes:
            match = pattern.fullmatch(request.path)
            if match is None:
                continue
            if request.method not in methods:
                allowed += methods
                continue
            params = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items()}
            try:
                return handler(request, **params)
            except Refusal as refusal:
                return refusal.reply
        if allowed:
            return Refusal(405, "%s is not allowed on %s" % (request.method, request.path),
                           [("Allow", ", ".join(sorted(set(allowed))))]).reply
        return Refusal(404, "no such resource: %s" % request.path).reply


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vantrel-backend"

    def log_message(self, format, *args):  # the journal keeps what happened
        pass

    def _dispatch(self):
        server = self.server
        body, broken = self._read_body()
        headers = {name.lower(): value for name, value in self.headers.items()}
        request = Request(self.command, self.path, headers, body)
        entry = server.journal.record(server.service.name, request)
        if broken is not None:
            server.journal.answered(entry, 400, broken.problems)
            self._send(broken, False, None)
            self.close_connection = True
            return
        rule = server.script.take(server.service.name, request)
        if rule is not None and rule.reply is not None:
            reply = rule.reply
            problems = server.service.inspect(request)
        else:
            reply = self._served(request)
            problems = reply.problems
        delivered = rule is None or not (rule.drop or rule.raw is not None or rule.stall_after == -1)
        server.journal.answered(entry, reply.status if delivered else 0, problems)
        self._deliver(request, reply, rule)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _dispatch

    def _served(self, request):
        """The service's reply; a fault of the back end's own is a 500 that
        names it, in the journal too."""
        try:
            return self.server.service.serve(request)
        except Exception as e:
            traceback.print_exc()
            return Reply.json(500, {"error": "back-end fault: %r" % e}, problems=["back-end fault: %r" % e])

    def _read_body(self):
        """The body, unpacked, and None; or b"" and the 400 reply for a body
        that cannot be read."""
        try:
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = self._read_chunked()
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.headers.get("Content-Encoding", "").lower() == "gzip":
                body = gzip.decompress(body)
            return body, None
        except (ValueError, OSError, EOFError, zlib.error) as e:
            return b"", Refusal(400, "unreadable body: %s" % e).reply

    def _read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def _deliver(self, request, reply, rule):
        if rule is not None and rule.delay:
            time.sleep(rule.delay)
        if rule is not None and rule.drop:
            self.close_connection = True
            return
        if rule is not None and rule.raw is not None:
            self.wfile.write(rule.raw)
            self.close_connection = True
            return
        if rule is not None and rule.stall_after == -1:
            self._hold()
            return
        self._send(reply, request.method == "HEAD", rule)
        if reply.takeover is not None:
            self.wfile.flush()
            self.close_connection = True
            reply.takeover(self.rfile, self.wfile, lambda text, problems: self._journal_message(request, text, problems))

    def _journal_message(self, request, text, problems):
        """One message received on a taken-over connection, in the journal
        as a request of method "WS" to the upgrade's target."""
        server = self.server
        entry = server.journal.record(server.service.name, Request("WS", request.target, {}, text.encode()))
        server.journal.answered(entry, 0, problems)

    def _send(self, reply, head_only, rule):
        names = {name.lower() for name, _ in reply.headers}
        headers = list(reply.headers)
        if reply.status != 101 and "content-length" not in names and "transfer-encoding" not in names:
            headers.append(("Content-Length", str(len(reply.body))))
        head = "HTTP/1.1 %d %s\r\n" % (reply.status, reason(reply.status))
        head += "".join("%s: %s\r\n" % (name, value) for name, value in headers)
        self.wfile.write(head.encode("latin-1") + b"\r\n")
        body = b"" if head_only or reply.status in (204, 304) else reply.body
        if rule is None:
            self.wfile.write(body)
            return
        if rule.cut_after is not None or rule.stall_after is not None:
            body = body[:rule.cut_after if rule.cut_after is not None else rule.stall_after]
        piece = rule.chunk or max(len(body), 1)
        for at in range(0, len(body), piece):
            self.wfile.write(body[at:at + piece])
            if rule.pause and at + piece < len(body):
                time.sleep(rule.pause)
        if rule.cut_after is not None:
            self.close_connection = True
        elif rule.stall_after is not None:
            self._hold()

    def _hold(self):
        """Sends nothing more until the client goes (or HOLD_SECONDS)."""
        self.close_connection = True
        conn = self.connection
        conn.settimeout(0.5)
        give_up = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < give_up:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class _TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The line (line.py) connects here for each of the player's connections
    # from one thread: a burst of them must not wait for a full backlog.
    request_queue_size = 64

    def __init__(self, service, journal, script, context):
        self.service = service
        self.journal = journal
        self.script = script
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # never finishes it holds up nobody else.
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        conn.settimeout(None)
        try:
            super().finish_request(conn, client_address)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        print("%s: a connection failed: %r" % (self.service.name, sys.exc_info()[1]), file=sys.stderr, flush=True)


def serve_service(service, journal, script, context):
    """Starts the service's listener in a thread of its own; its port."""
    server = _TlsServer(service, journal, script, context)
    threading.Thread(target=server.serve_forever, name=service.name, daemon=True).start()
    return server.server_address[1]
