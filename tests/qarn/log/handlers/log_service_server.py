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


def handle(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    _, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        body += chunk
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
