"""The auth host ("auth_host"). Its resources come from parts, one module
each, so that the services of one host can grow side by side: PARTS lists
them, and each adds its routes to the host."""
from exchange import Service
from services.device_errors import DeviceErrors
from services.identity import Identity
from services.zone_records import ZoneRecords

PARTS = (DeviceErrors, Identity, ZoneRecords)


class Auth(Service):
    name = "auth"

    def __init__(self, world):
        super().__init__(world)
        self._parts = [part(world) for part in PARTS]
        for part in self._parts:
            part.add_routes(self)

    def inspect(self, request):
        return [problem for part in self._parts for problem in part.inspect(request)]
