#!/usr/bin/env python3
"""The back end's GraphQL API for the client tests:
python3 graphql_server.py CERT KEY SCHEMA [CATALOGUE]

Prints "PORT <n>" once it listens on 127.0.0.1 (TLS with the given
certificate). For every POST it checks the envelope, parses and validates
the query against SCHEMA with graphql-core 3 and coerces its variables, and
prints one line "SEEN <json>" with the path, the Authorization header, the
envelope's keys in order, the operation name, the variables and the
problems found (empty for a request the back end would accept).

The reply is the query executed over a small catalogue, unless a scenario is
asked for: by the path "/scenario/<name>" or by an id variable
"scenario:<name>". Scenarios script what a misbehaving back end or network
does (errors, partial data, rate limits, HTTP failures, broken bodies).

CATALOGUE, when given, is a JSON file read anew for every request, so a test
can change the catalogue between fetches: {"tracks": {id: fields}, "playlists":
{id: {"name", "snapshot", "mode", "tracks": [ids], "fail_from": n, "stuck": b}}}.
Its tracks (any field left out takes a plain value) join the small catalogue;
a playlist's page that starts at index fail_from or later fails; a stuck one
answers every page with its first and the same next cursor."""
import json
import os
import re
import sys
import threading
import time

import graphql
from graphql import GraphQLError, build_schema, execute_sync, parse, validate
from graphql.execution.values import get_variable_values

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from loopback_https import read_request, serve_forever  # noqa: E402

if graphql.version_info.major < 3:
    sys.exit("graphql-core 3 is needed, found %s" % graphql.version)

CURSOR_VARIABLES = ("after", "playlistsAfter", "schedulesAfter")


def iso_country(value):
    if not isinstance(value, str) or not re.fullmatch("[A-Z]{2}", value):
        raise GraphQLError("IsoCountry must be two capital letters, not %r" % (value,))
    return value


def load_schema(path):
    with open(path) as f:
        schema = build_schema(f.read())
    schema.type_map["IsoCountry"].parse_value = iso_country
    return schema


def not_found(kind, key):
    return GraphQLError("%s %s not found" % (kind, key), extensions={"code": "NOT_FOUND"})


def connection(items, first, after):
    if first < 0:
        raise GraphQLError("first must not be negative", extensions={"code": "BAD_USER_INPUT"})
    start = 0
    if after is not None:
        if not after.isdigit():
            raise GraphQLError("bad cursor %r" % after, extensions={"code": "BAD_USER_INPUT"})
        start = int(after) + 1
    page = items[start:start + first]
    return {
        "pageInfo": {"hasNextPage": start + len(page) < len(items),
                     "endCursor": str(start + len(page) - 1) if page else None},
        "edges": [{"cursor": str(start + i), "node": item} for i, item in enumerate(page)],
    }


def make_track(n):
    return {
        "id": "t%d" % n, "title": "Track %d" % n, "album": {"id": "al%d" % n, "title": "Album %d" % n},
        "display": {"colors": {"primary": {"hex": "#112233"}, "secondary": {"hex": "#445566"}},
                    "image": {"size": lambda info, height, width, n=n:
                              "https://img.test/t%d/%dx%d.jpg" % (n, width, height)}},
        "artists": [{"id": "ar%d" % n, "name": "Artist %d" % n}],
        "durationMs": 180000 + n, "explicit": n == 3,
        "isAvailable": lambda info, market: market != "KP",
        "recognizability": 0.5, "isrc": "SEAAA00000%02d" % n,
    }


TRACKS = {"t%d" % n: make_track(n) for n in range(1, 8)}


def make_playlist(pid, name, mode, track_ids, teaser):
    tracks = [TRACKS[t] for t in track_ids]
    return {
        "id": pid, "name": name, "presentAs": "playlist", "snapshot": "snap-" + pid,
        "presets": {"playbackMode": mode},
        "display": {"image": {"sizes": {"teaser": teaser}}} if teaser is not None else None,
        "trackStatistics": lambda info, market: {
            "total": len(tracks), "explicit": sum(t["explicit"] for t in tracks), "playable": len(tracks),
            "playableDuration": sum(t["durationMs"] for t in tracks),
            "totalDuration": sum(t["durationMs"] for t in tracks)},
        "tracks": lambda info, market, first, after=None: connection(tracks, first, after),
    }


PLAYLISTS = {p["id"]: p for p in [
    make_playlist("pl-1", "Morning", "shuffle", ["t1", "t2", "t3", "t4", "t5"], "https://img.test/pl-1.jpg"),
    make_playlist("pl-2", "Evening", "linear", ["t6"], None),
    make_playlist("pl-3", "Night", "linear", [], "https://img.test/pl-3.jpg"),
]}

