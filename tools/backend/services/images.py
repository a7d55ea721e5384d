"""The image host: the album and collection images the catalogue's
addresses point at, by path, for anyone (no token: a public CDN)."""
from exchange import Refusal, Reply, Service
from media import body_bytes


class Images(Service):
    name = "images"

    def __init__(self, world):
        super().__init__(world)
        self.route(("GET", "HEAD"), r"/.+", self._image)

    def _image(self, request):
        with self.world.lock:
            image = self.world.section("images").get(request.path)
            image = dict(image) if image is not None else None
        if image is None:
            raise Refusal(404, "no image at %s" % request.path)
        return Reply(200, [("Content-Type", image.get("type", "image/jpeg"))], body_bytes(image))
