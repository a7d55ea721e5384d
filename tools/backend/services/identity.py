"""The auth host's identity: sign-in, pairing by code, unpairing and the
upgrade of a legacy pairing token. The access and pairing tokens it issues
are JSON Web Tokens signed with HMAC-SHA256 under a key of this process
only; each access token joins the world's accepted bearer tokens.

  POST   /auth  {"grant_type", "username", "password"}, sent without a
         bearer token and with the "X-Tesselmark-Player-Version" and
         "X-API-Version: 11" headers:
         "hardware_vendor_device": username the device id, password its
         vendor secret; "soft_paired_device": username a pairing token,
         password "". Answers {"token", "keys": {"Account", "Device",
         "Location", "SoundZone"}, "principal"}; refused credentials 401
  POST   /devices/pair  {"code", "product_limitation", ...}, no bearer:
         {"device_id": a new pairing token}; an unknown code 404
  DELETE /sound_zones/<zone>/device  (bearer) forgets the zone's pairings
  GET    /devices/pair/upgrade  (bearer of a sign-in with a pairing token):
         the answer of a sign-in whose "token" is a new JWT pairing token,
         which replaces the old one

World section "identity" (all optional):
  "devices":  {device id: {"secret", "zone", "location", "account"}}
  "codes":    {pairing code: {"zone", "location", "account"[, "token": the
              pairing token to hand out instead of a new JWT, e.g. a legacy
              one]}}
  "pairings": {pairing token: {"zone", "location", "account"}}, the tokens
              that sign in; pairing adds to it
  "token_lifetime_secs": of the access tokens, 86400 unless given
  "clock_skew_secs": added to this host's clock in each reply's
              "x-utc-time" header and in the tokens' times, 0 unless given;
              once given, every service's replies carry that clock too"""
import base64
import hashlib
import hmac
import json
import os
import re
import time

from exchange import Refusal, Reply

