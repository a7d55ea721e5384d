#!/usr/bin/python3
"""A screenshot of one page of the player's web interface, which asks for
HTTP Digest credentials, taken by headless Chromium over the DevTools
protocol (Chromium's own --screenshot cannot answer a challenge).

    screenshot.py URL USER PASSWORD OUT.png [SECONDS]

Chromium is driven over a pipe rather than a port; each step waits for the
event that ends it: the page's load event, then the frame the screenshot
draws. SECONDS (default 150) bounds the whole run, Chromium's start
included, for a loaded machine. Exits 0 once OUT.png is written, 2 with
"Chromium could not be driven: ..." on standard error otherwise; OUT.png is
never left empty or half written."""
import base64
import fcntl
import itertools
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

PNG = b"\x89PNG\r\n\x1a\n"
SIZE = {"width": 1280, "height": 1400}


# How long one capture may wait for its frame: on a loaded machine an idle
# compositor may send none until a screencast asks it for frames.
CAPTURE_SECONDS = 30
CAPTURES = 3
# Loads of the page awaited before it stays loaded for its capture.
LOADS = 10


class Failure(Exception):
    pass


class Late(Failure):
    pass


class Navigated(Failure):
    pass


# The page begins another load: a capture pending then is never answered.
NAVIGATING = {"Page.frameRequestedNavigation", "Page.frameStartedNavigating"}


class Browser:
    """Headless Chromium with --remote-debugging-pipe: it reads commands from
    its descriptor 3 and writes replies and events to its descriptor 4, each
    a JSON text ended by a NUL byte."""

    def __init__(self, profile, deadline, user, password):
        self.started = time.monotonic()
        self.deadline = deadline
        self.user, self.password = user, password
        self.numbers = itertools.count(1)
        self.pending = []
        self.messages = []
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()

        def descriptors():
            # Copies first: either pipe end may already be 3 or 4.
            read = fcntl.fcntl(to_browser, fcntl.F_DUPFD_CLOEXEC, 10)
            write = fcntl.fcntl(from_browser, fcntl.F_DUPFD_CLOEXEC, 10)
            os.dup2(read, 3)
            os.dup2(write, 4)

        try:
            self.process = subprocess.Popen(
                ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--hide-scrollbars", "--window-size=%(width)d,%(height)d" % SIZE, "--user-data-dir=" + profile,
                 "--remote-debugging-pipe", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                close_fds=False, preexec_fn=descriptors)
        except OSError as e:
            raise Failure("chromium did not start: %s" % e) from e
        finally:
            os.close(to_browser)
            os.close(from_browser)

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.replies)

    def send(self, method, params=None, session=None):
        number = next(self.numbers)
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.commands, data):]
        return number

    def receive(self, awaited, within=None):
        """The next reply or event; raises once Chromium has ended or the
        deadline has passed (Late when it was within's that passed)."""
        end = min(self.deadline, time.monotonic() + within) if within else self.deadline
        while not self.messages:
            left = end - time.monotonic()
            if left <= 0:
                raise (Late if end < self.deadline else Failure)(
                    "no %s %.0f s after its start" % (awaited, time.monotonic() - self.started))
            if not select.select([self.replies], [], [], left)[0]:
                continue
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                raise Failure("it ended (exit status %s)" % self.process.poll())
            *ended, rest = chunk.split(b"\0")
            for part in ended:
                self.pending.append(part)
                self.messages.append(json.loads(b"".join(self.pending)))
                self.pending = []
            self.pending.append(rest)
        return self.messages.pop(0)

    def answer(self, event):
        # Every request is let through; the challenge gets the credentials.
        params, session = event.get("params", {}), event.get("sessionId")
        if event.get("method") == "Fetch.authRequired":
            self.send("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": {
                "response": "ProvideCredentials", "username": self.user, "password": self.password}}, session)
        elif event.get("method") == "Fetch.requestPaused":
            self.send("Fetch.continueRequest", {"requestId": params["requestId"]}, session)

    def call(self, method, params=None, session=None, within=None, until_navigation=False):
        """The command's result, the events meanwhile answered; with
        until_navigation, Navigated once the page begins another load."""
        number = self.send(method, params, session)
        while True:
            message = self.receive("reply to " + method, within)
            if message.get("id") == number:
                if "error" in message:
                    raise Failure("%s failed: %s" % (method, message["error"].get("message")))
                return message.get("result", {})
            if until_navigation and message.get("method") in NAVIGATING and message.get("sessionId") == session:
                raise Navigated("the page loaded again during " + method)
            self.answer(message)

    def wait_for(self, event, session, within=None):
        """The event's parameters once it comes, the events before it answered."""
        while True:
            message = self.receive(event, within)
            if message.get("method") == event and message.get("sessionId") == session:
                return message.get("params", {})
            self.answer(message)


def capture(browser, session):
    """A frame of the loaded page, drawn for the capture."""
    for attempt in range(CAPTURES):
        if attempt:
            browser.call("Page.startScreencast", {"format": "jpeg", "quality": 10}, session)
            frame = browser.wait_for("Page.screencastFrame", session, CAPTURE_SECONDS)
            browser.call("Page.screencastFrameAck", {"sessionId": frame["sessionId"]}, session)
            browser.call("Page.stopScreencast", {}, session)
        try:
            return browser.call("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True, "clip": {"x": 0, "y": 0, "scale": 1, **SIZE}},
                session, CAPTURE_SECONDS, until_navigation=True)
        except Late:
            pass
    raise Failure("no frame came for %d captures of %d s" % (CAPTURES, CAPTURE_SECONDS))


def loaded_capture(browser, session):
    """A frame of the page once it stays loaded: the timeline page reloads
    itself when it first loads and whenever the timeline changes, and a
    capture that a reload overtakes is never answered; the page's own
    setting keeps it from reloading once it is there."""
    for _ in range(LOADS):
        browser.wait_for("Page.loadEventFired", session)
        try:
            browser.call("Runtime.evaluate", {
                "expression": "window.sessionStorage.setItem('timeline_auto_reload', 'off')"}, session,
                until_navigation=True)
            return capture(browser, session)
        except Navigated:
            continue
    raise Failure("the page loaded again each of %d times" % LOADS)


def shoot(browser, url, out):
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.call("Page.enable", {}, session)
    # In front and at a size of its own: a page in a background tab, or
    # one never resized, may draw no frame for the capture.
    browser.call("Page.bringToFront", {}, session)
    browser.call("Emulation.setDeviceMetricsOverride", {**SIZE, "deviceScaleFactor": 1, "mobile": False}, session)
    browser.call("Fetch.enable", {"handleAuthRequests": True}, session)
    navigated = browser.call("Page.navigate", {"url": url}, session)
    if navigated.get("errorText"):
        raise Failure("the page did not load: %s" % navigated["errorText"])
    shot = base64.b64decode(loaded_capture(browser, session).get("data", ""))
    if not shot.startswith(PNG):
        raise Failure("the screenshot is no PNG (%d bytes)" % len(shot))
    with open(out + ".part", "wb") as f:
        f.write(shot)
    os.replace(out + ".part", out)


def main():
    url, user, password, out = sys.argv[1:5]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 150
    profile = tempfile.mkdtemp(prefix="demo-chromium-")
    browser = None
    try:
        browser = Browser(profile, time.monotonic() + seconds, user, password)
        shoot(browser, url, out)
    except (Failure, OSError, ValueError, KeyError) as e:
        print("Chromium could not be driven: %s" % e, file=sys.stderr)
        return 2
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
