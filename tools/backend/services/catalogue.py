"""The catalogue API ("api_host"): GraphQL on POST "/v2", checked against
catalogue.graphql with graphql-core 3 and run over the world's tracks,
playlists, schedules and accounts.

A request the API would refuse (no JSON object, unknown envelope members, a
document that does not parse or validate, an operation it does not hold,
variables undeclared or of the wrong type) gets 400 with the problems as
GRAPHQL_VALIDATION_FAILED errors; a bearer token that the back end did not
issue gets 401. Without a token only the schema's own fields answer: every
catalogue field fails with UNAUTHENTICATED. A cursor that is no cursor of
the list, a negative page size or a non-positive image size fails its field
with BAD_USER_INPUT, which the journal counts among the problems. Absent
objects are null, without an error."""
import os
import re
import sys
import threading
import urllib.parse

from exchange import Refusal, Reply, Service

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "catalogue.graphql")
ENVELOPE = ("query", "operationName", "variables", "extensions")

# Loaded by Catalogue._load.
graphql = None
_variable_values = None


def _fail(message, code):
    return graphql.GraphQLError(message, extensions={"code": code})


def _iso_country(value):
    if not isinstance(value, str) or not re.fullmatch("[A-Z]{2}", value):
        raise _fail("IsoCountry must be two capital letters, not %r" % (value,), "BAD_USER_INPUT")
    return value


def _connection(items, first, after):
    if first < 0:
        raise _fail("first must not be negative", "BAD_USER_INPUT")
    start = 0
    if after is not None:
        if not after.isdigit():
            raise _fail("%r is no cursor of this list" % after, "BAD_USER_INPUT")
        start = int(after) + 1
    page = items[start:start + first]
    return {
        "pageInfo": {"hasNextPage": start + len(page) < len(items),
                     "endCursor": str(start + len(page) - 1) if page else None},
        "edges": [{"cursor": str(start + i), "node": item} for i, item in enumerate(page)],
    }


def _sized(template):
    def size(info, height, width):
        if height <= 0 or width <= 0:
            raise _fail("image size %dx%d" % (width, height), "BAD_USER_INPUT")
        return template.replace("{width}", str(width)).replace("{height}", str(height))
    return size


class _Catalogue:
    """The GraphQL objects of the world as it stands (the caller holds the
    world's lock while the operation runs)."""

    def __init__(self, world, token):
        self.world = world
        self.token = token

    def _signed_in(self):
        if self.token is None:
            raise _fail("sign in first", "UNAUTHENTICATED")

    def track(self, track_id):
        t = self.world.section("tracks").get(track_id)
        if t is None:
            return None
        node = {"id": track_id, "title": "Title " + track_id,
                "album": {"id": "al-" + track_id, "title": "Album " + track_id},
                "artists": [{"id": "ar-" + track_id, "name": "Artist " + track_id}],
                "durationMs": 200000, "explicit": False, "isAvailable": True, "recognizability": 50, "isrc": None}
        node.update({k: v for k, v in t.items() if k in node or k == "display"})
        available = node["isAvailable"]
        node["isAvailable"] = lambda info, market: available
        image = t.get("image", self.world.urls.get("images", "") + "/" + urllib.parse.quote(track_id) + ".jpg")
        display = dict(node.get("display") or {})
        if image is not None:
            display["image"] = {"size": _sized(image)}
        node["display"] = display or None
        return node

    def playlist(self, playlist_id):
        p = self.world.section("playlists").get(playlist_id)
        if p is None:
            return None
        ids = p.get("tracks", [])

        def statistics(info, market):
            tracks = [t for t in (self.world.section("tracks").get(i) for i in ids) if t is not None]
            playable = [t for t in tracks if t.get("isAvailable", True)]
            return {"total": len(ids), "explicit": sum(bool(t.get("explicit")) for t in tracks),
                    "playable": len(playable),
                    "playableDuration": sum(t.get("durationMs", 200000) for t in playable),
                    "totalDuration": sum(t.get("durationMs", 200000) for t in tracks)}
        return {
            "id": playlist_id, "name": p.get("name", playlist_id), "presentAs": "playlist",
            "snapshot": p.get("snapshot", "s-" + playlist_id), "presets": {"playbackMode": p.get("mode", "linear")},
            "display": {"image": {"sizes": {"teaser": p["image"]}}} if p.get("image") else None,
            "trackStatistics": statistics,
            "tracks": lambda info, market, first, after=None: _connection([self.track(i) for i in ids], first, after),
        }

    def schedule(self, schedule_id):
        s = self.world.section("schedules").get(schedule_id)
        return None if s is None else {"display": None, **s, "id": schedule_id}

    def root(self):
        def signed(resolve):
            def resolver(info, **args):
                self._signed_in()
                return resolve(**args)
            return resolver

        def account(id):
            a = self.world.section("accounts").get(id)
            if a is None:
                return None
            playlists = [p for p in map(self.playlist, a.get("playlists", [])) if p is not None]
            schedules = [s for s in map(self.schedule, a.get("schedules", [])) if s is not None]
            return {"id": id, "musicLibrary": {
                "playlists": lambda info, first, after=None: _connection(playlists, first, after),
                "schedules": lambda info, first, after=None: _connection(schedules, first, after)}}
        return {"account": signed(account), "playlist": signed(lambda id: self.playlist(id)),
                "schedule": signed(lambda id: self.schedule(id)),
                "tracks": signed(lambda ids, market: [self.track(i) for i in ids])}


