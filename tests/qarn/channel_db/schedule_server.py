#!/usr/bin/env python3
"""The back end's catalogue API as the schedule channel tests need it:
python3 schedule_server.py CERT KEY SCHEMA REPLY_DIR

Prints "PORT <n>" once it listens on 127.0.0.1. Every POST is validated
against SCHEMA with graphql-core 3 and logged as one line "SEEN <json>" (the
path, the Authorization header, the operation name, the variables and the
problems found). The reply to a "Schedule" operation is the file
REPLY_DIR/<scheduleId>.json, which the test rewrites between fetches: an
object {"status": "200 OK", "body": <the reply>} or, with "raw", a body sent
as it stands. A schedule without a file is answered with a null schedule."""
import json
import os
import sys
import threading

from graphql import build_schema, parse, validate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402


def reply_for(reply_dir, variables):
    schedule_id = (variables or {}).get("scheduleId", "")
    path = os.path.join(reply_dir, os.path.basename(str(schedule_id)) + ".json")
    if not os.path.exists(path):
        return "200 OK", json.dumps({"data": {"schedule": None}}).encode()
    with open(path) as f:
        scripted = json.load(f)
    if "raw" in scripted:
        return scripted.get("status", "200 OK"), scripted["raw"].encode()
    return scripted.get("status", "200 OK"), json.dumps(scripted["body"]).encode()


def handle(conn, schema, reply_dir, lock):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, raw = request
    try:
        body = json.loads(raw)
    except ValueError:
        body = {}
    problems = []
    try:
        problems = [e.message for e in validate(schema, parse(body.get("query", "")))]
    except Exception as e:  # an unparsable query is a problem, not a crash
        problems = [str(e)]
    seen = {"method": method, "path": target, "auth": headers.get("authorization", ""),
            "operationName": body.get("operationName"), "variables": body.get("variables"),
            "problems": problems}
    with lock:
        print("SEEN " + json.dumps(seen), flush=True)
    status, reply = reply_for(reply_dir, body.get("variables"))
    head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, len(reply))
    conn.sendall(head.encode() + reply)


def main():
    with open(sys.argv[3]) as f:
        schema = build_schema(f.read())
    lock = threading.Lock()
    serve_forever(sys.argv[1], sys.argv[2], lambda conn: handle(conn, schema, sys.argv[4], lock))


if __name__ == "__main__":
    main()
