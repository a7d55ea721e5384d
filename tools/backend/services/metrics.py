"""The metrics push gateway ("prometheus_host"): the player's metrics in
Prometheus's text format, pushed to "/metrics/job/<job>/instance/<id>"
with PUT or POST, answered 200; the journal shows what arrived. A body that is not the text format (a
line that is neither a comment nor "name[{labels}] value") is refused
with 400."""
import re

from exchange import Refusal, Reply, Service

SAMPLE = re.compile(r'[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? [-+0-9.eEInfa]+( [0-9]+)?')


class Metrics(Service):
    name = "metrics"

    def __init__(self, world):
        super().__init__(world)
        self.route(("PUT", "POST"), r"/metrics/job/(?P<job>[^/]+)/instance/(?P<instance>[^/]+)", self._push)

    def _push(self, request, job, instance):
        try:
            text = request.body.decode()
        except UnicodeDecodeError:
            raise Refusal(400, "metrics are UTF-8 text")
        for line in text.splitlines():
            if line and not line.startswith("#") and not SAMPLE.fullmatch(line):
                raise Refusal(400, "not a sample line: %r" % line[:120])
        return Reply(200)
