#!/usr/bin/env python3
"""The whole appliance on this machine, as a shop would have it:

    demo.py --host PROGRAM --library LIB --out DIR [--seconds N] [--cut KIND:SECONDS,...|none]
            [--clock-after-restore SECONDS] [--port N]

The loopback back end (tools/backend) starts with its demo scenario; its
schedule's two slots are moved so that the first plays now and the second
from shortly before the end (from half-way through without a cut).
vantrel-host loads the library through its newest table, the player pairs
with the zone's pairing code, loads the zone and plays its schedule in real
time into DIR/demo.wav while it reports its playback, errors and metrics and
serves its web interface on loopback. 20 s in (a third of the way without a
cut), the back end pushes a volume change (VOLUME) over the push channel.

Once the first slot's tracks are downloaded (and so cached), the back end
cuts the network, in the phases --cut names: "refuse" (every service
refuses connections) or "silent" (every service takes connections and never
answers, as a line that drops packets does), together longer than the
future the player had planned, so that it schedules from its cache during
the cut. Two minutes into the cut the demo asks the player for its troubles
and reads its web pages, then the network comes back and the plays made
offline are reported, once the request layer's error windows, which the
cut filled, let the radio host's requests through again. With
--clock-after-restore the back end's clock moves on by that many seconds
as the network comes back, and the player's clock with it at its next
exchange with the auth host, so that those windows (ten minutes) pass
without waiting them out in real time; the second slot is placed on the
moved clock, so it still begins when it would have. At the end the player
exits and DIR holds:

  demo.wav        what the player played
  player.log      the player's log lines and the host's replies
  scrobbles.json  the plays the back end took, in the order they started
  metrics.txt     the last metrics push the back end received
  errors.json     the device errors the player reported
  pages.json      the web pages asked for and their status
  trouble.html    the web interface's troubleshooting page, as read
  timeline.png    the web interface's timeline page (headless chromium;
                  when Chromium could not be driven, the summary's
                  screenshot_failure says why)
  requests.json   every request the back end received
  samples.json    the player's CPU seconds, log lines and WAV frames, every 2 s
  summary.json    the schedule as played: slot times (on the player's
                  clock), tracks, the push, the web interface's port, the cut (when, what the player
                  said, what the back end received before, during and
                  after it, how far the clock moved, and when the last of
                  the plays made offline was reported)

Exit status 0 when the run completed (what it shows is checked by the
test that runs it, tests/vantrelapi/appliance_test.cpp)."""
import argparse
import datetime
import json
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import outage

HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND = os.path.join(os.path.dirname(HERE), "backend", "backend.py")
ZONE = "demo-zone"
VOLUME = 30
PAGES = ("/", "/timeline.html", "/diskcache.html", "/config.html", "/log.html", "/tasks.html", "/events.html",
         "/trouble.html", "/status.json", "/progress.json")
# What the player logs once its web server listens, before the port.
LAUNCHED = "Launched webserver on "
# When the volume change is pushed, in seconds after the start.
PUSH_AFTER = 20
# The cut begins once the first slot's tracks are downloaded, but not before
# CUT_EARLIEST s, and ends at least SWITCH_AFTER_RESTORE s before the second
# slot, which begins SECOND_SLOT_BEFORE_END s before the end: time for the
# player to download the second slot's tracks after the cut and report a
# play of them, on a loaded machine too.
CUT_EARLIEST = 30
SWITCH_AFTER_RESTORE = 10
# With the clock moved on at the restore the switch comes this much later
# still: the player's clock moves at its first exchange after the restore,
# and the minute of plays it planned on the old clock must end before the
# switch on the new one.
CLOCK_SETTLE = 60
SECOND_SLOT_BEFORE_END = 75
# How far into the cut the player is asked for its troubles and its pages:
# its estimate turns offline up to about 40 s into a cut, and the status
# check that the troubles show runs once a minute.
LOOK_INTO_CUT = 120
# The bound of the timeline's screenshot, Chromium's start included, on a
# loaded machine; it is taken beside the run, which waits for it before the
# player exits.
SCREENSHOT_SECONDS = 300
# A metrics push that fails in the cut is tried again a minute later, and
# one sent into its silent part first waits out its minute-long timeout: the
# first push after the restore may come two minutes after it. The run goes
# on until one has landed, at most this long after the restore.
METRICS_AFTER_RESTORE = 150