API_VERSION = "11"
VERSION_HEADER = "x-tesselmark-player-version"


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Identity:
    def __init__(self, world):
        self.world = world
        self._key = os.urandom(32)
        # Access token -> the pairing token it signed in with.
        self._signed_in_with = {}

    def _section(self):
        return self.world.section("identity")

    def _now(self):
        with self.world.lock:
            return time.time() + float(self._section().get("clock_skew_secs", 0))

    def _jwt(self, subject, kind, lifetime):
        now = int(self._now())
        header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64(json.dumps({"sub": subject, "typ": kind, "iat": now, "exp": now + lifetime,
                                   "jti": _b64(os.urandom(6))}).encode())
        signed = (header + "." + payload).encode()
        return header + "." + payload + "." + _b64(hmac.new(self._key, signed, hashlib.sha256).digest())

    def _timed(self, handler):
        """The handler's reply, a refusal too, with this host's clock."""
        def run(request, **params):
            try:
                reply = handler(request, **params)
            except Refusal as refusal:
                reply = refusal.reply
            reply.headers.append(("x-utc-time", "%.3f" % self._now()))
            return reply
        return run

    def add_routes(self, service):
        service.route(("POST",), r"/auth", self._timed(self._sign_in))
        service.route(("POST",), r"/devices/pair", self._timed(self._pair))
        service.route(("GET",), r"/devices/pair/upgrade", self._timed(self._upgrade))
        service.route(("DELETE",), r"/sound_zones/(?P<zone_id>[^/]+)/device", self._timed(self._unpair))

    def inspect(self, request):
        """What this part finds wrong with a request that a scripted reply
        answers in its place."""
        try:
            if request.path == "/auth" and request.method == "POST":
                self._sign_in_body(request)
            elif request.path == "/devices/pair" and request.method == "POST":
                self._pair_body(request)
            elif request.path == "/devices/pair/upgrade" and request.method == "GET":
                self._api_version(request)
            elif re.fullmatch(r"/sound_zones/[^/]+/device", request.path) and request.method == "DELETE":
                self.world.bearer(request)
        except Refusal as refusal:
            return refusal.reply.problems
        return []

    @staticmethod
    def _api_version(request):
        if request.header("x-api-version") != API_VERSION:
            raise Refusal(400, "the X-API-Version header is not %s: %r" % (API_VERSION, request.header("x-api-version")))

    def _sign_in_body(self, request):
        if request.header("authorization"):
            raise Refusal(400, "the sign-in carries an Authorization header")
        self._api_version(request)
        if not request.header(VERSION_HEADER):
            raise Refusal(400, "the sign-in has no X-Tesselmark-Player-Version header")
        body = request.json()
        if not isinstance(body, dict) or set(body) != {"grant_type", "username", "password"}:
            raise Refusal(400, "the sign-in body is not {grant_type, username, password}")
        if not all(isinstance(body[k], str) for k in body):
            raise Refusal(400, "the sign-in body holds a value that is no text")
        if body["grant_type"] not in ("hardware_vendor_device", "soft_paired_device"):
            raise Refusal(400, "unknown grant_type %r" % body["grant_type"])
        return body

    def _pair_body(self, request):
        if request.header("authorization"):
            raise Refusal(400, "the pairing carries an Authorization header")
        body = request.json()
        if not isinstance(body, dict) or not isinstance(body.get("code"), str):
            raise Refusal(400, "the pairing body has no code")
        if "product_limitation" not in body:
            raise Refusal(400, "the pairing body has no product_limitation")
        return body

    @staticmethod
    def _answer(token, place, principal):
        keys = {"Account": place.get("account"), "Device": principal, "Location": place.get("location"),
                "SoundZone": place.get("zone")}
        return Reply.json(200, {"token": token, "keys": keys, "principal": principal})

    def _issue_access(self, principal, pairing=None):
        with self.world.lock:
            lifetime = int(self._section().get("token_lifetime_secs", 86400))
        token = self._jwt(principal, "access", lifetime)
        with self.world.lock:
            self.world.data["tokens"].append(token)
            if pairing is not None:
                self._signed_in_with[token] = pairing
        return token

    def _sign_in(self, request):
        body = self._sign_in_body(request)
        with self.world.lock:
            identity = self._section()
            if body["grant_type"] == "hardware_vendor_device":
                device = identity.get("devices", {}).get(body["username"])
                if device is None or not hmac.compare_digest(str(device.get("secret", "")), body["password"]):
                    raise Refusal(401, "unknown device or wrong secret")
                place, principal, pairing = dict(device), body["username"], None
            else:
                place = identity.get("pairings", {}).get(body["username"])
                if place is None or body["password"] != "":
                    raise Refusal(401, "unknown pairing token")
                place, principal, pairing = dict(place), "paired-" + place.get("zone", ""), body["username"]
        return self._answer(self._issue_access(principal, pairing), place, principal)

    def _pair(self, request):
        body = self._pair_body(request)
        with self.world.lock:
            code = self._section().get("codes", {}).get(body["code"])
            if code is None:
                raise Refusal(404, "no such pairing code")
            place = {k: code.get(k) for k in ("zone", "location", "account")}
            token = code.get("token") or self._jwt("paired-" + str(place["zone"]), "pair", 10 * 365 * 86400)
            self._section().setdefault("pairings", {})[token] = place
        return Reply.json(200, {"device_id": token})

    def _unpair(self, request, zone_id):
        self.world.bearer(request)
        with self.world.lock:
            pairings = self._section().get("pairings", {})
            for token in [t for t, place in pairings.items() if place.get("zone") == zone_id]:
                del pairings[token]
        return Reply.json(200, {})

    def _upgrade(self, request):
        self._api_version(request)
        access = self.world.bearer(request)
        with self.world.lock:
            old = self._signed_in_with.get(access)
            pairings = self._section().setdefault("pairings", {})
            place = pairings.get(old) if old is not None else None
            if place is None:
                raise Refusal(403, "the bearer did not sign in with a pairing token")
            principal = "paired-" + str(place.get("zone"))
            new = self._jwt(principal, "pair", 10 * 365 * 86400)
            del pairings[old]
            pairings[new] = place
        return self._answer(new, place, principal)
