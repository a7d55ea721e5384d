#!/usr/bin/env python3
"""Scripted HTTPS/1.1 server for the request tests: python3 http_test_server.py CERT KEY.

Prints "PORT <n>" once it listens on 127.0.0.1. Each path picks a reply."""
import gzip
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request  # noqa: E402

BODY = bytes((i * 7) % 251 for i in range(100000))


def reply(conn, status, headers, body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n" + body)


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, rest = request
    path, _, query = target.partition("?")
    # "/length?4096": only the first bytes of the body, for tests that take
    # it slowly.
    body = BODY[:int(query)] if query.isdigit() else BODY
    if path == "/length":
        reply(conn, "200 OK", [("Content-Length", len(body))], body)
    elif path == "/chunked":
        reply(conn, "200 OK", [("Transfer-Encoding", "chunked")])
        for i in range(0, len(BODY), 7000):
            part = BODY[i:i + 7000]
            conn.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    elif path == "/close":
        reply(conn, "200 OK", [], BODY)
    elif path == "/gzip":
        packed = gzip.compress(body)
        reply(conn, "200 OK", [("Content-Length", len(packed)), ("Content-Encoding", "gzip")], packed)
    elif path == "/gzip-two":
        # Two members, as a server that compresses in parts sends them.
        packed = gzip.compress(BODY[:40000]) + gzip.compress(BODY[40000:])
        reply(conn, "200 OK", [("Content-Length", len(packed)), ("Content-Encoding", "gzip")], packed)
    elif path == "/gzip-junk":
        packed = gzip.compress(BODY) + b"junk after the member"
        reply(conn, "200 OK", [("Content-Length", len(packed)), ("Content-Encoding", "gzip")], packed)
    elif path == "/redirect-framing":
        reply(conn, "302 Found", [("Location", "/echo-headers"), ("Content-Length", 0),
                                  ("X-Redirect-Content-Length", "5"), ("X-Redirect-Transfer-Encoding", "chunked"),
                                  ("X-Redirect-Connection", "keep-alive"), ("X-Redirect-Host", "elsewhere.example"),
                                  ("X-Redirect-Proxy-Authorization", "Basic cGxhbnRlZA=="),
                                  ("X-Redirect-X-Forwarded-For", "10.0.0.1"), ("X-Redirect-Token", "7")])
    elif path == "/gzip-cut":
        packed = gzip.compress(BODY)[:-20]
        reply(conn, "200 OK", [("Content-Encoding", "gzip")], packed)
    elif path == "/deflate":
        reply(conn, "200 OK", [("Content-Length", 3), ("Content-Encoding", "deflate")], b"abc")
    elif path == "/chunked-cut":
        reply(conn, "200 OK", [("Transfer-Encoding", "chunked")])
        conn.sendall(b"100\r\nabc")
    elif path == "/huge-length":
        reply(conn, "200 OK", [("Content-Length", "2000000000")], b"x" * 100)
    elif path.startswith("/redirect/"):
        n = int(path.split("/")[2])
        if n == 0:
            reply(conn, "200 OK", [("Content-Length", 2), ("X-Seen-Auth", headers.get("authorization", "-"))], b"ok")
        else:
            reply(conn, "302 Found", [("Location", "/redirect/%d" % (n - 1)), ("Content-Length", 0),
                                      ("X-Redirect-Authorization", "Bearer planted"), ("X-Redirect-Token", "7")])
    elif path == "/downgrade":
        reply(conn, "302 Found", [("Location", "http://localhost:1/x"), ("Content-Length", 0)])
    elif path == "/echo-headers":
        body = "\n".join("%s: %s" % kv for kv in sorted(headers.items())).encode()
        reply(conn, "200 OK", [("Content-Length", len(body))], body)
    elif path == "/method":
        reply(conn, "200 OK", [("Content-Length", 0), ("X-Method", method), ("X-Body", len(rest))])
    elif path == "/json":
        body = b'{"a": 1, "b": [true, null]}'
        reply(conn, "200 OK", [("Content-Length", len(body)), ("Content-Type", "application/json")], body)
    elif path == "/big-json":
        big = b'{"a": "' + b"x" * (1 << 20) + b'"}'
        reply(conn, "200 OK", [("Content-Length", len(big)), ("Content-Type", "application/json")], big)
    elif path.startswith("/json-members/"):
        # "/json-members/N": an array of N zeros.
        count = int(path[len("/json-members/"):])
        body = b"[" + b",".join([b"0"] * count) + b"]"
        reply(conn, "200 OK", [("Content-Length", len(body)), ("Content-Type", "application/json")], body)
    elif path.startswith("/json-keys/"):
        # "/json-keys/N": an object of N members, a zone reply gone wide.
        count = int(path[len("/json-keys/"):])
        body = b"{" + b",".join(b'"%d":0' % i for i in range(count)) + b"}"
        reply(conn, "200 OK", [("Content-Length", len(body)), ("Content-Type", "application/json")], body)
    elif path.startswith("/json-bytes/"):
        # "/json-bytes/N": one string member, N bytes in all.
        size = int(path[len("/json-bytes/"):])
        body = b'{"s":"' + b"x" * (size - 8) + b'"}'
        reply(conn, "200 OK", [("Content-Length", len(body)), ("Content-Type", "application/json")], body)
    elif path.startswith("/big-"):
        # "/big-500": a reply of that status whose body is 1 MiB of text.
        big = b"x" * (1 << 20)
        reply(conn, "%s Big" % path[len("/big-"):], [("Content-Length", len(big))], big)
    elif path == "/429":
        reply(conn, "429 Too Many Requests", [("Retry-After", "120"), ("Content-Length", 0)])
    elif path == "/500":
        reply(conn, "500 Internal Server Error", [("Content-Length", 4)], b"oops")
    elif path == "/401":
        reply(conn, "401 Unauthorized", [("Content-Length", 0)])
    elif path == "/404":
        reply(conn, "404 Not Found", [("Content-Length", 4)], b"gone")
    elif path == "/stall":
        reply(conn, "200 OK", [("Content-Length", 1000)], b"x" * 10)
        time.sleep(30)
    elif path == "/drip":
        # The head at once, then a byte every tenth of a second: never
        # silent for long, yet the whole body takes many minutes.
        reply(conn, "200 OK", [("Content-Length", 10000)])
        for _ in range(10000):
            time.sleep(0.1)
            conn.sendall(b"x")
    elif path == "/slow":
        reply(conn, "200 OK", [("Content-Length", 5)], b"")
        time.sleep(float(query or "1"))
        conn.sendall(b"hello")
    else:
        reply(conn, "404 Not Found", [("Content-Length", 0)])


def serve(conn, context):
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            handle(tls)
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    main()
