#!/usr/bin/env python3
"""The back end's blocked-tracks resource of a sound zone for the tests:
python3 blocked_tracks_server.py CERT KEY

Prints "PORT <n>" once it listens on 127.0.0.1, then for every request one
line "SEEN <json>" with the method, the raw target, the Authorization header
and the body. The zone id (the path segment, percent-decoded) chooses how
the back end behaves:

  "paged-<n>"      GET: n pages of two items each ("p<page>a", "p<page>b"),
                   the second item of page 2 unblocked
  "failpage2"      GET: page 1 of 3, then 503 for page 2
  "nopages"        GET: one page of items without "pages"
  "wrongpage"      GET: answers every page as page 5 of 9
  "skipitems"      GET: one page with unreadable items between good ones
  "silent"         POST: echoes nothing
  "notarray"       POST/GET: an object where an array belongs
  "badelement"     POST: echoes an element without a track id first
  "broken"         POST/GET: a body that is not JSON
  "down"           POST/GET: 503
  anything else    POST stores and echoes the entries; GET lists what the
                   zone has stored, one page"""
import json
import os
import sys
import threading
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402

STORED = {}
LOCK = threading.Lock()


def reply(conn, status, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, len(data))
    conn.sendall(head.encode() + data)


def item(track_id, blocked=True):
    return {"track_id": track_id, "blocked": blocked, "reasons": ["r-" + track_id], "play_from": {"id": "bk"}}


def get(zone, page):
    if zone.startswith("paged-"):
        pages = int(zone[len("paged-"):])
        return {"items": [item("p%da" % page), item("p%db" % page, page != 2)], "page": page, "pages": pages}
    if zone == "failpage2":
        return {"items": [item("f%d" % page)], "page": page, "pages": 3}
    if zone == "nopages":
        return {"items": [item("only")]}
    if zone == "wrongpage":
        return {"items": [item("w%d" % page)], "page": 5, "pages": 9}
    if zone == "skipitems":
        return {"items": [item("good1"), {"blocked": True}, 7, item("x" * 129), item("good2")], "page": 1,
                "pages": 1}
    if zone == "notarray":
        return {"items": {"track_id": "t"}, "page": 1, "pages": 1}
    with LOCK:
        return {"items": list(STORED.get(zone, {}).values()), "page": 1, "pages": 1}


def post(zone, entries):
    if zone == "silent":
        return []
    if zone == "notarray":
        return {"track_id": "t"}
    if zone == "badelement":
        return [{"blocked": True}] + entries
    with LOCK:
        kept = STORED.setdefault(zone, {})
        for entry in entries:
            kept[entry["track_id"]] = entry
    return entries


def handle(conn):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, body = request
    print("SEEN " + json.dumps({"method": method, "target": target,
                                "auth": headers.get("authorization", ""),
                                "body": json.loads(body) if body else None}), flush=True)
    parts = urlsplit(target)
    segments = parts.path.split("/")
    if len(segments) != 4 or segments[1] != "sound_zones" or segments[3] != "blocked_tracks":
        return reply(conn, "404 Not Found", {"error": "no such resource"})
    zone = unquote(segments[2])
    if zone == "down":
        return reply(conn, "503 Service Unavailable", {"error": "down"})
    if zone == "broken":
        return reply(conn, "200 OK", b'{"items": [')
    if zone == "failpage2" and "page=2&" in target:
        return reply(conn, "503 Service Unavailable", {"error": "down"})
    if method == "POST":
        return reply(conn, "200 OK", post(zone, json.loads(body)))
    query = parse_qs(parts.query)
    return reply(conn, "200 OK", get(zone, int(query.get("page", ["1"])[0])))


if __name__ == "__main__":
    serve_forever(sys.argv[1], sys.argv[2], handle)