SCHEDULES = {"sch-1": {
    "id": "sch-1", "name": "Week", "updatedAt": "2024-05-01T10:00:00Z",
    "display": {"image": {"placeholder": "https://img.test/sch-1.png", "sizes": {"teaser": None}}},
    "slots": [{"id": "slot-1", "rrule": "FREQ=WEEKLY;BYDAY=MO", "start": "0800", "duration": 3600,
               "updatedAt": "2024-05-01T10:00:00Z", "collections": ["pl-1", "pl-2"]}],
}, "sch-2": {"id": "sch-2", "name": "Weekend", "updatedAt": "2024-05-02T10:00:00Z", "display": None, "slots": []}}

ACCOUNTS = {"acc-1": {"id": "acc-1", "musicLibrary": {
    "playlists": lambda info, first, after=None: connection(list(PLAYLISTS.values()), first, after),
    "schedules": lambda info, first, after=None: connection(list(SCHEDULES.values()), first, after),
}}}


def lookup(table, kind):
    def resolve(info, id):
        if id not in table:
            raise not_found(kind, id)
        return table[id]
    return resolve


def extra_track(track_id, fields):
    track = {
        "id": track_id, "title": "Title " + track_id, "album": {"id": "al-" + track_id, "title": "Album " + track_id},
        "display": {"image": {"size": "https://img.test/%s.jpg" % track_id}},
        "artists": [{"id": "ar-" + track_id, "name": "Artist " + track_id}],
        "durationMs": 200000, "explicit": False, "isAvailable": True, "recognizability": 50, "isrc": None,
    }
    track.update(fields)
    return track


def extra_catalogue(path):
    """The tracks and playlists of the test's catalogue file."""
    if path is None or not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        catalogue = json.load(f)
    tracks = {i: extra_track(i, fields) for i, fields in catalogue.get("tracks", {}).items()}
    playlists = {}
    for pid, p in catalogue.get("playlists", {}).items():
        items = [tracks.get(t) or TRACKS.get(t) for t in p.get("tracks", [])]
        fail_from = p.get("fail_from")

        def page(info, market, first, after=None, items=items, fail_from=fail_from, stuck=p.get("stuck")):
            start = int(after) + 1 if after is not None and after.isdigit() else 0
            if fail_from is not None and start >= fail_from:
                raise GraphQLError("page at %d failed" % start, extensions={"code": "INTERNAL_SERVER_ERROR"})
            if stuck:
                return {**connection(items, first, None), "pageInfo": {"hasNextPage": True, "endCursor": "stuck"}}
            return connection(items, first, after)
        playlists[pid] = {
            "id": pid, "name": p.get("name", pid), "presentAs": "playlist", "snapshot": p.get("snapshot", "s-" + pid),
            "presets": {"playbackMode": p.get("mode", "linear")}, "display": None,
            "trackStatistics": lambda info, market, n=len(items): {
                "total": n, "explicit": 0, "playable": n, "playableDuration": n * 200, "totalDuration": n * 200},
            "tracks": page,
        }
    return tracks, playlists


def make_root(catalogue_path):
    tracks, playlists = extra_catalogue(catalogue_path)
    return {
        "account": lookup(ACCOUNTS, "account"),
        "playlist": lookup({**PLAYLISTS, **playlists}, "playlist"),
        "schedule": lookup(SCHEDULES, "schedule"),
        "tracks": lambda info, ids, market: [tracks.get(i) or TRACKS.get(i) for i in ids],
    }


def nested(depth):
    return "[" * depth + "]" * depth


def huge_library(count):
    node = {"id": "p", "name": "n", "presentAs": "playlist", "snapshot": "s", "presets": {"playbackMode": "linear"},
            "display": None, "trackStatistics": None}
    return {"account": {"musicLibrary": {"playlists": {
        "pageInfo": {"hasNextPage": False, "endCursor": None},
        "edges": [{"node": node} for _ in range(count)]}}}}


def error(message, code):
    return {"message": message, "extensions": {"code": code}}


def json_reply(body, status="200 OK", headers=()):
    return status, [("Content-Type", "application/json")] + list(headers), json.dumps(body).encode()


SCENARIOS = {
    "errors-with-data": lambda: json_reply({"data": {"playlist": {"id": "x"}},
                                            "errors": [error("gone", "NOT_FOUND")]}),
    "null-data": lambda: json_reply({"data": None}),
    "empty-body": lambda: ("200 OK", [("Content-Type", "application/json")], b""),
    "no-data": lambda: json_reply({"extensions": {"cost": 1}}),
    "empty-error": lambda: json_reply({"data": {"ok": True}, "errors": [error("", "")]}),
    "two-errors": lambda: json_reply({"data": None, "errors": [error("a", "NOT_FOUND"),
                                                               error("b", "UNAUTHORIZED")]}),
    "rate-limited": lambda: json_reply({"data": None, "errors": [error("slow down", "RATE_LIMITED")]},
                                       headers=[("Retry-After", "120")]),
    "http-500": lambda: ("500 Internal Server Error", [], b"oops"),
    "http-429": lambda: ("429 Too Many Requests", [("Retry-After", "120")], b""),
    "not-json": lambda: ("200 OK", [("Content-Type", "text/html")], b"<html>maintenance</html>"),
    "bad-utf8": lambda: ("200 OK", [("Content-Type", "application/json")], b'{"data": {"name": "\xff"}}'),
    "deep": lambda: ("200 OK", [("Content-Type", "application/json")],
                     ('{"data": %s}' % nested(20000)).encode()),
    "wrong-library": lambda: json_reply({"data": {"account": {"musicLibrary": {"playlists": {
        "pageInfo": {"hasNextPage": "maybe", "endCursor": None}, "edges": []}}}}}),
    "null-edge": lambda: json_reply({"data": {"account": {"musicLibrary": {"playlists": {
        "pageInfo": {"hasNextPage": False, "endCursor": None}, "edges": [None]}}}}}),
    "huge-library": lambda: json_reply({"data": huge_library(3000)}),
    "stall": None,
}


