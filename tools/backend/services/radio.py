"""The radio service ("radio_host"): a sound zone's blocked tracks at
"/sound_zones/<zone>/blocked_tracks", with a bearer token.

GET ?page=p&per_page=n gives {"items", "page", "pages"}, at most the zone's
"page_size" (else MAX_PER_PAGE) items a page; POST takes a JSON array of
entries {"track_id", "blocked", "reasons", "play_from": {"id"}}, keeps each
in place of the zone's entry of its track, and echoes them."""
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


class Radio(Service):
    name = "radio"

    def __init__(self, world):
        super().__init__(world)
        self.route(("GET", "POST"), r"/sound_zones/(?P<zone_id>[^/]+)/blocked_tracks", self._blocked_tracks)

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