class Backend:
    """The back end's process and its control endpoint."""

    def __init__(self, directory, player_file, settings):
        self.process = subprocess.Popen(
            [sys.executable, BACKEND, "--dir", directory, "--player-file", player_file,
             "--player-settings", json.dumps(settings)],
            stdout=subprocess.PIPE, text=True)
        self.control_port = 0
        for line in self.process.stdout:
            if line.startswith("PORT "):
                self.control_port = int(line.split()[1])
                break
        if not self.control_port:
            raise RuntimeError("the back end did not start")

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), data=data,
                                         method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read() or b"null")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def place_slots(backend, switch_after, clock_moved):
    """Slot one from an hour ago to switch_after seconds from now, slot two
    from there on, on the player's clock once it has moved on by
    clock_moved seconds; the location's time zone is UTC."""
    world = backend.call("GET", "/world")
    schedule = world["schedules"]["demo-week"]
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    switch = now + datetime.timedelta(seconds=switch_after + clock_moved)
    first, second = schedule["slots"]
    first["start"] = (now - datetime.timedelta(hours=1)).strftime("%H%M%S")
    first["duration"] = (3600 + switch_after + clock_moved) * 1000
    second["start"] = switch.strftime("%H%M%S")
    second["duration"] = 12 * 3600 * 1000
    backend.call("POST", "/world", {"schedules": {"demo-week": schedule}})
    return {"switch": switch.isoformat(), "slots": [
        {"id": s["id"], "collections": s["collections"],
         "tracks": [world["playlists"][c]["tracks"] for c in s["collections"]][0]} for s in (first, second)]}


class Host:
    """vantrel-host with its commands on a pipe and its output in a file."""

    def __init__(self, program, library, out, env):
        self.path = os.path.join(out, "player.log")
        self.log = open(self.path, "w")
        self.started = time.monotonic()
        record = {"vendor_product_name": "Demo box", "app_version": "1.0",
                  "diskcache_dir": os.path.join(out, "cache"), "diskcache_max_mb": 200}
        with open(os.path.join(out, "record.json"), "w") as f:
            json.dump(record, f)
        self.process = subprocess.Popen(
            [program, "--library", library, "--table", "5", "--config", os.path.join(out, "record.json"),
             "--wav", os.path.join(out, "demo.wav"), "--create", "log", "--realtime", "250", "--mixer"],
            stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT, text=True, env=env)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def lines(self):
        """What the host wrote so far, in whole lines."""
        with open(self.path, errors="replace") as f:
            return f.read().split("\n")[:-1]

    def web_port(self, bound=60):
        """The web interface's port, as the player's log tells once its
        server is up (the kernel's choice for a webserver_port of 0); 0
        when it told none within bound seconds."""
        give_up = time.monotonic() + bound
        while time.monotonic() < give_up:
            launched = [line for line in self.lines() if LAUNCHED in line]
            if launched:
                return int(launched[-1].rsplit(LAUNCHED, 1)[1].split()[0])
            time.sleep(0.2)
        return 0

    def finish(self, bound):
        for line in ("exit normal", "wait_exited 30000", "free", "quit"):
            self.send(line)
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1
        finally:
            self.log.close()


def read_pages(port, code, out):
    """The technician's view: the zone's access code as the password."""
    base = "http://127.0.0.1:%d" % port
    passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    passwords.add_password(None, base, "technician", code)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))
    answered = {}
    for page in PAGES:
        try:
            with opener.open(base + page, timeout=20) as reply:
                body = reply.read()
                answered[page] = reply.status
            if page == "/trouble.html":
                with open(os.path.join(out, "trouble.html"), "wb") as f:
                    f.write(body)
        except urllib.error.HTTPError as e:
            answered[page] = e.code
        except OSError as e:
            answered[page] = str(e)
    with open(os.path.join(out, "pages.json"), "w") as f:
        json.dump(answered, f, indent=1)


