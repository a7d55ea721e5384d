"""The connectivity service: what the player's health monitor asks to see
whether the network lets it through.

"/check-proxy" answers 200 {"suspect_headers": ""} when the request arrived
as the player sent it, and 409 with the headers that something on the way
added ("via", "forwarded", "x-forwarded-for") when it did not; it wants the
player's "x-tesselmark-deviceid" and "x-tesselmark-player-version".
"/probe/<status>" answers GET, PUT and POST with that status: the targets of
the content service's connectivity checks (the world's "connectivity"
section, {"checks": [{"url", "method", "expected_status"}]})."""
from exchange import Refusal, Reply, Service

ADDED_BY_PROXIES = ("via", "forwarded", "x-forwarded-for")
PLAYER_HEADERS = ("x-tesselmark-deviceid", "x-tesselmark-player-version")


class Connectivity(Service):
    name = "connectivity"

    def __init__(self, world):
        super().__init__(world)
        self.route(("GET",), r"/check-proxy", self._check_proxy)
        self.route(("GET", "PUT", "POST"), r"/probe/(?P<status>[1-5][0-9][0-9])", self._probe)

    def inspect(self, request):
        if request.path != "/check-proxy":
            return []
        return ["no %s header" % name for name in PLAYER_HEADERS if name not in request.headers]

    def _check_proxy(self, request):
        problems = self.inspect(request)
        added = ["%s: %s" % (name, request.header(name)) for name in ADDED_BY_PROXIES if name in request.headers]
        if added:
            return Reply.json(409, {"suspect_headers": ", ".join(added)}, problems=problems)
        return Reply.json(200, {"suspect_headers": ""}, problems=problems)

    def _probe(self, request, status):
        if request.method != "GET" and request.json() != {}:
            raise Refusal(400, "a probe's body is an empty object")
        return Reply(int(status))
