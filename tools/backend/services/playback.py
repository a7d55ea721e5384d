"""The remote playback service ("vesk_host"): GraphQL on POST "/api/control"
(createPlaybackClient, transferPlayback; the device's access token) and on
POST "/api/playback" (the query Me and the reports, play-from and queue
mutations; a playback token that createPlaybackClient issued, or one of the
world's "playback" "tokens"), each checked against playback.graphql with
graphql-core 3 like the catalogue.

An operation that names a field of the other endpoint, a time that is no
UTC text with milliseconds, a Long that is no integer or an event that is
no object is refused as GRAPHQL_VALIDATION_FAILED. The device's access
token on the playback endpoint, or a playback token on the control
endpoint, gets 401. Every operation answers with status "OK" and the
world's session (its plan; an empty plan of version 0 when there is none);
replies out of the ordinary come from the test's script.

GET "/api/playback/ws" is the live connection: graphql-transport-ws over a
websocket. Its connection_init must carry {"Authorization": "Bearer
<playback token>"}, else it closes with 4403. Each subscription is checked
against the schema (an error message names the problems) and then gets, as
"next" messages, the payloads the world's "playback" "updates" list under
its root field, in order; it stays open until the client completes it.
With "playback" "flood" {"kind", "count"} in the world, the connection_ack
is followed by that many frames of that kind (websocket_session's
flood_frames, or a message of the live protocol of LIVE_FLOOD_TEXTS).
Every message received is in the journal (method "WS")."""
import base64
import json
import os
import re
import time
import uuid

from exchange import Refusal, Reply, Service
from graphql_endpoint import GraphQLEndpoint
from websocket_session import Closed, WebSocketSession, accept_key, flood_frames

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "playback.graphql")
CONTROL_FIELDS = {"createPlaybackClient", "transferPlayback"}
TIME_TEXT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
# The live protocol's messages a flood may repeat.
LIVE_FLOOD_TEXTS = {"connection_ack": json.dumps({"type": "connection_ack"})}
EMPTY_PLAN = {"id": "plan-0", "version": 0, "previousItemIndex": None, "currentItemIndex": None,
              "nextItemIndexOptions": [], "items": [], "status": None}


