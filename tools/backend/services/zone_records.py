"""The auth host's records of where a device plays: the sound zone,
location, account and device records the player polls, the device and zone
PUTs it reports with, the playback state it reads and posts, and its
metrics. Every call wants a bearer token (world.bearer); ids in paths come
percent-encoded and are matched decoded.

The world (see world.py) holds:
  zones[id]["record"]      the zone's fields ("iso8601_updated_at", "name",
                           "device", "account", "play_from", "settings", ...)
  accounts[id]["record"]   the account's fields
  locations[id]            the location's fields
  devices[id]              {"record": the device's fields ("label",
                           "description", "settings"), "playback_state": the
                           state GET answers, "reported": the last PUT body,
                           "metrics": the posted metrics, oldest first}

  GET  /sound_zones/<id>             {"id", the record's fields, "errors"}
  PUT  /sound_zones/<id>             body {} or {"play_from": {"id", "type"}}
       with the version header; the record takes the play_from and a new
       "iso8601_updated_at" and is answered as the GET answers it
  GET  /locations/<id>, /accounts/<id>  {"id", the record's fields}
  PUT  /devices/<id>                 the device's description; answered with
                                     {"id", the device record's fields}
  GET  /devices/<id>/playback_state  the stored state, {} when none
  POST /devices/<id>/playback_state  {"volume", "paused", "playback_order",
                                     "iso8601_next_slot_start", "slot_state"}
  POST /devices/<id>/metrics         the disk, cache and download figures
A record the world does not hold is 404; a body of the wrong shape 400."""
import copy
import re
import time

from exchange import Refusal, Reply
from services.device_errors import _time_text

API_VERSION = "11"
CHANNEL_TYPES = ("schedule", "collection")
PLAY_ORDERS = ("auto", "linear", "shuffle", "smart_shuffle")
SLOT_STATES = ("unknown", "nothing_scheduled", "no_slots", "active_slot", "no_active_slot",
               "no_active_slot_but_playing", "active_slot_has_no_playable_content", "slots_not_loaded",
               "collection_empty", "collection_not_loaded")
VERSION_KEYS = ("version", "build", "rev")
METRIC_COUNTS = ("disk_free_mb", "disk_total_mb", "disk_used_mb", "max_cache_mb", "cached_minutes")
METRIC_TIMES = ("last_time_download_completed", "iso8601_updated_at")
METRIC_TEXTS = ("ethernet_static_ip", "ethernet_dns1", "ethernet_dns2", "ethernet_gateway", "ethernet_mask",
                "ethernet_ip")
DEVICE_TEXTS = ("name", "api_type", "software_version", "os_version", "platform", "device_type")

ZONE = r"/sound_zones/(?P<zone_id>[^/]+)"
DEVICE = r"/devices/(?P<device_id>[^/]+)"


def _object(request):
    body = request.json()
    if not isinstance(body, dict):
        raise Refusal(400, "the body is no object")
    return body


def _keys(body, expected):
    if set(body) != set(expected):
        raise Refusal(400, "the body's keys are %s, not %s" % (sorted(body), sorted(expected)))


def _count(body, key, top=None):
    value = body.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or value < 0 or (top is not None and value > top):
        raise Refusal(400, "%s is no count%s: %r" % (key, "" if top is None else " up to %d" % top, value))


def _zone_put(request):
    if request.header("x-api-version") != API_VERSION:
        raise Refusal(400, "the zone is put with API version %s, not %r" % (API_VERSION,
                                                                           request.header("x-api-version")))
    body = _object(request)
    if set(body) - {"play_from"}:
        raise Refusal(400, "a zone's put holds only play_from, not %s" % sorted(body))
    if "play_from" in body:
        play_from = body["play_from"]
        if not isinstance(play_from, dict) or set(play_from) != {"id", "type"}:
            raise Refusal(400, "play_from is no {id, type}: %r" % (play_from,))
        if not isinstance(play_from["id"], str) or not play_from["id"]:
            raise Refusal(400, "play_from has no channel id")
        if play_from["type"] not in CHANNEL_TYPES:
            raise Refusal(400, "play_from's type is none of %s: %r" % (CHANNEL_TYPES, play_from["type"]))
    return body


def _device_put(request):
    body = _object(request)
    _keys(body, DEVICE_TEXTS + ("corvo_version", "app_version", "sdk_version", "capabilities"))
    for key in DEVICE_TEXTS:
        if not isinstance(body[key], str):
            raise Refusal(400, "%s is no text" % key)
    for key in ("corvo_version", "sdk_version"):
        version = body[key]
        if not isinstance(version, dict) or not all(isinstance(version.get(k), str) for k in VERSION_KEYS):
            raise Refusal(400, "%s is no {version, build, rev}: %r" % (key, version))
    if not isinstance(body["app_version"], dict):
        raise Refusal(400, "app_version is no object")
    capabilities = body["capabilities"]
    if not isinstance(capabilities, dict):
        raise Refusal(400, "capabilities is no object")
    return body