def scenario_of(path, variables):
    if path.startswith("/scenario/"):
        return path[len("/scenario/"):]
    values = list(variables.values()) if isinstance(variables, dict) else []
    for value in values:
        for text in value if isinstance(value, list) else [value]:
            if isinstance(text, str) and text.startswith("scenario:"):
                return text[len("scenario:"):]
    return None


def check(schema, keys, body):
    """The problems a back end would refuse the request for, and the parsed document."""
    problems = []
    if keys != ["operationName", "query", "variables"]:
        problems.append("envelope keys %s" % keys)
    query, name, variables = body.get("query"), body.get("operationName"), body.get("variables")
    if not isinstance(query, str):
        return problems + ["no query text"], None
    try:
        document = parse(query)
    except GraphQLError as e:
        return problems + [e.message], None
    problems += [e.message for e in validate(schema, document)]
    operations = {d.name.value: d for d in document.definitions
                  if isinstance(d, graphql.OperationDefinitionNode) and d.name}
    if name not in operations:
        return problems + ["no operation named %r" % name], document
    if variables is not None and not isinstance(variables, dict):
        return problems + ["variables are no object"], document
    variables = variables or {}
    declared = {v.variable.name.value for v in operations[name].variable_definitions}
    problems += ["undeclared variable %s" % v for v in variables if v not in declared]
    problems += ["empty cursor %s" % v for v in CURSOR_VARIABLES if variables.get(v) == ""]
    problems += ["image size %s=%r" % (v, variables[v]) for v in ("imageHeight", "imageWidth")
                 if v in variables and not (isinstance(variables[v], int) and variables[v] > 0)]
    coerced = get_variable_values(schema, operations[name].variable_definitions, variables)
    if isinstance(coerced, list):
        problems += [e.message for e in coerced]
    return problems, document


def run_query(schema, document, body, catalogue_path):
    result = execute_sync(schema, document, root_value=make_root(catalogue_path),
                          variable_values=body.get("variables") or {},
                          operation_name=body.get("operationName"))
    reply = {"data": result.data}
    if result.errors:
        reply["errors"] = [error(e.message, (e.extensions or {}).get("code", "INTERNAL_SERVER_ERROR"))
                           for e in result.errors]
    return json_reply(reply)


def handle(conn, schema, lock, catalogue_path):
    request = read_request(conn)
    if request is None:
        return
    method, target, headers, raw = request
    try:
        pairs = json.loads(raw, object_pairs_hook=lambda p: p)
        keys = [k for k, _ in pairs] if isinstance(pairs, list) else []
        body = json.loads(raw)
    except ValueError:
        keys, body = [], {}
    if not isinstance(body, dict):
        body = {}
    problems, document = check(schema, keys, body) if method == "POST" else (["method %s" % method], None)
    seen = {"path": target, "auth": headers.get("authorization", ""), "api_version": headers.get("x-api-version", ""),
            "keys": keys, "operationName": body.get("operationName"), "variables": body.get("variables"),
            "problems": problems}
    with lock:
        print("SEEN " + json.dumps(seen), flush=True)

    name = scenario_of(target, body.get("variables"))
    if name == "stall":
        time.sleep(30)
        return
    if name is not None:
        status, reply_headers, reply = SCENARIOS[name]()
    elif problems:
        status, reply_headers, reply = json_reply(
            {"errors": [error("; ".join(problems), "GRAPHQL_VALIDATION_FAILED")]}, status="400 Bad Request")
    else:
        status, reply_headers, reply = run_query(schema, document, body, catalogue_path)
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in reply_headers + [("Content-Length", len(reply)), ("Connection", "close")]:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall(head.encode() + b"\r\n" + reply)


def main():
    schema = load_schema(sys.argv[3])
    lock = threading.Lock()
    catalogue_path = sys.argv[4] if len(sys.argv) > 4 else None
    serve_forever(sys.argv[1], sys.argv[2], lambda conn: handle(conn, schema, lock, catalogue_path))


if __name__ == "__main__":
    main()
