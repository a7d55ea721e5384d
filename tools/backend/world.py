"""The back end's state, in memory: what a scenario says, changed by the
services and by the test. Sections (all optional):

  "tokens":    bearer tokens the services accept (until sign-in issues them)
  "tracks":    {id: catalogue fields (the GraphQL Track's), "image" (an
               address; "{width}" and "{height}" are filled in), "audio"
               (see media.py), "mime", "etag", "redirect" (the content
               service sends the audio from a signed address), "blocked"
               (451 Unavailable For Legal Reasons)}
  "playlists": {id: {"name", "snapshot", "mode", "image", "tracks": [ids]}}
  "schedules": {id: the GraphQL Schedule's fields, with its "slots"}
  "accounts":  {id: {"playlists": [ids], "schedules": [ids], "record": the
               account's fields, see services/zone_records.py}}
  "zones":     {id: {"blocked_tracks": [entries], "page_size": n,
                    "errors": [device error records, see services/device_errors.py],
                    "record": the zone's fields, see services/zone_records.py}}
  "locations", "devices": the records of services/zone_records.py
  "images":    {path: a body (see media.py) and its "type"}
  "playback":  the remote playback service (services/playback.py):
               {"session": the zone's Session as the query Me returns it,
               "tokens": playback tokens it accepts beside those it issues,
               "updates": {subscription field: [payloads the live
               connection sends on each subscribe]}}
  "connectivity": {"checks": the content service's connectivity checks,
               see services/connectivity.py}
  "crash_keys": {public key: project id} of the error-report service
  "flags":     {"values": {name: properties (an object, or its JSON text)},
               "resolve_token": the token of every evaluation}
  "builds":    {platform: the builds service's latest build (services/builds.py)}
  "packages":  {path on the builds host: a body (see media.py) or {"pattern": n}}
  "identity":  the auth host's devices, pairing codes and pairings, see
               services/identity.py

A part merged in replaces each entry it names (a null removes it) and each
list section it holds. Callers hold `lock` while they read or change."""
import copy
import threading

from exchange import Refusal

SECTIONS = {"tokens": list, "tracks": dict, "playlists": dict, "schedules": dict, "accounts": dict,
            "zones": dict, "images": dict, "playback": dict, "connectivity": dict,
            "crash_keys": dict, "flags": dict, "builds": dict, "packages": dict, "locations": dict,
            "devices": dict, "identity": dict}


class World:
    def __init__(self, scenario, audio):
        self.lock = threading.RLock()
        self.audio = audio
        # The services' base URLs by name, once they listen.
        self.urls = {}
        self._initial = self._checked(scenario)
        self.data = {}
        self.reset()

    def _checked(self, part):
        if not isinstance(part, dict):
            raise ValueError("a scenario is a JSON object")
        for name, value in part.items():
            if name not in SECTIONS:
                raise ValueError("unknown scenario section %r" % name)
            if not isinstance(value, SECTIONS[name]):
                raise ValueError("the section %r is no %s" % (name, SECTIONS[name].__name__))
        self.audio.prepare({k: v for k, v in part.get("tracks", {}).items() if v is not None})
        return copy.deepcopy(part)

    def reset(self):
        with self.lock:
            self.data = {name: kind() for name, kind in SECTIONS.items()}
            self.data.update(copy.deepcopy(self._initial))

    def merge(self, part):
        part = self._checked(part)
        with self.lock:
            for name, value in part.items():
                if isinstance(value, list):
                    self.data[name] = value
                    continue
                for key, entry in value.items():
                    if entry is None:
                        self.data[name].pop(key, None)
                    else:
                        self.data[name][key] = entry

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.data)

    def section(self, name):
        return self.data[name]

    def bearer(self, request, required=True):
        """The request's bearer token when the back end issued it; None when
        there is none and none is required; else refused with 401."""
        header = request.header("authorization")
        if not header and not required:
            return None
        scheme, _, token = header.partition(" ")
        with self.lock:
            known = token in self.data["tokens"]
        if scheme != "Bearer" or not known:
            error = 'Bearer realm="vantrel"' + (', error="invalid_token"' if header else "")
            raise Refusal(401, "no bearer token" if not header else "unknown bearer token",
                          [("WWW-Authenticate", error)])
        return token
