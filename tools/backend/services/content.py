"""The content service ("content_host"): a track's audio at
"/v1/tracks/<id>?quality=<q>&usage=stream|cache" for a bearer token, as GET
or as HEAD (the player's entity-tag check). A track marked "redirect" is
sent from a signed address on the same host, "/audio/<id>?sig=...", which
wants no token. Range "bytes=a-" and "bytes=a-b" give 206; If-None-Match
with the track's tag gives 304. "/.well-known/connectivity" lists the checks
of the world's "connectivity" section for the health monitor."""
import hashlib
import hmac
import os
import re
import urllib.parse

from exchange import Refusal, Reply, Service

USAGES = ("stream", "cache")


class Content(Service):
    name = "content"

    def __init__(self, world):
        super().__init__(world)
        self._key = os.urandom(16)
        self.route(("GET", "HEAD"), r"/v1/tracks/(?P<track_id>[^/]+)", self._track)
        self.route(("GET", "HEAD"), r"/audio/(?P<track_id>[^/]+)", self._signed)
        self.route(("GET",), r"/\.well-known/connectivity", self._connectivity)

    def _connectivity(self, request):
        with self.world.lock:
            checks = list(self.world.section("connectivity").get("checks", []))
        return Reply.json(200, {"checks": checks})

    def _signature(self, track_id):
        return hmac.new(self._key, track_id.encode(), hashlib.sha256).hexdigest()[:32]

    def _track(self, request, track_id):
        self.world.bearer(request)
        for field in ("quality", "usage"):
            if len(request.query.get(field, [])) != 1:
                raise Refusal(400, "the query needs one %s" % field)
        if request.query["usage"][0] not in USAGES:
            raise Refusal(400, "unknown usage %r" % request.query["usage"][0])
        track = self._lookup(track_id)
        if track.get("redirect"):
            location = "/audio/%s?sig=%s" % (urllib.parse.quote(track_id, safe=""), self._signature(track_id))
            return Reply(302, [("Location", location)])
        return self._audio(request, track_id, track)

    def _signed(self, request, track_id):
        signature = request.query.get("sig", [""])[0]
        if not hmac.compare_digest(signature, self._signature(track_id)):
            raise Refusal(403, "bad signature for %s" % track_id)
        return self._audio(request, track_id, self._lookup(track_id))

    def _lookup(self, track_id):
        with self.world.lock:
            track = self.world.section("tracks").get(track_id)
            track = dict(track) if track is not None else None
        if track is None or "audio" not in track:
            raise Refusal(404, "no audio for track %s" % track_id)
        if track.get("blocked"):
            raise Refusal(451, "track %s is unavailable here" % track_id)
        return track

    def _audio(self, request, track_id, track):
        audio = self.world.audio.bytes_of(track_id, track["audio"])
        etag = track.get("etag") or '"%s"' % hashlib.sha1(audio).hexdigest()[:16]
        headers = [("Content-Type", track.get("mime", "audio/ogg")), ("ETag", etag), ("Accept-Ranges", "bytes")]
        if etag in [t.strip() for t in request.header("if-none-match").split(",")]:
            return Reply(304, [("ETag", etag)])
        first, last = self._range(request.header("range"), len(audio))
        if first is None:
            return Reply(200, headers, audio)
        if first >= len(audio) or first > last:
            raise Refusal(416, "range %s of %d bytes" % (request.header("range"), len(audio)),
                          [("Content-Range", "bytes */%d" % len(audio))])
        last = min(last, len(audio) - 1)
        return Reply(206, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, len(audio)))],
                     audio[first:last + 1])

    @staticmethod
    def _range(header, size):
        """(first, last) of a "bytes=a-" or "bytes=a-b" range; (None, None)
        for none."""
        if not header:
            return None, None
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", header.strip())
        if match is None:
            raise Refusal(416, "unsupported range %r" % header, [("Content-Range", "bytes */%d" % size)])
        return int(match.group(1)), int(match.group(2)) if match.group(2) else size - 1
