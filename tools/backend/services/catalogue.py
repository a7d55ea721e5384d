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
import urllib.parse

from exchange import Service
from graphql_endpoint import GraphQLEndpoint
from services import flags

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "catalogue.graphql")

# Set once the schema is loaded (Catalogue._adjust).
graphql = None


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
        self._endpoint = GraphQLEndpoint(self.name, SCHEMA, self._adjust)

    @staticmethod
    def _adjust(module, schema):
        global graphql
        graphql = module
        schema.type_map["IsoCountry"].parse_value = _iso_country
        flags.adjust_schema(module, schema)

    def _check(self, request):
        problems, document, body = self._endpoint.check(request)
        return problems + flags.user_context_problems(request, body), document, body

    def inspect(self, request):
        return self._check(request)[0]

    def _v2(self, request):
        problems, document, body = self._check(request)
        refused = self._endpoint.refusal(request, problems)
        if refused is not None:
            return refused
        token = self.world.bearer(request, required=False)
        with self.world.lock:
            root = _Catalogue(self.world, token).root()
            root.update(flags.flag_fields(self.world, token, _fail))
            return self._endpoint.execute(document, body, root)