def take_screenshot(port, code, out):
    """The timeline page as the technician sees it: None once timeline.png
    is written, else why it is not."""
    try:
        shot = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "screenshot.py"),
                               "http://127.0.0.1:%d/timeline.html" % port, "technician", code,
                               os.path.join(out, "timeline.png"), str(SCREENSHOT_SECONDS)],
                              stderr=subprocess.PIPE, text=True, timeout=SCREENSHOT_SECONDS + 30, check=False)
    except subprocess.TimeoutExpired:
        return "Chromium could not be driven: screenshot.py did not end in %d s" % (SCREENSHOT_SECONDS + 30)
    if shot.returncode == 0:
        return None
    return shot.stderr.strip() or "Chromium could not be driven: screenshot.py exited %d" % shot.returncode


def push_volume(backend):
    """Sent once the player has subscribed to its zone's actions; the time
    it was sent, or None when the player never subscribed."""
    uri = "/sound_zones/%s/SoundZone/SoundZone/action" % ZONE
    give_up = time.monotonic() + 30
    while uri not in backend.call("GET", "/push/subscriptions"):
        if time.monotonic() > give_up:
            print("demo: the player never subscribed to %s" % uri, file=sys.stderr)
            return None
        time.sleep(0.2)
    backend.call("POST", "/push/send", {"Type": "Message", "URI": uri,
                                        "Data": [{"Action": "set_vol", "Data": {"vol": VOLUME}}]})
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def collect(backend, out):
    journal = backend.call("GET", "/requests")
    with open(os.path.join(out, "requests.json"), "w") as f:
        json.dump(journal, f, indent=1)
    world = backend.call("GET", "/world")
    plays = sorted(world["zones"][ZONE].get("scrobbled_tracks", []), key=lambda t: t["iso8601_started_playing_at"])
    with open(os.path.join(out, "scrobbles.json"), "w") as f:
        json.dump(plays, f, indent=1)
    pushes = [r for r in journal if r["service"] == "metrics" and r["status"] == 200]
    with open(os.path.join(out, "metrics.txt"), "w") as f:
        f.write(pushes[-1]["body"] if pushes else "")
    errors = [json.loads(r["body"]) for r in journal
              if r["service"] == "auth" and r["path"].endswith("/sound_zone_errors") and r["body"]]
    with open(os.path.join(out, "errors.json"), "w") as f:
        json.dump(errors, f, indent=1)
    tokens = sorted({r["headers"].get("authorization", "").partition(" ")[2] for r in journal} - {""})
    return journal, plays, pushes, errors, tokens


def cut_network(backend, host, phases, look, first_tracks, latest_start, clock_moved):
    """Waits for the first slot's tracks to be downloaded, then cuts the
    network in its phases; look() runs LOOK_INTO_CUT s into the cut. The
    back end's clock moves on by clock_moved seconds as the network comes
    back. What happened, for the summary."""
    cached = outage.wait_downloaded(backend, first_tracks, host.started + CUT_EARLIEST, latest_start)
    cut_at = time.time()
    at = time.monotonic()
    looked = None
    for kind, seconds in phases:
        backend.call("POST", "/cut", {"kind": kind})
        end = time.monotonic() + seconds
        if looked is None and at + LOOK_INTO_CUT < end:
            time.sleep(max(0.0, at + LOOK_INTO_CUT - time.monotonic()))
            looked = look()
        time.sleep(max(0.0, end - time.monotonic()))
    if clock_moved:
        backend.call("POST", "/world", {"identity": {"clock_skew_secs": clock_moved}})
    backend.call("POST", "/restore")
    restored_at = time.time()
    changes = [dict(c, at=outage.iso(c["at"])) for c in backend.call("GET", "/network")["changes"]]
    return {"cut_at": outage.iso(cut_at), "restored_at": outage.iso(restored_at), "cut_at_unix": cut_at,
            "restored_at_unix": restored_at, "phases": [{"kind": k, "seconds": n} for k, n in phases],
            "clock_moved_seconds": clock_moved,
            "first_slot_downloaded_before": cached, "changes": changes, "looked_at": looked}


