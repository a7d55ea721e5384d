"""The log service ("log_host"): a batch of log records, one JSON array of
objects, POSTed to "/" with a bearer token."""
from exchange import Refusal, Reply, Service


class Logs(Service):
    name = "log"

    def __init__(self, world):
        super().__init__(world)
        self.route(("POST",), r"/", self._batch)

    def _batch(self, request):
        self.world.bearer(request)
        batch = request.json()
        if not isinstance(batch, list) or not all(isinstance(record, dict) for record in batch):
            raise Refusal(400, "a batch is an array of record objects")
        return Reply.json(200, {})
