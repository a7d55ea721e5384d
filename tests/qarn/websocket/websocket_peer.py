"""Websocket peers of the websocket client's tests on 127.0.0.1, one mode per
process; prints "PORT <n>" once it listens, then one line per event.

serve: a python3-websockets server (it fails a connection whose frames are
  not masked). It echoes each text message, except the commands:
  "headers" sends the request's path and headers as JSON; "fragments"
  sends one text message in three fragments; "binary" sends a binary message,
  then the text "after binary"; "ping" pings and sends "pong received" once
  the answer came; "pong" sends a pong not asked for, then "after pong"; "close:CODE" closes with that code; "burst" sends three
  messages at once; "big:N" sends a message of N bytes. Prints "RECV <text>"
  and, at the end, "CLOSED <code>".
Raw modes, one connection each, the upgrade answered by hand:
  wrong-accept, no-accept, status-401: a broken answer to the upgrade;
  stall: reads the request and never answers;
  long-head: a response head of over 512 bytes in pieces, a text frame
    "hello" in the same write as its end;
  bare-close: a close frame without a code, then prints "REPLY <hex>" of
    what the client answers;
  masked: sends a masked text frame, which only a client may send;
  silent: never answers anything after the upgrade, pings included;
  no-read: stops reading after the upgrade (small receive buffer);
  drop: closes the connection 100 ms after the upgrade.
  split-header: an upgrade answer of 511 bytes with the first byte of a text
    frame "hello" in the same write, then a text frame of 132 bytes whose
    header comes in two writes;
  ping-flood:N, ping-flood-drain:N: N pings of 125 bytes as fast as the
    client takes them, never reading (small receive buffer); prints
    "BLOCKED <pings sent>" when the client has taken nothing for 2 s, else
    "SENT N". The drain mode then reads and prints "PONGS N" once a pong has
    come for each ping (or the count of those that came before the client
    ended the connection).
  message-then-pings:N: reads the client's first bytes, sends N pings,
    prints "PINGS N" and reads nothing more.
  fragments:N: one text message of N bytes "f", one byte a frame, then
    prints "SENT N" (or "ENDED" when the client ended the connection
    first) and reads.
"""
import asyncio
import base64
import hashlib
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(text):
    print(text, flush=True)


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def upgrade_answer(headers, accept=None, extra=""):
    if accept is None:
        accept = accept_for(headers.get("sec-websocket-key", ""))
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n%s\r\n" % (accept, extra)).encode()


def text_frame(text):
    data = text.encode()
    if len(data) < 126:
        return bytes([0x81, len(data)]) + data
    return bytes([0x81, 126]) + len(data).to_bytes(2, "big") + data


PING = bytes([0x89, 125]) + b"p" * 125
# What the client answers each with: a masked pong of the same payload.
PONG_BYTES = 2 + 4 + 125


