"""The radio service ("radio_host"): a sound zone's blocked tracks at
"/sound_zones/<zone>/blocked_tracks", with a bearer token.

GET ?page=p&per_page=n gives {"items", "page", "pages"}, at most the zone's
"page_size" (else MAX_PER_PAGE) items a page; POST takes a JSON array of
entries {"track_id", "blocked", "reasons", "play_from": {"id"}}, keeps each
in place of the zone's entry of its track, and echoes them.

POST "/sound_zones/<zone>/scrobbled_tracks" takes one played track (SCROBBLE
lists its members and their types), keeps it in the zone's
"scrobbled_tracks" and answers 201. A play is reported when it starts and
again, under the same scrobble id, as it goes on and once it has ended:
each such report replaces the kept one and is answered 200, until one with
"iso8601_finished_playing_at" has been kept; after that a report under the
id is answered 409, so a report sent again after a restart counts once."""
import re

from exchange import Refusal, Reply, Service

MAX_PER_PAGE = 100


def _number(request, name):
    values = request.query.get(name, [])
    if len(values) != 1 or not values[0].isdigit() or int(values[0]) < 1:
        raise Refusal(400, "the query needs one positive %s" % name)
    return int(values[0])


def _check_entry(entry):
    if not isinstance(entry, dict) or not isinstance(entry.get("track_id"), str) or not entry["track_id"]:
        raise Refusal(400, "an entry without its track_id: %r" % (entry,))
    if not isinstance(entry.get("blocked"), bool):
        raise Refusal(400, "the entry of %s says not whether it is blocked" % entry["track_id"])
    reasons = entry.get("reasons", [])
    if not isinstance(reasons, list) or not all(isinstance(r, str) for r in reasons):
        raise Refusal(400, "the reasons of %s are no list of texts" % entry["track_id"])
    if not isinstance(entry.get("play_from", {}), dict):
        raise Refusal(400, "the play_from of %s is no object" % entry["track_id"])


SCROBBLE = {
    "audio_format": str, "audio_quality": str, "device_meta": dict, "duration_played_ms": int, "flags": list,
    "iso8601_started_playing_at": str, "played_from": dict, "played_from_context": list, "scrobble_id": str,
    "scrobble_reasons": list, "track_id": str,
}
QUALITIES = ("low", "normal", "high", "extreme", "unknown")
COMPACT_TIME = re.compile(r"\d{14}")
SCROBBLE_ID = re.compile(r"[A-Za-z0-9_-]{11}h")


def _check_scrobble(track):
    if not isinstance(track, dict):
        raise Refusal(400, "the scrobble is no object")
    for key, kind in SCROBBLE.items():
        if not isinstance(track.get(key), kind) or (kind is int and isinstance(track[key], bool)):
            raise Refusal(400, "the scrobble's %s is missing or no %s" % (key, kind.__name__))
    unknown = set(track) - set(SCROBBLE) - {"iso8601_finished_playing_at"}
    if unknown:
        raise Refusal(400, "the scrobble has members the service does not know: %s" % sorted(unknown))
    if not SCROBBLE_ID.fullmatch(track["scrobble_id"]):
        raise Refusal(400, "the scrobble id %r is not one the player makes" % track["scrobble_id"])
    for key in ("iso8601_started_playing_at", "iso8601_finished_playing_at"):
        if key in track and not (isinstance(track[key], str) and COMPACT_TIME.fullmatch(track[key])):
            raise Refusal(400, "the %s %r is no compact UTC time" % (key, track[key]))
    if track["audio_quality"] not in QUALITIES or track["duration_played_ms"] < 0 or not track["track_id"]:
        raise Refusal(400, "the scrobble's quality, duration or track id is out of range")
    if not all(isinstance(f, str) for f in track["flags"] + track["scrobble_reasons"]):
        raise Refusal(400, "the scrobble's flags and reasons are no lists of texts")


class Radio(Service):
    name = "radio"

    def __init__(self, world):
        super().__init__(world)
        self.route(("GET", "POST"), r"/sound_zones/(?P<zone_id>[^/]+)/blocked_tracks", self._blocked_tracks)
        self.route(("POST",), r"/sound_zones/(?P<zone_id>[^/]+)/scrobbled_tracks", self._scrobbled_tracks)

    def _scrobbled_tracks(self, request, zone_id):
        self.world.bearer(request)
        track = request.json()
        _check_scrobble(track)
        with self.world.lock:
            zone = self.world.section("zones").get(zone_id)
            if zone is None:
                raise Refusal(404, "no sound zone %s" % zone_id)
            kept = zone.setdefault("scrobbled_tracks", [])
            taken = next((i for i, t in enumerate(kept) if t["scrobble_id"] == track["scrobble_id"]), None)
            if taken is None:
                kept.append(track)
                return Reply.json(201, {"scrobble_id": track["scrobble_id"]})
            # A play is reported as it starts, again as it goes on (after a
            # pause) and once it has ended; after its end, a report under
            # its id is the same report again.
            before = kept[taken]
            if "iso8601_finished_playing_at" in before or before["track_id"] != track["track_id"]:
                raise Refusal(409, "the scrobble %s was taken already" % track["scrobble_id"])
            kept[taken] = track
        return Reply.json(200, {"scrobble_id": track["scrobble_id"]})

    def _blocked_tracks(self, request, zone_id):
        self.world.bearer(request)
        with self.world.lock:
            if zone_id not in self.world.section("zones"):
                raise Refusal(404, "no sound zone %s" % zone_id)
        if request.method == "GET":
            return self._list(request, zone_id)
        entries = request.json()
        if not isinstance(entries, list):
            raise Refusal(400, "the report is no array")
        for entry in entries:
            _check_entry(entry)
        with self.world.lock:
            zone = self.world.section("zones")[zone_id]
            kept = {e["track_id"]: e for e in zone.get("blocked_tracks", [])}
            kept.update({e["track_id"]: e for e in entries})
            zone["blocked_tracks"] = list(kept.values())
        return Reply.json(200, entries)

    def _list(self, request, zone_id):
        page = _number(request, "page")
        per_page = _number(request, "per_page")
        with self.world.lock:
            zone = self.world.section("zones")[zone_id]
            per_page = min(per_page, zone.get("page_size", MAX_PER_PAGE))
            items = list(zone.get("blocked_tracks", []))
        pages = max(1, -(-len(items) // per_page))
        return Reply.json(200, {"items": items[(page - 1) * per_page:page * per_page], "page": page, "pages": pages})
