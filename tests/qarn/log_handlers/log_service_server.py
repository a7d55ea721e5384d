#!/usr/bin/env python3
"""The back end's log service for the upload tests: python3 log_service_server.py CERT KEY.

Prints "PORT <n>" once it listens on 127.0.0.1. Each POST is appended to
posts.jsonl in the working directory as {"auth", "path", "body"}; while a
file named "fail" exists there, it answers 500."""
import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request  # noqa: E402


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    _, target, headers, body = request
    if os.path.exists("fail"):
        status = "500 Internal Server Error"
    else:
        status = "200 OK"
        with open("posts.jsonl", "a") as out:
            out.write(json.dumps({"auth": headers.get("authorization", ""), "path": target,
                                  "body": body.decode("utf-8")}) + "\n")
    conn.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}" % status).encode())


def serve(conn):
    try:
        handle(conn)
    except Exception:
        pass
    finally:
        conn.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except Exception:
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
