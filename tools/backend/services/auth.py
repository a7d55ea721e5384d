"""The auth host ("auth_host"). Its resources come from parts, one module
each, so that the services of one host can grow side by side: PARTS lists
them, and each adds its routes to the host."""
from exchange import Service
from services.device_errors import DeviceErrors

PARTS = (DeviceErrors,)


class Auth(Service):
    name = "auth"

    def __init__(self, world):
        super().__init__(world)
        for part in PARTS:
            part(world).add_routes(self)