def _state_post(request):
    body = _object(request)
    _keys(body, ("volume", "paused", "playback_order", "iso8601_next_slot_start", "slot_state"))
    _count(body, "volume", 100)
    if not isinstance(body["paused"], bool):
        raise Refusal(400, "paused is no flag")
    if body["playback_order"] not in PLAY_ORDERS:
        raise Refusal(400, "playback_order is none of %s: %r" % (PLAY_ORDERS, body["playback_order"]))
    _time_text(body, "iso8601_next_slot_start")
    if body["slot_state"] not in SLOT_STATES:
        raise Refusal(400, "slot_state is no channel state: %r" % (body["slot_state"],))
    return body


def _metrics_post(request):
    body = _object(request)
    _keys(body, METRIC_COUNTS + METRIC_TIMES + METRIC_TEXTS + ("ethernet_use_static_ip",))
    for key in METRIC_COUNTS:
        _count(body, key)
    for key in METRIC_TIMES:
        _time_text(body, key)
    if body["ethernet_use_static_ip"] is not False:
        raise Refusal(400, "the device claims a static address")
    for key in METRIC_TEXTS:
        if body[key] != "":
            raise Refusal(400, "%s is set" % key)
    return body


# (method, path pattern, body check) of every call this part takes.
CHECKS = (("PUT", ZONE, _zone_put), ("PUT", DEVICE, _device_put),
          ("POST", DEVICE + "/playback_state", _state_post), ("POST", DEVICE + "/metrics", _metrics_post))


class ZoneRecords:
    def __init__(self, world):
        self.world = world

    def inspect(self, request):
        """What this part finds wrong with a request that a scripted reply
        answers in its place; the world is left alone."""
        patterns = [ZONE, DEVICE, DEVICE + "/playback_state", DEVICE + "/metrics", r"/locations/[^/]+",
                    r"/accounts/[^/]+"]
        if not any(re.fullmatch(p, request.path) for p in patterns):
            return []
        try:
            self.world.bearer(request)
            for method, pattern, check in CHECKS:
                if request.method == method and re.fullmatch(pattern, request.path):
                    check(request)
        except Refusal as refusal:
            return refusal.reply.problems
        return []

    def add_routes(self, service):
        service.route(("GET", "PUT"), ZONE, self._zone)
        service.route(("GET",), r"/locations/(?P<location_id>[^/]+)", self._location)
        service.route(("GET",), r"/accounts/(?P<account_id>[^/]+)", self._account)
        service.route(("PUT",), DEVICE, self._device)
        service.route(("GET", "POST"), DEVICE + "/playback_state", self._playback_state)
        service.route(("POST",), DEVICE + "/metrics", self._metrics)

    def _entry(self, section, key):
        entry = self.world.section(section).get(key)
        if entry is None:
            raise Refusal(404, "no %s %s" % (section[:-1], key))
        return entry

    def _zone(self, request, zone_id):
        self.world.bearer(request)
        body = _zone_put(request) if request.method == "PUT" else None
        with self.world.lock:
            zone = self._entry("zones", zone_id)
            record = zone.setdefault("record", {})
            if body is not None and "play_from" in body:
                record["play_from"] = body["play_from"]
            if body is not None:
                record["iso8601_updated_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            reply = copy.deepcopy(record)
            reply.update({"id": zone_id, "errors": copy.deepcopy(zone.get("errors", []))})
            return Reply.json(200, reply)

    def _location(self, request, location_id):
        self.world.bearer(request)
        with self.world.lock:
            reply = copy.deepcopy(self._entry("locations", location_id))
        reply["id"] = location_id
        return Reply.json(200, reply)

    def _account(self, request, account_id):
        self.world.bearer(request)
        with self.world.lock:
            reply = copy.deepcopy(self._entry("accounts", account_id).get("record", {}))
        reply["id"] = account_id
        return Reply.json(200, reply)

    def _device(self, request, device_id):
        self.world.bearer(request)
        body = _device_put(request)
        with self.world.lock:
            device = self._entry("devices", device_id)
            device["reported"] = body
            reply = copy.deepcopy(device.get("record", {}))
        reply["id"] = device_id
        return Reply.json(200, reply)

    def _playback_state(self, request, device_id):
        self.world.bearer(request)
        body = _state_post(request) if request.method == "POST" else None
        with self.world.lock:
            device = self._entry("devices", device_id)
            if body is not None:
                device["playback_state"] = body
            return Reply.json(200, copy.deepcopy(device.get("playback_state", {})))

    def _metrics(self, request, device_id):
        self.world.bearer(request)
        body = _metrics_post(request)
        with self.world.lock:
            self._entry("devices", device_id).setdefault("metrics", []).append(body)
        return Reply.json(200, {})
