#!/usr/bin/python3
"""Loads one page in headless Chromium over the DevTools protocol and reports
what the page's scripts complained about.

Usage: browser_check.py <url> <screenshot.png> <seconds> [<selector> ...]

Each selector names an element that is clicked once the page has run for
the given seconds, one after the other, the page again given the seconds
after each click (a click that reloads the page waits for the new one);
"clicked: <selector>" or "missing: <selector>" is printed for each. The
selector "ALL_BUTTONS" clicks every button and submit input of the page in
turn, a quarter second apart, and prints "clicked buttons: N". The selector
"BIDI" looks at every text holding a right-to-left override as the browser
laid it out and prints "bidi: names=N isolated=I checked=C ordered=O": the
texts, those inside a <bdi> element, and of the texts after them in the same
cell (or other box), those measured and those still drawn left to right.
"CONTRAST=<css>" measures the text of every element the selector matches
against the background it is drawn on, by the computed colours (alpha
composed over the layers below, WCAG's relative luminance), and prints
"contrast: <css> texts=N min=R backgrounds=#rrggbb,...", the backgrounds
the texts stand on. "COUNT=<css>" prints "count: <css> N".
"WIDTH" prints "width: scroll=S viewport=V", the page's scroll width and
the viewport's width in CSS pixels. "WAIT=<css>" waits up to 60 s for an
element the selector matches and prints "waited: <css> found" or
"waited: <css> missing".

Prints one line "errors: N" followed by the errors, one a line; exits 0 when
the page loaded (whatever it printed), 2 when the browser could not be driven.
A dialog the page opens (alert, confirm, prompt) is answered so that the page
goes on, and is an error ("dialog: ...") unless it is the pages' own report
of a command the player refused (the JSON reply, with "action" and "error"),
which is printed as "refused: <action>". Resource loads that fail (a missing style
sheet) are not script errors and are left out.
"""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets


