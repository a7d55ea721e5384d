#!/usr/bin/python3
"""The back end's push service: one websocket per player over TLS, speaking
the push protocol (one JSON object per text message).

    push_service.py --cert FILE --key FILE

Runs under Debian's python3, the interpreter of python3-websockets; the
back end (backend.py) starts it and forwards its controls. Prints
"PUSH <port>" (the service) and "CONTROL <port>" (plain HTTP on 127.0.0.1).

To a player it sends a Welcome once connected, answers "Heartbeat" with a
heartbeat, and acknowledges "Authorize", "Subscribe", "Unsubscribe" and
"Message" (an "Authorize" whose "Token" is not the connection's bearer
token gets an "AuthorizationError"). It keeps the subscribed URIs.

Controls (JSON bodies and replies):
  GET  /journal        what happened, oldest first: {"kind": "upgrade",
                       "target", "headers": [[name, value], ...] as sent},
                       {"kind": "received", "message"}, {"kind": "closed"}
  GET  /subscriptions  the URIs the current connection has subscribed
  POST /script         changes the behaviour: "welcome" (false: none),
                       "session_id", "heartbeat_ms", "session_timeout_ms",
                       "answer_heartbeats", "silent" (answer nothing at
                       all), "refuse_upgrade" (a status), "refuse_once"
                       (URIs whose next request gets an AuthorizationError),
                       "refuse_always" (every request but Authorize gets one)
  POST /send           sends the body as one text message ("text": raw text)
  POST /drop           closes the current connection (code 1000)
  POST /pings          {"count": N}: N pings as fast as the connection
                       takes them, no pong waited for
  POST /flood          {"kind", "count": N}: N frames of a kind of
                       websocket_session.flood_frames, or N messages that
                       call for nothing ("message" of no subscription,
                       "heartbeat"), or N Welcomes as the connection's
                       first ("welcome"), or N times the body's "message"
                       ("message" given: any message, such as one on a
                       subscribed URI), written at once; {"messages": [...]}:
                       each message of the list once ("count" times over,
                       1 if not given), written at once
  POST /reset          the behaviour and journal as at the start
"""
import argparse
import asyncio
import http
import http.server
import json
import os
import ssl
import struct
import sys
import threading

import websockets

from websocket_session import TEXT, flood_frames

# Messages of the push protocol that call for nothing from the player.
PUSH_FLOOD_TEXTS = {"message": '{"Type":"Message","URI":"/nowhere","Data":{}}', "heartbeat": '{"Type":"Heartbeat"}'}


def text_frame(text):
    """One unmasked text frame of text."""
    payload = text.encode()
    size = len(payload)
    if size < 126:
        head = bytes([0x80 | TEXT, size])
    elif size < 1 << 16:
        head = bytes([0x80 | TEXT, 126]) + struct.pack("!H", size)
    else:
        head = bytes([0x80 | TEXT, 127]) + struct.pack("!Q", size)
    return head + payload


def push_flood_frames(kind, count, message=None, welcome=None, messages=None):
    """count frames of kind (or of message, or of the list of messages, when
    given), unmasked, as one write; ValueError for an unknown kind."""
    if messages is not None:
        return b"".join(text_frame(m if isinstance(m, str) else json.dumps(m)) for m in messages) * count
    if message is not None:
        return text_frame(message if isinstance(message, str) else json.dumps(message)) * count
    if kind == "welcome":
        return text_frame(json.dumps(welcome)) * count
    if kind not in PUSH_FLOOD_TEXTS:
        return flood_frames(kind, count)
    return text_frame(PUSH_FLOOD_TEXTS[kind]) * count


DEFAULTS = {"welcome": True, "session_id": "session-1", "heartbeat_ms": 60000, "session_timeout_ms": 5000,
            "answer_heartbeats": True, "silent": False, "refuse_upgrade": 0, "refuse_once": [],
            "refuse_always": False}


