"""The builds service ("build_host"): the latest player build of a platform
at GET "/remote/<platform>/latest", and the build packages it links to.

The reply is the world's "builds" entry of the platform as it stands
({"version", "link", "type", "id", "arguments", "config"}, each optional);
a "link" that begins with "/" names a package of this host and is sent as
this host's address. A bearer token, when one is sent, must be one the back
end issued; without one the reply is the same (the device decides what it
takes from it). An unknown platform is 404.

Packages are the world's "packages" section by path: a body (media.py) or
{"pattern": n} for n bytes of the fixed pattern, sent as
application/octet-stream to anyone."""
from exchange import Refusal, Reply, Service
from media import body_bytes, pattern_bytes


class Builds(Service):
    name = "build"

    def __init__(self, world):
        super().__init__(world)
        self.route(("GET",), r"/remote/(?P<platform>[^/]+)/latest", self._latest)
        self.route(("GET", "HEAD"), r"/packages/.+", self._package)

    def _latest(self, request, platform):
        self.world.bearer(request, required=False)
        with self.world.lock:
            build = self.world.section("builds").get(platform)
            build = dict(build) if build is not None else None
            base = self.world.urls.get(self.name, "")
        if build is None:
            raise Refusal(404, "no build for the platform %r" % platform)
        link = build.get("link")
        if isinstance(link, str) and link.startswith("/"):
            build["link"] = base + link
        return Reply.json(200, build)

    def _package(self, request):
        with self.world.lock:
            package = self.world.section("packages").get(request.path)
            package = dict(package) if package is not None else None
        if package is None:
            raise Refusal(404, "no package at %s" % request.path)
        body = pattern_bytes(int(package["pattern"])) if "pattern" in package else body_bytes(package)
        return Reply(200, [("Content-Type", "application/octet-stream")], body)
