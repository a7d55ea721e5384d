"""The server side of one websocket (RFC 6455) on a connection whose
upgrade request the exchange has read: the 101 answer and the frames,
unmasked out, masked in. Text messages are handed to the caller; pings are
answered; a close is answered and ends the session."""
import base64
import hashlib
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10
# The largest message a test peer takes; a longer one ends the session.
MAX_MESSAGE = 1 << 20


# The frames of a flood of one kind, as a peer sends them: two bytes each,
# none called for ("pong", "binary", "continuation" outside a message,
# "opcode" 3, reserved), or a text message of the push protocol that no
# request of the player's matches ("ack", "error").
FLOOD_FRAMES = {"pong": bytes([0x80 | PONG, 0]), "binary": bytes([0x80 | BINARY, 0]),
                "continuation": bytes([0x80, 0]), "opcode": bytes([0x83, 0])}
FLOOD_TEXTS = {"ack": '{"Type":"Ack","Id":"none"}', "error": '{"Type":"Error","Id":"none","Error":{"Type":"Gone"}}'}


def flood_frames(kind, count):
    """count frames of kind, unmasked, in one piece; ValueError for an unknown kind."""
    if kind in FLOOD_TEXTS:
        text = FLOOD_TEXTS[kind].encode()
        return (bytes([0x80 | TEXT, len(text)]) + text) * count
    if kind not in FLOOD_FRAMES:
        raise ValueError("no flood of %r" % (kind,))
    return FLOOD_FRAMES[kind] * count


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


class Closed(Exception):
    pass


class WebSocketSession:
    def __init__(self, rfile, wfile):
        self._rfile = rfile
        self._wfile = wfile

    def _read(self, n):
        data = self._rfile.read(n)
        if len(data) != n:
            raise Closed()
        return data

    def send(self, opcode, payload=b""):
        head = bytes([0x80 | opcode])
        size = len(payload)
        if size < 126:
            head += bytes([size])
        elif size < 1 << 16:
            head += bytes([126]) + struct.pack("!H", size)
        else:
            head += bytes([127]) + struct.pack("!Q", size)
        self._wfile.write(head + payload)
        self._wfile.flush()

    def send_raw(self, data):
        """Bytes that are frames already (flood_frames)."""
        self._wfile.write(data)
        self._wfile.flush()

    def send_text(self, text):
        self.send(TEXT, text.encode())

    def close(self, code=1000, reason=""):
        try:
            self.send(CLOSE, struct.pack("!H", code) + reason.encode())
        except OSError:
            pass

    def receive(self):
        """The next text message; Closed when the peer closes or goes."""
        message = b""
        while True:
            first, second = self._read(2)
            opcode, final = first & 0x0F, first & 0x80
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._read(8))[0]
            if size > MAX_MESSAGE or not second & 0x80:
                self.close(1002 if not second & 0x80 else 1009)
                raise Closed()
            mask = self._read(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read(size)))
            if opcode == PING:
                self.send(PONG, payload)
            elif opcode == CLOSE:
                self.send(CLOSE, payload[:2])
                raise Closed()
            elif opcode in (TEXT, BINARY, 0):
                message += payload
                if len(message) > MAX_MESSAGE:
                    self.close(1009)
                    raise Closed()
                if final:
                    return message.decode("utf-8", "replace")
