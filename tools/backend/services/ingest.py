"""The error-report service: crash reports as envelopes at
"/api/<project>/envelope/". The "x-sentry-auth" header must carry protocol
version 7 and a key that the world's "crash_keys" section ({key: project})
gives to that project. The body is an envelope: a header line
{"event_id", "sent_at"}, then items of a header line {"type", "length"} and
a payload of that length; an "event" item's payload is the event, which must
have the header's id, a level and a message, and an "error" or "fatal"
event the stack of its crashed thread. A "session" item is a release-health
session update: an id, a known status, its start and its release. An
envelope holds at most one event, and an event or a session; one of
sessions alone needs no event id. The reply is {"id": the event id}, null
for sessions alone."""
import json

from exchange import Refusal, Reply, Service


def _auth_fields(header):
    scheme, _, rest = header.partition(" ")
    if scheme != "Sentry":
        raise Refusal(401, "x-sentry-auth is no Sentry credential: %r" % header)
    fields = {}
    for part in rest.split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    return fields


def _line(body, at):
    end = body.find(b"\n", at)
    end = len(body) if end < 0 else end
    try:
        return json.loads(body[at:end]), end + 1
    except ValueError as e:
        raise Refusal(400, "an envelope line is no JSON: %s" % e)


def _check_event(event, event_id):
    if not isinstance(event, dict) or event.get("event_id") != event_id:
        raise Refusal(400, "the event is not the envelope's %s" % event_id)
    if not isinstance(event.get("level"), str) or not isinstance(event.get("message", {}).get("formatted"), str):
        raise Refusal(400, "the event has no level or message")
    if event["level"] in ("error", "fatal"):
        threads = event.get("threads", {}).get("values", [])
        frames = [f for t in threads if t.get("crashed") for f in t.get("stacktrace", {}).get("frames", [])]
        if not frames or not all(str(f.get("instruction_addr", "")).startswith("0x") for f in frames):
            raise Refusal(400, "the error event has no stack")


SESSION_STATUSES = ("ok", "exited", "crashed", "abnormal")


def _check_session(update):
    if not isinstance(update, dict) or not isinstance(update.get("sid"), str) or not update["sid"]:
        raise Refusal(400, "the session update has no id")
    if update.get("status") not in SESSION_STATUSES or not isinstance(update.get("started"), str):
        raise Refusal(400, "the session update has no known status or no start")
    release = update.get("attrs", {}).get("release") if isinstance(update.get("attrs"), dict) else None
    if not isinstance(release, str) or not release:
        raise Refusal(400, "the session update names no release")


class Ingest(Service):
    name = "ingest"

    def __init__(self, world):
        super().__init__(world)
        self.route(("POST",), r"/api/(?P<project>[0-9]+)/envelope/", self._envelope)

    def _envelope(self, request, project):
        fields = _auth_fields(request.header("x-sentry-auth"))
        with self.world.lock:
            owner = self.world.section("crash_keys").get(fields.get("sentry_key", ""))
        if fields.get("sentry_version") != "7" or owner != project:
            raise Refusal(401, "no key of project %s in %r" % (project, request.header("x-sentry-auth")))
        if request.header("content-type") != "application/x-sentry-envelope":
            raise Refusal(415, "an envelope is application/x-sentry-envelope")
        body = request.body
        header, at = _line(body, 0)
        event_id = header.get("event_id") if isinstance(header, dict) else None
        events = sessions = 0
        while at < len(body):
            item, at = _line(body, at)
            length = item.get("length") if isinstance(item, dict) else None
            if not isinstance(length, int) or at + length > len(body):
                raise Refusal(400, "an item without its length")
            payload = body[at:at + length]
            at += length + 1
            try:
                if item.get("type") == "event":
                    if not isinstance(event_id, str) or len(event_id) != 32:
                        raise Refusal(400, "the envelope header has no event id")
                    _check_event(json.loads(payload), event_id)
                    events += 1
                elif item.get("type") == "session":
                    _check_session(json.loads(payload))
                    sessions += 1
            except ValueError as e:
                raise Refusal(400, "an item is no JSON: %s" % e)
        if events > 1 or events + sessions == 0:
            raise Refusal(400, "an envelope of %d events and %d sessions" % (events, sessions))
        return Reply.json(200, {"id": event_id if events else None})