class PushService:
    def __init__(self):
        self.lock = threading.Lock()
        self.loop = None
        self.reset()

    def reset(self):
        with self.lock:
            self.script = json.loads(json.dumps(DEFAULTS))
            self.journal = []
            self.subscriptions = []
        self.current = None

    def note(self, entry):
        with self.lock:
            self.journal.append(entry)

    def setting(self, key):
        with self.lock:
            return self.script[key]

    async def process_request(self, path, headers):
        # Like every host, it answers the health monitor's plain look at it.
        if headers.get("Upgrade", "").lower() != "websocket" and path in ("/", "/.well-known/status"):
            body = b'{"status": "ok"}'
            return http.HTTPStatus.OK, [("Content-Type", "application/json"),
                                        ("Content-Length", str(len(body)))], body
        self.note({"kind": "upgrade", "target": path, "headers": [[n, v] for n, v in headers.raw_items()]})
        status = self.setting("refuse_upgrade")
        if status:
            return http.HTTPStatus(status), [("Content-Length", "0")], b""
        return None

    def answer(self, message, bearer):
        """The service's answer to one message of the player, or None."""
        kind = message.get("Type")
        if kind == "Heartbeat":
            return {"Type": "Heartbeat"} if self.setting("answer_heartbeats") else None
        uri = message.get("URI")
        with self.lock:
            refused = uri in self.script["refuse_once"] and kind != "Authorize"
            if refused:
                self.script["refuse_once"].remove(uri)
            refused = refused or (self.script["refuse_always"] and kind != "Authorize")
        if kind == "Authorize" and message.get("Token") != bearer:
            refused = True
        if refused:
            return {"Type": "Error", "Id": message.get("Id"), "Error": {"Type": "AuthorizationError"}}
        with self.lock:
            if kind == "Subscribe" and uri not in self.subscriptions:
                self.subscriptions.append(uri)
            elif kind == "Unsubscribe" and uri in self.subscriptions:
                self.subscriptions.remove(uri)
        return {"Type": "Ack", "Id": message.get("Id"), "URI": uri}

    async def session(self, websocket, path=None):
        self.current = websocket
        with self.lock:
            self.subscriptions = []
        bearer = websocket.request_headers.get("Authorization", "").removeprefix("Bearer ")
        try:
            if self.setting("welcome"):
                await websocket.send(json.dumps(self.welcome()))
            async for text in websocket:
                try:
                    message = json.loads(text)
                except ValueError:
                    message = {"unreadable": text}
                self.note({"kind": "received", "message": message})
                if self.setting("silent") or not isinstance(message, dict):
                    continue
                reply = self.answer(message, bearer)
                if reply is not None:
                    await websocket.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.note({"kind": "closed"})
            if self.current is websocket:
                self.current = None

    def welcome(self):
        return {"Type": "Welcome", "Welcome": {
            "Id": self.setting("session_id"), "Heartbeat": self.setting("heartbeat_ms"),
            "SessionTimeout": self.setting("session_timeout_ms")}}

    def run_on_loop(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(10)


async def ping_flood(websocket, count):
    try:
        for i in range(count):
            # Each its own payload: the library refuses two pings alike.
            await websocket.ping(b"flood %d" % i)
    except websockets.ConnectionClosed:
        pass


def control_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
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
            with service.lock:
                if self.path == "/journal":
                    return self._answer(200, list(service.journal))
                if self.path == "/subscriptions":
                    return self._answer(200, list(service.subscriptions))
            self._answer(404, {"error": "no such control: %s" % self.path})

        def do_POST(self):
            try:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                value = json.loads(body) if body else None
                if self.path == "/reset":
                    service.reset()
                elif self.path == "/script":
                    unknown = set(value) - set(DEFAULTS)
                    if unknown:
                        raise ValueError("unknown push settings: %s" % ", ".join(sorted(unknown)))
                    with service.lock:
                        service.script.update(value)
                elif self.path in ("/send", "/drop", "/pings", "/flood"):
                    websocket = service.current
                    if websocket is None:
                        return self._answer(409, {"error": "no player is connected"})
                    if self.path == "/drop":
                        # Not waited for: the close handshake needs the
                        # player, whose test may be the one calling here.
                        asyncio.run_coroutine_threadsafe(websocket.close(1000), service.loop)
                    elif self.path == "/pings":
                        asyncio.run_coroutine_threadsafe(ping_flood(websocket, int(value["count"])), service.loop)
                    elif self.path == "/flood":
                        frames = push_flood_frames(value.get("kind"), int(value.get("count", 1)),
                                                   value.get("message"), service.welcome(), value.get("messages"))
                        service.loop.call_soon_threadsafe(websocket.transport.write, frames)
                    else:
                        text = value["text"] if isinstance(value, dict) and "text" in value else json.dumps(value)
                        service.run_on_loop(websocket.send(text))
                else:
                    return self._answer(404, {"error": "no such control: %s" % self.path})
            except (ValueError, TypeError, KeyError, OSError, websockets.ConnectionClosed) as e:
                return self._answer(400, {"error": str(e)})
            self._answer(200, {})
    return Handler


async def serve(service, context):
    service.loop = asyncio.get_running_loop()
    # The player keeps the connection alive with its own heartbeats.
    async with websockets.serve(service.session, "127.0.0.1", 0, ssl=context, ping_interval=None,
                                process_request=service.process_request, compression=None) as server:
        print("PUSH %d" % server.sockets[0].getsockname()[1], flush=True)
        control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), control_handler(service))
        control.daemon_threads = True
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print("CONTROL %d" % control.server_address[1], flush=True)
        await asyncio.Future()


def end_with_parent():
    """Ends this process once the back end that started it is gone, killed
    or not: only the back end holds the other end of standard input."""
    def wait():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)
    threading.Thread(target=wait, daemon=True).start()


def main():
    end_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    try:
        asyncio.run(serve(PushService(), context))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