def offline_reports(journal, plays, cut):
    """The plays started in the cut (on the player's clock, which moves
    only after it) and when the back end took the report of each: how many,
    and when the last came, after the restore in real time and on the
    player's clock."""
    taken = {}
    for request in journal:
        if request["service"] != "radio" or request["status"] != 201:
            continue
        try:
            body = json.loads(request["body"] or "null")
        except ValueError:
            continue
        if isinstance(body, dict):
            taken.setdefault(body.get("scrobble_id"), request["at"])
    offline = [p for p in plays
               if cut["cut_at_unix"] < outage.unix_of_compact(p["iso8601_started_playing_at"]) < cut["restored_at_unix"]]
    times = [taken[p["scrobble_id"]] for p in offline if p.get("scrobble_id") in taken]
    last = max(times) if times else None
    after = last - cut["restored_at_unix"] if last is not None else None
    return {"plays": len(offline), "reported": len(times),
            "last_reported_at": outage.iso(last) if last is not None else None,
            "last_reported_at_unix": last,
            "last_reported_after_restore_s": after,
            "last_reported_after_restore_on_player_clock_s":
                after + cut["clock_moved_seconds"] if after is not None else None}


def wait_metrics_push(backend, restored_at):
    """Waits until the back end has accepted a metrics push sent after the
    restore, at most METRICS_AFTER_RESTORE s after it; whether it has."""
    while True:
        pushes = backend.call("GET", "/requests?service=metrics")
        if any(r["status"] == 200 and r.get("at", 0) >= restored_at for r in pushes):
            return True
        if time.time() >= restored_at + METRICS_AFTER_RESTORE:
            return False
        time.sleep(1)


def troubles(host):
    """The player's troubles, as the host prints them."""
    mark = host.lines()
    host.send("troubles")
    give_up = time.monotonic() + 20
    while time.monotonic() < give_up:
        answer = host.lines()[len(mark):]
        said = [line for line in answer if line.startswith("troubles: ")]
        if said:
            count = int(said[0].split()[2]) if len(said[0].split()) > 2 else 0
            listed = [line[len("trouble: "):] for line in answer if line.startswith("trouble: ")]
            if len(listed) >= count:
                return listed
        time.sleep(0.2)
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True, help="vantrel-host")
    parser.add_argument("--library", required=True, help="libvantrel-1.so")
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=280,
                        help="how long the player plays (the first metrics upload comes after a minute)")
    parser.add_argument("--cut", default="refuse:105,silent:40", metavar="KIND:SECONDS,...|none",
                        help="the phases of the network cut, refuse or silent (default: %(default)s)")
    parser.add_argument("--clock-after-restore", type=int, default=0, metavar="SECONDS",
                        help="how far the back end's clock, and the player's with it, moves on as the network "
                             "comes back (default: %(default)s); below the 900 s at which the player reports "
                             "its clock wrong")
    parser.add_argument("--port", type=int, default=0,
                        help="the web interface's port (default: one the kernel chooses, which the player's log tells)")
    parser.add_argument("--settings", type=json.loads, default={}, metavar="JSON",
                        help="more start settings of the player")
    args = parser.parse_args()
    try:
        phases = outage.parse_phases(args.cut)
    except ValueError as e:
        parser.error(str(e))
    if not 0 <= args.clock_after_restore < 900 or (args.clock_after_restore and not phases):
        parser.error("--clock-after-restore is 0 to 899 seconds, and only with a cut")
    cut_seconds = sum(seconds for _, seconds in phases)
    switch_after = args.seconds - SECOND_SLOT_BEFORE_END if phases else args.seconds // 2
    after_restore = SWITCH_AFTER_RESTORE + (CLOCK_SETTLE if args.clock_after_restore else 0)
    latest_start = switch_after - after_restore - cut_seconds
    if phases and latest_start < CUT_EARLIEST:
        parser.error("a cut of %d s needs --seconds %d or more" % (
            cut_seconds, CUT_EARLIEST + cut_seconds + after_restore + SECOND_SLOT_BEFORE_END))
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    player_file = os.path.join(out, "development-backend.json")
    # Metrics every 30 s rather than every 2 min, so that one is pushed soon
    # after the network is back, whenever the cut ends.
    settings = {"stats_prometheus_push_interval_m": 0.5, **args.settings, "webserver": True,
                "webserver_port": args.port}
    backend = Backend(os.path.join(out, "backend"), player_file, settings)
    try:
        summary, status, leaked = run(args, backend, out, player_file, phases, switch_after, latest_start)
    finally:
        backend.stop()
    print("The player played %d tracks into %s" % (summary["plays"], os.path.join(out, "demo.wav")))
    if phases:
        cut = summary["network"]
        print("The network was cut at %s (%s) and restored at %s; the back end received %d requests during the "
              "cut and, after it, %d reports of plays" % (
                  cut["cut_at"], ", ".join("%s %d s" % (k, n) for k, n in phases), cut["restored_at"],
                  sum(cut["received"]["during_cut"].values()), cut["received"]["reports_after_restore"]["accepted"]))
        offline = cut["offline_reports"]
        if offline["last_reported_at"]:
            print("The last of the %d plays made offline (%d reported) was reported at %s, %.0f s after the "
                  "restore (%.0f s on the player's clock, moved on by %d s)" % (
                      offline["plays"], offline["reported"], offline["last_reported_at"],
                      offline["last_reported_after_restore_s"],
                      offline["last_reported_after_restore_on_player_clock_s"], cut["clock_moved_seconds"]))
        else:
            print("None of the %d plays made offline was reported" % offline["plays"])
    if summary.get("screenshot_failure"):
        print("demo: no timeline.png: %s" % summary["screenshot_failure"], file=sys.stderr)
    for name in ("scrobbles.json", "metrics.txt", "errors.json", "trouble.html", "timeline.png", "player.log",
                 "summary.json"):
        print("  %-15s %s" % (name, os.path.join(out, name)))
    if leaked:
        print("demo: the player's log holds %d of its tokens" % len(leaked), file=sys.stderr)
        return 1
    return 0 if status == 0 else 1


