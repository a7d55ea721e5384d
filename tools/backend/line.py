"""The line between the player and the back end. Each service's public port
is a relay to the service's own listener, so that a test can cut the network
and restore it while the ports, the CA and the world stay as they are.
Bytes pass unchanged both ways (TLS ends at the service).

Cut "refuse": nothing listens on the ports (each stays reserved for the
back end) and every open connection is reset, as when the back end is gone.
Cut "silent": the ports take connections and nothing passes either way, as
on a line that drops packets, so that only the player's own time-outs end a
request. The connections a silent line holds are bounded (beyond MAX_HELD
it takes no more and the backlog keeps the next), let go once their client
closes them, and closed on restore with every connection that lived through
the cut.

Threads: one thread of its own runs the relay and owns every socket; set()
and view() may be called from any thread, set() returns once applied."""
import select
import selectors
import socket
import struct
import sys
import threading
import time

UP, REFUSE, SILENT = "up", "refuse", "silent"
CUTS = (REFUSE, SILENT)
MAX_HELD = 128
BACKLOG = 64
# What one direction may hold in the relay before it stops reading its side.
BUFFERED = 1 << 18
PIECE = 1 << 16
# How often a silent line looks for held connections whose client went.
SWEEP_SECONDS = 0.5


def _bound(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    return sock


def _reset(sock):
    """Closes with a reset, as the peers of a back end that went away see."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Port:
    """One service's public port. A socket bound without listening keeps the
    number while the listener is closed; SO_REUSEPORT lets the two share it."""

    def __init__(self, name, upstream):
        self.name = name
        self.upstream = upstream
        self.reserve = _bound(0)
        self.number = self.reserve.getsockname()[1]
        self.listener = None

    def listen(self):
        self.listener = _bound(self.number)
        self.listener.listen(BACKLOG)
        self.listener.setblocking(False)


class _End:
    def __init__(self, sock):
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = sock
        self.pending = bytearray()  # what is still to be written to sock
        self.eof = False  # sock sent all it will
        self.shut = False  # nothing more is written to sock


class _Pipe:
    def __init__(self, client, upstream):
        self.ends = (_End(client), _End(upstream))

    def done(self):
        return all(end.eof and end.shut for end in self.ends)


class Line:
    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._watched = {}
        self._ports = []
        self._pipes = set()
        self._held = []
        self._state = UP
        self._swept = 0.0
        # Guards what other threads read or hand over: the view and the tasks.
        self._lock = threading.Lock()
        self._changes = []
        self._tasks = []
        self._wake, self._waker = socket.socketpair()
        self._wake.setblocking(False)

    def add(self, name, upstream):
        """Relays a new public port to the service at upstream; its number.
        Only before start()."""
        port = _Port(name, upstream)
        port.listen()
        self._ports.append(port)
        return port.number

    def start(self):
        self._watch(self._wake, selectors.EVENT_READ, self._take_tasks)
        self._watch_listeners()
        threading.Thread(target=self._run, name="line", daemon=True).start()

    def view(self):
        with self._lock:
            return {"state": self._state, "held": len(self._held), "changes": list(self._changes)}

    def set(self, state):
        """Cuts the line ("refuse", "silent") or restores it ("up")."""
        if state not in (UP,) + CUTS:
            raise ValueError("the line is \"up\", \"refuse\" or \"silent\", not %r" % (state,))
        applied = threading.Event()
        with self._lock:
            self._tasks.append((state, applied))
        self._waker.send(b"x")
        if not applied.wait(10):
            raise OSError("the line did not change within 10 s")

    def clear_changes(self):
        with self._lock:
            self._changes = []

    # Everything below runs on the line's thread.

    def _run(self):
        while True:
            self._pass(SWEEP_SECONDS if self._state == SILENT else None)

    def _pass(self, timeout):
        for key, mask in self._selector.select(timeout):
            # A task earlier in the same pass may have closed this socket (a
            # cut closes the listeners and the pipes).
            if key.fileobj in self._watched:
                key.data(mask)
        if self._state == SILENT and time.monotonic() >= self._swept + SWEEP_SECONDS:
            self._sweep()

    def _take_tasks(self, _):
        try:
            self._wake.recv(4096)
        except BlockingIOError:
            pass
        with self._lock:
            tasks, self._tasks = self._tasks, []
        for state, applied in tasks:
            self._apply(state)
            applied.set()

    def _apply(self, state):
        old = self._state
        if old == state:
            return
        if old == SILENT:
            for sock in self._held:
                sock.close()
            self._held = []
            self._end_pipes(socket.socket.close)
        if state == REFUSE:
            self._end_pipes(_reset)
            for port in self._ports:
                self._watch(port.listener, 0, None)
                _reset(port.listener)
                port.listener = None
        if old == REFUSE:
            for port in self._ports:
                port.listen()
        with self._lock:
            self._state = state
            self._changes.append({"state": state, "at": time.time()})
        self._watch_listeners()
        for pipe in self._pipes:
            self._watch_pipe(pipe)

    def _end_pipes(self, close):
        for pipe in self._pipes:
            for end in pipe.ends:
                self._watch(end.sock, 0, None)
                close(end.sock)
        self._pipes = set()

    def _watch(self, sock, events, callback):
        """Has the selector watch sock for events (none: not at all)."""
        now = self._watched.get(sock, 0)
        if events == now:
            return
        if not events:
            self._selector.unregister(sock)
            del self._watched[sock]
        elif now:
            self._selector.modify(sock, events, callback)
        else:
            self._selector.register(sock, events, callback)
        if events:
            self._watched[sock] = events

    def _watch_listeners(self):
        taking = self._state == UP or (self._state == SILENT and len(self._held) < MAX_HELD)
        for port in self._ports:
            if port.listener is not None:
                self._watch(port.listener, selectors.EVENT_READ if taking else 0,
                            lambda _, port=port: self._accept(port))

    def _accept(self, port):
        try:
            client, _ = port.listener.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        except OSError as e:
            # Out of descriptors: the backlog keeps the client until some close.
            print("line: %s cannot take a connection: %s" % (port.name, e), file=sys.stderr, flush=True)
            return
        if self._state == SILENT:
            with self._lock:
                self._held.append(client)
            self._watch_listeners()
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", port.upstream), timeout=5)
        except OSError as e:
            print("line: %s does not answer: %s" % (port.name, e), file=sys.stderr, flush=True)
            _reset(client)
            return
        pipe = _Pipe(client, upstream)
        self._pipes.add(pipe)
        self._watch_pipe(pipe)

    def _sweep(self):
        """Lets go the held connections whose client closed them: their
        ends can be seen without reading what they sent."""
        self._swept = time.monotonic()
        poller = select.poll()
        for sock in self._held:
            poller.register(sock, select.POLLRDHUP)
        gone = {fd for fd, _ in poller.poll(0)}
        if not gone:
            return
        kept = [sock for sock in self._held if sock.fileno() not in gone]
        for sock in self._held:
            if sock.fileno() in gone:
                sock.close()
        with self._lock:
            self._held = kept
        self._watch_listeners()

    def _watch_pipe(self, pipe):
        passing = self._state == UP
        for index, end in enumerate(pipe.ends):
            other = pipe.ends[1 - index]
            events = 0
            if passing and not end.eof and len(other.pending) < BUFFERED:
                events |= selectors.EVENT_READ
            if passing and end.pending:
                events |= selectors.EVENT_WRITE
            self._watch(end.sock, events, lambda mask, pipe=pipe, index=index: self._relay(pipe, index, mask))

    def _relay(self, pipe, index, mask):
        end, other = pipe.ends[index], pipe.ends[1 - index]
        try:
            if mask & selectors.EVENT_READ:
                data = end.sock.recv(PIECE)
                if data:
                    other.pending += data
                    self._flush(other)
                else:
                    end.eof = True
            if mask & selectors.EVENT_WRITE:
                self._flush(end)
            for one, peer in ((end, other), (other, end)):
                if one.eof and not peer.shut and not peer.pending:
                    peer.sock.shutdown(socket.SHUT_WR)
                    peer.shut = True
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            # One side broke off: so does the other, as it would without us,
            # once it has what had come before.
            for one in pipe.ends:
                try:
                    self._flush(one)
                except OSError:
                    pass
            self._close_pipe(pipe, _reset)
            return
        if pipe.done():
            self._close_pipe(pipe, socket.socket.close)
        else:
            self._watch_pipe(pipe)

    @staticmethod
    def _flush(end):
        while end.pending:
            sent = end.sock.send(end.pending)
            del end.pending[:sent]

    def _close_pipe(self, pipe, close):
        for end in pipe.ends:
            self._watch(end.sock, 0, None)
            close(end.sock)
        self._pipes.discard(pipe)
