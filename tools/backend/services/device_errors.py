"""The auth host's device errors: the error records of a sound zone, kept
in the world as the zone's "errors" list. Every call wants a bearer token.

  POST /sound_zones/<zone>/sound_zone_errors  creates a record from the
       body {"cause", "info", "type", "unique", "resolved",
       "iso8601_occurred_at"[, "iso8601_resolved_at"]} and answers it with
       its new "id"; with "unique" true an unresolved record of the same
       cause is answered instead (its "info" taken over)
  PUT  /sound_zone_errors/<id>  updates a record from the body {"cause",
       "info", "type", "resolved", "iso8601_occurred_at"[,
       "iso8601_resolved_at"]}; the cause must be the record's
The zone's record, with the list the device reconciles with, is answered
by services/zone_records.py.

A record's times are 14 digits of UTC (YYYYMMDDhhmmss); the resolved time
goes with a resolved record and only with one."""
import re
import time

from exchange import Refusal, Reply

CAUSE = re.compile(r"DEVICE_ERROR_[A-Z0-9_]+")
TYPE = "device_error_type"


def _time_text(body, key):
    value = body.get(key)
    if not isinstance(value, str) or not re.fullmatch(r"\d{14}", value):
        raise Refusal(400, "%s is no 14-digit UTC time: %r" % (key, value))
    try:
        time.strptime(value, "%Y%m%d%H%M%S")
    except ValueError:
        raise Refusal(400, "%s is no time: %r" % (key, value))
    return value


def _checked(request, create):
    """The fields of a create or an update body, refused with 400 when one
    is missing or of the wrong kind."""
    body = request.json()
    if not isinstance(body, dict):
        raise Refusal(400, "the body is no object")
    cause = body.get("cause")
    if not isinstance(cause, str) or not CAUSE.fullmatch(cause):
        raise Refusal(400, "no device error cause: %r" % (cause,))
    if body.get("type") != TYPE:
        raise Refusal(400, "the type is not %s: %r" % (TYPE, body.get("type")))
    if not isinstance(body.get("info"), str):
        raise Refusal(400, "the info is no text")
    if not isinstance(body.get("resolved"), bool):
        raise Refusal(400, "the body says not whether the error is resolved")
    if create and not isinstance(body.get("unique"), bool):
        raise Refusal(400, "a new record says not whether it is unique")
    record = {"type": TYPE, "cause": cause, "info": body["info"], "resolved": body["resolved"],
              "iso8601_occurred_at": _time_text(body, "iso8601_occurred_at")}
    if body["resolved"]:
        record["iso8601_resolved_at"] = _time_text(body, "iso8601_resolved_at")
    elif "iso8601_resolved_at" in body:
        raise Refusal(400, "an unresolved error has no resolved time")
    return body, record


class DeviceErrors:
    def __init__(self, world):
        self.world = world
        # Ids are never given twice, not even across resets of the world,
        # nor after a restart over a world that already holds records.
        self._made = 0

    def inspect(self, request):
        """What this part finds wrong with a request that a scripted reply
        answers in its place; the world is left alone."""
        create = re.fullmatch(r"/sound_zones/[^/]+/sound_zone_errors", request.path)
        update = re.fullmatch(r"/sound_zone_errors/[^/]+", request.path)
        if not ((create and request.method == "POST") or (update and request.method == "PUT")):
            return []
        try:
            self.world.bearer(request)
            _checked(request, bool(create))
        except Refusal as refusal:
            return refusal.reply.problems
        return []

    def add_routes(self, service):
        service.route(("POST",), r"/sound_zones/(?P<zone_id>[^/]+)/sound_zone_errors", self._create)
        service.route(("PUT",), r"/sound_zone_errors/(?P<error_id>[^/]+)", self._update)

    def _zone_entry(self, zone_id):
        zone = self.world.section("zones").get(zone_id)
        if zone is None:
            raise Refusal(404, "no sound zone %s" % zone_id)
        return zone

    def _highest_id(self):
        """The highest number of an "err-N" id in the world as it stands:
        loaded from a scenario or merged in, not only made here."""
        numbers = [0]
        for zone in self.world.section("zones").values():
            for kept in zone.get("errors", []) if isinstance(zone, dict) else []:
                found = re.fullmatch(r"err-(\d+)", str(kept.get("id", ""))) if isinstance(kept, dict) else None
                if found:
                    numbers.append(int(found.group(1)))
        return max(numbers)

    def _create(self, request, zone_id):
        self.world.bearer(request)
        body, record = _checked(request, True)
        with self.world.lock:
            zone = self._zone_entry(zone_id)
            errors = zone.setdefault("errors", [])
            if body["unique"]:
                for kept in errors:
                    if kept["cause"] == record["cause"] and not kept["resolved"]:
                        kept["info"] = record["info"]
                        return Reply.json(200, kept)
            self._made = max(self._made, self._highest_id()) + 1
            record["id"] = "err-%d" % self._made
            errors.append(record)
            return Reply.json(200, record)

    def _update(self, request, error_id):
        self.world.bearer(request)
        _, record = _checked(request, False)
        with self.world.lock:
            for zone in self.world.section("zones").values():
                for kept in zone.get("errors", []):
                    if kept.get("id") != error_id:
                        continue
                    if kept["cause"] != record["cause"]:
                        raise Refusal(400, "the record %s is of %s, not %s" % (error_id, kept["cause"],
                                                                             record["cause"]))
                    kept.pop("iso8601_resolved_at", None)
                    kept.update(record)
                    return Reply.json(200, kept)
        raise Refusal(404, "no device error %s" % error_id)