def read_pongs(conn, count):
    received = 0
    # A bound, not a wait: a sanitized client on a loaded machine took more
    # than a minute to answer 20,000 pings.
    give_up = time.monotonic() + 240
    while received < count * PONG_BYTES and time.monotonic() < give_up:
        readable, _, _ = select.select([conn], [], [], 1)
        if readable:
            data = conn.recv(65536)
            if not data:
                break
            received += len(data)
    say("PONGS %d" % (received // PONG_BYTES))


def flood_pings(conn, count, drain):
    conn.setblocking(False)
    data = memoryview(PING * count)
    offset = 0
    reader = None
    while offset < len(data):
        _, writable, _ = select.select([], [conn], [], 2)
        if not writable:
            say("BLOCKED %d" % (offset // len(PING)))
            if not drain:
                time.sleep(60)
                return
            reader = threading.Thread(target=read_pongs, args=(conn, count), daemon=True)
            reader.start()
            continue
        try:
            offset += conn.send(data[offset:offset + 65536])
        except BlockingIOError:
            pass
        except OSError:
            say("ENDED %d" % (offset // len(PING)))
            return
    say("SENT %d" % count)
    if reader is None and drain:
        read_pongs(conn, count)
    elif reader is not None:
        reader.join()
    elif not drain:
        time.sleep(60)


def raw_mode(mode, conn):
    request = read_request(conn)
    if request is None:
        return
    headers = request[2]
    if mode == "stall":
        while conn.recv(4096):
            pass
        return
    if mode == "wrong-accept":
        conn.sendall(upgrade_answer(headers, accept=accept_for("another key")))
    elif mode == "no-accept":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    elif mode == "status-401":
        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
    elif mode == "split-header":
        bare = len(upgrade_answer(headers, extra="X-Padding: \r\n"))
        answer = upgrade_answer(headers, extra="X-Padding: %s\r\n" % ("p" * (511 - bare)))
        conn.sendall(answer + text_frame("hello"))
        second = text_frame("s" * 132)
        time.sleep(0.05)
        conn.sendall(second[:3])
        time.sleep(0.05)
        conn.sendall(second[3:])
    elif mode == "long-head":
        answer = upgrade_answer(headers, extra="X-Padding: %s\r\n" % ("p" * 700))
        conn.sendall(answer[:300])
        time.sleep(0.05)
        conn.sendall(answer[300:] + text_frame("hello"))
    else:
        conn.sendall(upgrade_answer(headers))
    if mode == "masked":
        mask = b"\x01\x02\x03\x04"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(b"masked"))
        conn.sendall(bytes([0x81, 0x80 | len(data)]) + mask + data)
    if mode.startswith("ping-flood"):
        name, count = mode.split(":")
        flood_pings(conn, int(count), name == "ping-flood-drain")
        return
    if mode.startswith("fragments:"):
        count = int(mode.split(":")[1])
        frames = b"\x01\x01f" + b"\x00\x01f" * (count - 2) + b"\x80\x01f"
        try:
            conn.sendall(frames)
            say("SENT %d" % count)
        except OSError:
            say("ENDED")
            return
    if mode.startswith("message-then-pings"):
        count = int(mode.split(":")[1])
        conn.recv(64)
        conn.sendall(PING * count)
        say("PINGS %d" % count)
        time.sleep(60)
        return
    if mode == "bare-close":
        conn.sendall(b"\x88\x00")
        conn.settimeout(5)
        try:
            say("REPLY " + conn.recv(64).hex())
        except OSError:
            say("REPLY none")
    elif mode == "drop":
        time.sleep(0.1)
        return
    elif mode == "no-read":
        time.sleep(60)
        return
    # Reads without ever answering, so a client's pings go unanswered.
    conn.settimeout(60)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve_raw(mode):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "no-read" or mode.startswith("ping-flood"):
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])

    def handle(conn):
        with conn:
            raw_mode(mode, conn)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


async def serve_websockets():
    import json
    import websockets

    async def handler(ws, path=None):
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    say("RECV binary %d" % len(message))
                    continue
                say("RECV " + message[:200])
                if message == "headers":
                    await ws.send(json.dumps({"path": ws.path, "headers": dict(ws.request_headers.raw_items())}))
                elif message == "fragments":
                    await ws.send(["frag", "mented ", "text"])
                elif message == "binary":
                    await ws.send(b"\x00\x01\x02")
                    await ws.send("after binary")
                elif message == "ping":
                    await (await ws.ping())
                    await ws.send("pong received")
                elif message == "pong":
                    await ws.pong(b"unasked")
                    await ws.send("after pong")
                elif message.startswith("close:"):
                    await ws.close(code=int(message[6:]), reason="bye")
                elif message == "burst":
                    for text in ("one", "two", "three"):
                        await ws.send(text)
                elif message.startswith("flood:"):
                    for index in range(int(message[6:])):
                        await ws.send("flood %d" % index)
                elif message.startswith("big:"):
                    await ws.send("b" * int(message[4:]))
                else:
                    await ws.send(message)
        finally:
            say("CLOSED %d" % ws.close_code)

    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["chat"], max_size=None,
                                ping_interval=None) as server:
        say("PORT %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve_websockets())
    else:
        serve_raw(sys.argv[1])