def _b64(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip("=")


def _playback_token(client_id):
    now = int(time.time())
    return ".".join([_b64({"alg": "HS256", "typ": "JWT"}),
                     _b64({"sub": client_id, "typ": "playback", "iat": now, "exp": now + 3600}), "sig"])


def _adjust(graphql, schema):
    def time_text(value):
        if not isinstance(value, str) or not TIME_TEXT.fullmatch(value):
            raise graphql.GraphQLError("Instant must be a UTC time text with milliseconds, not %r" % (value,))
        return value

    def long(value):
        if isinstance(value, bool) or not isinstance(value, int):
            raise graphql.GraphQLError("Long must be an integer, not %r" % (value,))
        return value

    def event(value):
        if not isinstance(value, dict):
            raise graphql.GraphQLError("PlaybackEvent must be an object, not %r" % (value,))
        return value
    schema.type_map["Instant"].parse_value = time_text
    schema.type_map["Long"].parse_value = long
    schema.type_map["PlaybackEvent"].parse_value = event


class Playback(Service):
    name = "vesk"

    def __init__(self, world):
        super().__init__(world)
        self.route(("POST",), r"/api/control", lambda request: self._serve(request, control=True))
        self.route(("POST",), r"/api/playback", lambda request: self._serve(request, control=False))
        self.route(("GET",), r"/api/playback/ws", self._upgrade)
        self._endpoint = GraphQLEndpoint(self.name, SCHEMA, _adjust)

    def inspect(self, request):
        return self._check(request)[0]

    def _check(self, request):
        problems, document, body = self._endpoint.check(request)
        if document is not None:
            control = request.path == "/api/control"
            graphql = self._endpoint.graphql
            for definition in document.definitions:
                if not isinstance(definition, graphql.OperationDefinitionNode):
                    continue
                for selection in definition.selection_set.selections:
                    field = getattr(selection, "name", None)
                    if field is not None and (field.value in CONTROL_FIELDS) != control:
                        problems.append("%s is not served on %s" % (field.value, request.path))
        return problems, document, body

    def _serve(self, request, control):
        problems, document, body = self._check(request)
        refused = self._endpoint.refusal(request, problems)
        if refused is not None:
            return refused
        if control:
            self.world.bearer(request)
        else:
            self._playback_bearer(request)
        with self.world.lock:
            return self._endpoint.execute(document, body, self._root())

    def _playback_bearer(self, request):
        scheme, _, token = request.header("authorization").partition(" ")
        with self.world.lock:
            known = token in self.world.section("playback").get("tokens", [])
        if scheme != "Bearer" or not known:
            raise Refusal(401, "no playback token", [("WWW-Authenticate", 'Bearer realm="vesk"')])

    def _root(self):
        playback = self.world.section("playback")
        session = playback.get("session")
        plan = (session or {}).get("playbackPlan") or EMPTY_PLAN

        def issue(info, input):
            client_id = "client-" + uuid.uuid4().hex[:8]
            token = _playback_token(client_id)
            playback.setdefault("tokens", []).append(token)
            return {"status": "OK", "id": client_id, "token": token}

        def with_session(info, **args):
            return {"status": "OK", "session": session}

        def with_plan(info, **args):
            return {"status": "OK", "playbackPlan": plan}

        def with_transition(info, **args):
            return {"status": "OK", "playbackPlan": plan, "transitionTo": None}

        def status(info, **args):
            return {"status": "OK"}

        def me(info):
            return {"id": playback.get("client_id", "client-1"), "session": session}
        return {"createPlaybackClient": issue, "transferPlayback": status, "me": me,
                "reportSessionChange": with_session, "reportPlaybackPosition": with_session,
                "reportVolume": status, "reportPlaybackOrder": status, "reportPlayback": with_plan,
                "reportClientInfo": status, "playFrom": with_transition, "prepareToPlayFrom": status,
                "addToQueue": with_transition, "setQueue": with_transition, "clearQueue": with_plan}

    def _upgrade(self, request):
        key = request.header("sec-websocket-key")
        protocols = [p.strip() for p in request.header("sec-websocket-protocol").split(",")]
        if request.header("upgrade").lower() != "websocket" or not key:
            raise Refusal(426, "the live connection is a websocket")
        if "graphql-transport-ws" not in protocols:
            raise Refusal(400, "the live connection speaks graphql-transport-ws only")
        reply = Reply(101, [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                            ("Sec-WebSocket-Accept", accept_key(key)),
                            ("Sec-WebSocket-Protocol", "graphql-transport-ws")])
        reply.takeover = lambda rfile, wfile, record: self._live(WebSocketSession(rfile, wfile), record)
        return reply

    def _live(self, ws, record):
        authorized = False
        while True:
            try:
                text = ws.receive()
            except (Closed, OSError):
                return
            try:
                message = json.loads(text)
            except ValueError:
                message = None
            kind = message.get("type") if isinstance(message, dict) else None
            if kind == "connection_init":
                if not self._live_token_known(message.get("payload")):
                    record(text, ["connection_init without a playback token"])
                    ws.close(4403, "Forbidden")
                    return
                record(text, [])
                authorized = True
                ws.send_text(json.dumps({"type": "connection_ack"}))
                with self.world.lock:
                    flood = self.world.section("playback").get("flood")
                if flood:
                    try:
                        if flood["kind"] in LIVE_FLOOD_TEXTS:
                            for _ in range(int(flood["count"])):
                                ws.send_text(LIVE_FLOOD_TEXTS[flood["kind"]])
                        else:
                            ws.send_raw(flood_frames(flood["kind"], int(flood["count"])))
                    except OSError:
                        return
            elif kind == "ping":
                record(text, [])
                ws.send_text(json.dumps({"type": "pong"}))
            elif kind == "subscribe" and authorized:
                problems, field = self._subscription(message.get("payload"))
                record(text, problems)
                if problems:
                    ws.send_text(json.dumps({"id": message.get("id"), "type": "error",
                                             "payload": [{"message": p} for p in problems]}))
                    continue
                with self.world.lock:
                    updates = list(self.world.section("playback").get("updates", {}).get(field, []))
                for payload in updates:
                    ws.send_text(json.dumps({"id": message.get("id"), "type": "next", "payload": payload}))
            elif kind in ("complete", "pong"):
                record(text, [])
            else:
                record(text, ["unexpected message %r" % text[:200]])
                ws.close(4400, "Unexpected message")
                return

    def _live_token_known(self, payload):
        header = payload.get("Authorization", "") if isinstance(payload, dict) else ""
        scheme, _, token = str(header).partition(" ")
        with self.world.lock:
            return scheme == "Bearer" and token in self.world.section("playback").get("tokens", [])

    def _subscription(self, payload):
        """The problems of a subscribe message's payload, and the root field
        it subscribes to."""
        if not self._endpoint.ready():
            return [self._endpoint.failure], None
        graphql = self._endpoint.graphql
        if not isinstance(payload, dict) or not isinstance(payload.get("query"), str):
            return ["no query text"], None
        try:
            document = graphql.parse(payload["query"])
        except graphql.GraphQLError as e:
            return [e.message], None
        problems = [e.message for e in graphql.validate(self._endpoint.schema, document)]
        operations = [d for d in document.definitions if isinstance(d, graphql.OperationDefinitionNode)]
        if len(operations) != 1 or operations[0].operation != graphql.OperationType.SUBSCRIPTION:
            return problems + ["no single subscription"], None
        variables = payload.get("variables")
        if variables not in (None, {}):
            problems.append("the subscriptions take no variables")
        return problems, operations[0].selection_set.selections[0].name.value