def start_browser(profile):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        raise RuntimeError("no chromium")
    proc = subprocess.Popen(
        [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--disable-background-networking", "--user-data-dir=" + profile, "--remote-debugging-port=0",
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(600):
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[1]:
                return proc, "ws://127.0.0.1:" + lines[0] + lines[1]
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError("chromium gave no DevTools port")


class Session:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        wanted = self.next_id
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == wanted:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            await self.note(reply)

    async def note(self, event):
        self.events.append(event)
        if event.get("method") == "Page.javascriptDialogOpening":
            # A dialog stops the page's scripts (and a click's evaluation)
            # until it is answered.
            self.next_id += 1
            await self.ws.send(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                           "params": {"accept": True}, "sessionId": event.get("sessionId")}))

    async def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                event = json.loads(await asyncio.wait_for(self.ws.recv(), end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            await self.note(event)

    async def capture(self, clip, session):
        """The page's picture; None when none came after a second try.

        A capture waits for the compositor's next frame, and on a loaded
        machine an idle compositor may never send one: the capture is bounded,
        and a short screencast wakes the compositor before the one retry."""
        params = {"format": "png", "captureBeyondViewport": True, "clip": clip}
        for attempt in range(2):
            if attempt:
                await self.call("Page.startScreencast", {"format": "jpeg", "quality": 10}, session=session)
                await self.pump(0.25)
                await self.call("Page.stopScreencast", session=session)
            try:
                return await asyncio.wait_for(self.call("Page.captureScreenshot", params, session=session), 60)
            except asyncio.TimeoutError:
                print("screenshot: no frame within 60 s", flush=True)
        return None

    async def click_all_buttons(self, session):
        buttons = "document.querySelectorAll('button, input[type=submit], input[type=button]')"
        count = await self.call("Runtime.evaluate", {"expression": buttons + ".length", "returnByValue": True},
                                session=session)
        clicked = 0
        for index in range(int(count.get("result", {}).get("value", 0))):
            try:
                found = await self.call("Runtime.evaluate", {
                    "expression": "(function(){var e=%s[%d];if(!e)return false;e.click();return true;})()"
                                  % (buttons, index), "returnByValue": True}, session=session)
            except RuntimeError as e:
                # The click reloaded the page before the evaluation answered.
                if "navigated" not in str(e):
                    raise
                found = {"result": {"value": True}}
            if found.get("result", {}).get("value"):
                clicked += 1
            await self.pump(0.25)
        return clicked


# The first and the last visible character of each text after an override in
# its box: drawn left to right, the first stands left of the last.
BIDI_CHECK = r"""(function() {
  function textsAfter(node, box) {
    var walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT), out = [], t, past = false;
    while ((t = walker.nextNode())) {
      if (t === node) { past = true; continue; }
      if (past) out.push(t);
    }
    return out;
  }
  function leftToRight(t) {
    var s = t.data, i = 0, j = s.length - 1;
    while (i < s.length && /\s/.test(s[i])) i++;
    while (j >= 0 && /\s/.test(s[j])) j--;
    if (j - i < 1) return null;
    var r = document.createRange();
    r.setStart(t, i); r.setEnd(t, i + 1);
    var first = r.getBoundingClientRect();
    r.setStart(t, j); r.setEnd(t, j + 1);
    var last = r.getBoundingClientRect();
    if (first.width === 0 || last.width === 0 || Math.abs(first.top - last.top) > 2) return null;
    return first.left < last.left;
  }
  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT), n;
  var names = 0, isolated = 0, checked = 0, ordered = 0;
  while ((n = walker.nextNode())) {
    if (n.data.indexOf('\u202e') < 0) continue;
    names++;
    if (n.parentElement.closest('bdi')) isolated++;
    var box = n.parentElement.closest('td,th,dd,dt,li,p,h1,h2,h3,h4,h5,h6,label,div');
    if (!box) continue;
    textsAfter(n, box).forEach(function(t) {
      if (t.data.indexOf('\u202e') >= 0) return;
      var kept = leftToRight(t);
      if (kept === null) return;
      checked++;
      if (kept) ordered++;
    });
  }
  return 'names=' + names + ' isolated=' + isolated + ' checked=' + checked + ' ordered=' + ordered;
})()"""


# The lowest contrast of the texts below the elements a selector matches.
CONTRAST_CHECK = r"""(function(selector) {
  function rgba(text) {
    var m = /rgba?\(([^)]*)\)/.exec(text);
    if (!m) return [0, 0, 0, 0];
    var p = m[1].split(/[ ,\/]+/).filter(function(x) { return x.length; }).map(parseFloat);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  }
  function over(top, below) {
    var a = top[3];
    return [top[0] * a + below[0] * (1 - a), top[1] * a + below[1] * (1 - a), top[2] * a + below[2] * (1 - a), 1];
  }
  function background(element) {
    var layers = [];
    for (var e = element; e; e = e.parentElement) {
      var c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    var out = [255, 255, 255, 1];
    for (var i = layers.length - 1; i >= 0; i--) out = over(layers[i], out);
    return out;
  }
  function luminance(c) {
    function channel(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
    return 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
  }
  function hex(c) {
    return '#' + c.slice(0, 3).map(function(v) { return ('0' + Math.round(v).toString(16)).slice(-2); }).join('');
  }
  var texts = 0, least = Infinity, backgrounds = [];
  document.querySelectorAll(selector).forEach(function(root) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT), t;
    while ((t = walker.nextNode())) {
      if (!t.data.trim() || !t.parentElement.getClientRects().length) continue;
      var below = background(t.parentElement);
      var ink = over(rgba(getComputedStyle(t.parentElement).color), below);
      var a = luminance(ink), b = luminance(below);
      texts++;
      if (backgrounds.indexOf(hex(below)) < 0) backgrounds.push(hex(below));
      least = Math.min(least, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));
    }
  });
  return 'texts=' + texts + ' min=' + (texts ? least.toFixed(2) : 'none') + ' backgrounds=' + backgrounds.sort().join(',');
})"""


def refused_command(message):
    """The action of the pages' report of a refused command; None for any other text."""
    try:
        reply = json.loads(message)
    except ValueError:
        return None
    if isinstance(reply, dict) and set(reply) >= {"action", "error"}:
        return str(reply["action"])
    return None


def script_errors(events):
    errors = []
    for e in events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            errors.append("exception: " + details.get("exception", {}).get("description", details.get("text", "")))
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            errors.append("console.error: " + " ".join(str(a.get("value", a.get("description", "")))
                                                      for a in params.get("args", [])))
        elif method == "Page.javascriptDialogOpening" and refused_command(params.get("message", "")) is None:
            errors.append("dialog: %s %s" % (params.get("type", ""), params.get("message", "")))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("level") == "error" and entry.get("source") != "network":
                errors.append("log: " + entry.get("text", ""))
    return errors


async def check(url, screenshot, seconds, ws_url, clicks):
    async with websockets.connect(ws_url, max_size=64 * 1024 * 1024) as ws:
        s = Session(ws)
        target = (await s.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await s.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            await s.call(domain, session=session)
        await s.call("Emulation.setDeviceMetricsOverride", {"width": 1400, "height": 900, "deviceScaleFactor": 1,
                                                              "mobile": False}, session=session)
        await s.call("Page.navigate", {"url": url}, session=session)
        # A few of the bar's one-second polls run within this time.
        await s.pump(seconds)
        for selector in clicks:
            if selector == "ALL_BUTTONS":
                print("clicked buttons: %d" % await s.click_all_buttons(session), flush=True)
                continue
            if selector == "BIDI":
                found = await s.call("Runtime.evaluate", {"expression": BIDI_CHECK, "returnByValue": True},
                                     session=session)
                print("bidi: " + str(found.get("result", {}).get("value", "")), flush=True)
                continue
            if selector.startswith("CONTRAST="):
                css = selector[len("CONTRAST="):]
                found = await s.call("Runtime.evaluate", {"expression": CONTRAST_CHECK + "(%s)" % json.dumps(css),
                                                          "returnByValue": True}, session=session)
                print("contrast: %s %s" % (css, found.get("result", {}).get("value", "")), flush=True)
                continue
            if selector.startswith("COUNT="):
                css = selector[len("COUNT="):]
                found = await s.call("Runtime.evaluate", {
                    "expression": "document.querySelectorAll(%s).length" % json.dumps(css), "returnByValue": True},
                    session=session)
                print("count: %s %s" % (css, found.get("result", {}).get("value", "")), flush=True)
                continue
            if selector.startswith("WAIT="):
                css = selector[len("WAIT="):]
                found, end = False, time.monotonic() + 60
                while not found and time.monotonic() < end:
                    reply = await s.call("Runtime.evaluate", {
                        "expression": "document.querySelector(%s) !== null" % json.dumps(css), "returnByValue": True},
                        session=session)
                    found = bool(reply.get("result", {}).get("value"))
                    if not found:
                        await s.pump(0.1)
                print("waited: %s %s" % (css, "found" if found else "missing"), flush=True)
                continue
            if selector == "WIDTH":
                found = await s.call("Runtime.evaluate", {
                    "expression": "'scroll=' + document.documentElement.scrollWidth + ' viewport=' + "
                                  "document.documentElement.clientWidth", "returnByValue": True}, session=session)
                print("width: " + str(found.get("result", {}).get("value", "")), flush=True)
                continue
            found = await s.call("Runtime.evaluate", {
                "expression": "(function(){var e=document.querySelector(%s);if(!e)return false;e.click();return true;})()"
                              % json.dumps(selector), "returnByValue": True}, session=session)
            print(("clicked: " if found.get("result", {}).get("value") else "missing: ") + selector, flush=True)
            await s.pump(seconds)
        # The whole page, not the first screen of it (bounded for long tables).
        size = (await s.call("Page.getLayoutMetrics", session=session)).get("cssContentSize", {})
        clip = {"x": 0, "y": 0, "scale": 1, "width": min(max(size.get("width", 800), 800), 2400),
                "height": min(max(size.get("height", 600), 600), 4000)}
        shot = await s.capture(clip, session)
        if shot is None:
            print("screenshot: no frame came", flush=True)
        else:
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        title = await s.call("Runtime.evaluate", {"expression": "document.title"}, session=session)
        for e in s.events:
            if e.get("method") == "Page.javascriptDialogOpening":
                action = refused_command(e.get("params", {}).get("message", ""))
                if action is not None:
                    print("refused: " + action)
        errors = script_errors(s.events)
        print("title: " + str(title.get("result", {}).get("value", "")))
        print("errors: %d" % len(errors))
        for e in errors:
            print(e)


def main():
    url, screenshot, seconds, clicks = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    profile = tempfile.mkdtemp(prefix="pages-chromium-")
    proc = None
    try:
        proc, ws_url = start_browser(profile)
        asyncio.run(asyncio.wait_for(check(url, screenshot, seconds, ws_url, clicks), seconds * (1 + len(clicks)) + 600))
    except Exception as e:  # the test reads the reason
        print("browser failed: %r" % (e,))
        return 2
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