class Catalogue(Service):
    name = "api"

    def __init__(self, world):
        super().__init__(world)
        self.route(("POST",), r"/v2", self._v2)
        # graphql-core takes a while to load: the listener starts meanwhile.
        self._schema = None
        self._failure = None
        self._loaded = threading.Event()
        threading.Thread(target=self._load, name="schema", daemon=True).start()

    def _load(self):
        global graphql, _variable_values
        try:
            import graphql as module
            from graphql.execution.values import get_variable_values
            if module.version_info.major != 3:
                raise ImportError("graphql-core 3 is needed, found %s" % module.version)
            graphql, _variable_values = module, get_variable_values
            with open(SCHEMA) as f:
                schema = graphql.build_schema(f.read())
            schema.type_map["IsoCountry"].parse_value = _iso_country
            self._schema = schema
        except (ImportError, OSError) as e:
            self._failure = "no GraphQL schema: %s" % e
            print("api: %s" % self._failure, file=sys.stderr, flush=True)
        self._loaded.set()

    def inspect(self, request):
        return self._check(request)[0]

    def _check(self, request):
        """The problems the API refuses the request for, the parsed document
        and the envelope."""
        self._loaded.wait()
        if self._schema is None:
            return [self._failure], None, None
        try:
            body = request.json()
        except Refusal as refusal:
            return refusal.reply.problems, None, None
        if not isinstance(body, dict):
            return ["the body is no JSON object"], None, None
        problems = ["unknown envelope member %r" % k for k in body if k not in ENVELOPE]
        query, name, variables = body.get("query"), body.get("operationName"), body.get("variables")
        if not isinstance(query, str):
            return problems + ["no query text"], None, None
        try:
            document = graphql.parse(query)
        except graphql.GraphQLError as e:
            return problems + [e.message], None, None
        problems += [e.message for e in graphql.validate(self._schema, document)]
        operations = [d for d in document.definitions if isinstance(d, graphql.OperationDefinitionNode)]
        if name:
            operations = [d for d in operations if d.name is not None and d.name.value == name]
        if len(operations) != 1:
            return problems + ["no single operation named %r" % name], document, body
        if variables is not None and not isinstance(variables, dict):
            return problems + ["the variables are no object"], document, body
        declared = {v.variable.name.value for v in operations[0].variable_definitions}
        problems += ["undeclared variable %s" % v for v in (variables or {}) if v not in declared]
        coerced = _variable_values(self._schema, operations[0].variable_definitions, variables or {})
        if isinstance(coerced, list):
            problems += [e.message for e in coerced]
        return problems, document, body

    def _v2(self, request):
        problems, document, body = self._check(request)
        if self._schema is None:
            return Reply.json(500, {"error": self._failure}, problems=problems)
        if problems:
            status = 415 if request.header("content-type").split(";")[0].strip() != "application/json" else 400
            errors = [{"message": p, "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}} for p in problems]
            return Reply.json(status, {"errors": errors}, problems=problems)
        token = self.world.bearer(request, required=False)
        with self.world.lock:
            result = graphql.execute_sync(self._schema, document, root_value=_Catalogue(self.world, token).root(),
                                          variable_values=body.get("variables") or {},
                                          operation_name=body.get("operationName") or None)
        reply = {"data": result.data}
        refused = []
        if result.errors:
            reply["errors"] = []
            for e in result.errors:
                error = e.formatted
                error.setdefault("extensions", {}).setdefault("code", "INTERNAL_SERVER_ERROR")
                reply["errors"].append(error)
                if error["extensions"]["code"] == "BAD_USER_INPUT":
                    refused.append(e.message)
        return Reply.json(200, reply, problems=refused)
