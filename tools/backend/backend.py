#!/usr/bin/env python3
"""The project's loopback back end, for the tests and the demo:

    backend.py [--scenario FILE] [--dir DIR] [--track ID=FILE]... [--player-file FILE [--player-settings JSON]]

Serves every back-end service the player talks to on 127.0.0.1 over TLS,
each on a port of its own (the player's "<kind>_host" settings name them),
with a certificate for "localhost" from a CA it makes in DIR (ca.crt). The
world it serves is in memory, seeded from the scenario (scenario.json
beside this file unless given; its "generated_zone" entry makes a zone
of many collections, see large_zone.py); --track gives a track's audio as
a file.
--player-file writes, once every service listens, the file a host-loaded
player reads through VANTREL_DEVELOPMENT_BACKEND: the services' host
settings and the CA (qarn/development_backend.h), for this user only;
--player-settings adds the settings object of that file (a JSON object of
settings the host gives at its start, e.g. {"webserver": true}).

Every service is reached through the line (line.py), which the control
endpoint can cut and restore. Prints "SERVICE <name> <port>" for each
service, "CA <path>", then "PORT <n>": the plain HTTP control endpoint of
the tests (control.py). Runs until it is killed.

The push service ("ws") is a process of its own (push_service.py) under
Debian's /usr/bin/python3, the interpreter that has python3-websockets;
this one may be another. It is left out, with a line on standard error,
where that interpreter or its package is missing."""
import argparse
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from control import Journal, Script, serve_control  # noqa: E402
from exchange import serve_service  # noqa: E402
from large_zone import expand as expand_generated_zone  # noqa: E402
from line import Line  # noqa: E402
from media import Audio  # noqa: E402
from services import ALL  # noqa: E402
from world import World  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def make_certificates(directory):
    """A fresh CA and a certificate for "localhost" signed by it, in
    directory; the (certificate, key) paths."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30"]

    def openssl(*args):
        subprocess.run(["openssl", "req", "-x509", *ec, *args], cwd=directory, check=True, capture_output=True)
    openssl("-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=Vantrel Backend Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("-CA", "ca.crt", "-CAkey", "ca.key", "-keyout", "server.key", "-out", "server.crt",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
            "-addext", "basicConstraints=CA:FALSE")
    return os.path.join(directory, "server.crt"), os.path.join(directory, "server.key")


class Backend:
    def __init__(self, scenario, directory):
        self.world = World(scenario, Audio(directory))
        self.journal = Journal()
        self.script = Script()
        self.line = Line()
        self.ports = {}
        # The plain control port of the push service's process; 0 without one.
        self.push_control = 0


PUSH_PYTHON = "/usr/bin/python3"


def start_push_service(certificate, key):
    """The push service's process and its (service, control) ports; None
    when it cannot run here."""
    program = os.path.join(HERE, "push_service.py")
    try:
        # Its standard input is a pipe only this process holds: however this
        # one ends, the service reads the end of it and ends too.
        process = subprocess.Popen([PUSH_PYTHON, program, "--cert", certificate, "--key", key],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    except OSError as e:
        print("backend: no push service: %s" % e, file=sys.stderr)
        return None
    ports = {}
    for line in process.stdout:
        word, _, number = line.partition(" ")
        ports[word] = int(number)
        if "CONTROL" in ports:
            return process, ports.get("PUSH", 0), ports["CONTROL"]
    print("backend: the push service did not start", file=sys.stderr)
    return None


# The player's "<kind>_host" setting of each service that has one.
HOST_SETTINGS = {"api": "api_host", "auth": "auth_host", "content": "content_host", "log": "log_host",
                 "vesk": "vesk_host", "radio": "radio_host", "build": "build_host", "ws": "ws_host",
                 "metrics": "prometheus_host"}


def write_player_file(path, urls, ca_path, settings):
    hosts = {HOST_SETTINGS[name]: url for name, url in urls.items() if name in HOST_SETTINGS}
    text = json.dumps({"hosts": hosts, "ca_file": os.path.abspath(ca_path), "settings": settings,
                       "connectivity_url": urls.get("connectivity", "")}, indent=1, sort_keys=True)
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text + "\n")
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", default=os.path.join(HERE, "scenario.json"))
    parser.add_argument("--dir", help="for the certificates and made audio (default: a fresh temporary one)")
    parser.add_argument("--track", action="append", default=[], metavar="ID=FILE")
    parser.add_argument("--player-file", help="where to write the player's development back-end file")
    parser.add_argument("--player-settings", type=json.loads, default={}, metavar="JSON")
    args = parser.parse_args()

    if args.dir is None:
        with tempfile.TemporaryDirectory(prefix="vantrel-backend-") as directory:
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
            serve(parser, args, directory)
    else:
        serve(parser, args, args.dir)


def serve(parser, args, directory):
    with open(args.scenario) as f:
        scenario = json.load(f)
    for given in args.track:
        track_id, _, path = given.partition("=")
        if not track_id or not path:
            parser.error("--track wants ID=FILE, not %r" % given)
        scenario.setdefault("tracks", {}).setdefault(track_id, {})["audio"] = {"file": os.path.abspath(path)}
    try:
        backend = Backend(expand_generated_zone(scenario), directory)
    except (ValueError, OSError) as e:
        sys.exit("backend: the scenario %s cannot be served: %s" % (args.scenario, e))

    # The services first: the catalogue loads its schema while openssl runs.
    services = [kind(backend.world) for kind in ALL]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    certificate, key = make_certificates(directory)
    context.load_cert_chain(certificate, key)
    push = start_push_service(certificate, key)
    for service in services:
        port = backend.line.add(service.name, serve_service(service, backend.journal, backend.script, context))
        backend.ports[service.name] = port
        backend.world.urls[service.name] = "https://localhost:%d" % port
        print("SERVICE %s %d" % (service.name, port))
    if push is not None:
        process, port, backend.push_control = push
        port = backend.line.add("ws", port)
        backend.ports["ws"] = port
        backend.world.urls["ws"] = "https://localhost:%d" % port
        print("SERVICE ws %d" % port)
    backend.line.start()
    print("CA %s" % os.path.join(directory, "ca.crt"))
    if args.player_file:
        write_player_file(args.player_file, backend.world.urls, os.path.join(directory, "ca.crt"),
                          args.player_settings)
    print("PORT %d" % serve_control(backend), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        if push is not None:
            push[0].terminate()


if __name__ == "__main__":
    main()