def run(args, backend, out, player_file, phases, switch_after, latest_start):
    """The run itself: the summary, the host's exit status and the tokens
    its log holds."""
    summary = place_slots(backend, switch_after, args.clock_after_restore)
    code = next(iter(backend.call("GET", "/world")["identity"]["codes"]))
    env = dict(os.environ, VANTREL_DEVELOPMENT_BACKEND=player_file)
    host = Host(args.host, args.library, out, env)
    sampler = outage.Sampler(host.process.pid, host.path, os.path.join(out, "demo.wav"))
    host.send("create")
    host.send("pair " + code)
    push_after = PUSH_AFTER if phases else args.seconds / 3
    time.sleep(max(0.0, host.started + push_after - time.monotonic()))
    summary["volume"] = {"value": VOLUME, "pushed_at": push_volume(backend)}
    access = backend.call("GET", "/world")["zones"][ZONE]["record"]["access_code"]

    def shoot(port):
        summary["screenshot_failure"] = take_screenshot(port, access, out)
    shooting = []

    def look():
        summary["web_port"] = host.web_port()
        read_pages(summary["web_port"], access, out)
        shooting.append(threading.Thread(target=shoot, args=(summary["web_port"],)))
        shooting[-1].start()
        return {"at": outage.iso(time.time()), "troubles": troubles(host)}
    if phases:
        summary["network"] = cut_network(backend, host, phases, look, summary["slots"][0]["tracks"],
                                          host.started + latest_start, args.clock_after_restore)
    else:
        time.sleep(max(0.0, host.started + args.seconds * 2 / 3 - time.monotonic()))
        look()
    time.sleep(max(0.0, host.started + args.seconds - time.monotonic()))
    if phases:
        wait_metrics_push(backend, summary["network"]["restored_at_unix"])
    summary["troubles_at_end"] = troubles(host)
    for thread in shooting:
        thread.join()
    status = host.finish(90)
    with open(os.path.join(out, "samples.json"), "w") as f:
        json.dump(sampler.stop(), f, indent=1)
    journal, plays, pushes, errors, tokens = collect(backend, out)
    if phases:
        cut = summary["network"]
        cut["received"] = outage.received(journal, cut["cut_at_unix"], cut["restored_at_unix"])
        cut["offline_reports"] = offline_reports(journal, plays, cut)
    summary.update({"pairing_code": code, "host_exit": status,
                    "tokens_seen": len(tokens), "plays": len(plays), "metrics_pushes": len(pushes)})
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    with open(os.path.join(out, "player.log")) as f:
        log = f.read()
    return summary, status, [t for t in tokens if t in log]


if __name__ == "__main__":
    sys.exit(main())
