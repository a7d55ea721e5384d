#!/usr/bin/python3
"""Loads one page in headless Chromium over the DevTools protocol, giving the
browser user and password whenever a server asks for credentials, and waits
until the page's title begins with "done".

Usage: digest_browser.py <url> <user> <password> <seconds>

Prints "asked: N" (how often the browser had to ask for credentials; a
person would have been shown N password dialogs) and "title: ...". Exits 0
when the title came within the seconds, 1 when it did not, 2 when the
browser could not be driven.
"""

import asyncio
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
    def __init__(self, ws, user, password):
        self.ws = ws
        self.user = user
        self.password = password
        self.next_id = 0
        self.asked = 0

    async def send(self, method, params, session):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        return self.next_id

    # Answers the browser's paused requests and credential questions while
    # waiting for the reply to one command.
    async def call(self, method, params=None, session=None):
        wanted = await self.send(method, params or {}, session)
        while True:
            message = json.loads(await self.ws.recv())
            event = message.get("method")
            if event == "Fetch.authRequired":
                self.asked += 1
                await self.send("Fetch.continueWithAuth", {
                    "requestId": message["params"]["requestId"],
                    "authChallengeResponse": {"response": "ProvideCredentials", "username": self.user,
                                              "password": self.password}}, message.get("sessionId"))
            elif event == "Fetch.requestPaused":
                await self.send("Fetch.continueRequest", {"requestId": message["params"]["requestId"]},
                                message.get("sessionId"))
            elif message.get("id") == wanted:
                return message


async def run(endpoint, url, user, password, seconds):
    async with websockets.connect(endpoint, max_size=None) as ws:
        s = Session(ws, user, password)
        target = await s.call("Target.createTarget", {"url": "about:blank"})
        attached = await s.call("Target.attachToTarget", {"targetId": target["result"]["targetId"], "flatten": True})
        session = attached["result"]["sessionId"]
        await s.call("Fetch.enable", {"handleAuthRequests": True}, session)
        await s.call("Page.navigate", {"url": url}, session)
        title = ""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not title.startswith("done"):
            await asyncio.sleep(0.2)
            reply = await s.call("Runtime.evaluate", {"expression": "document.title"}, session)
            title = reply.get("result", {}).get("result", {}).get("value", "")
        print("asked: %d" % s.asked)
        print("title: " + title)
        return 0 if title.startswith("done") else 1


def main():
    url, user, password, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    profile = tempfile.mkdtemp(prefix="digest-browser-")
    proc = None
    try:
        proc, endpoint = start_browser(profile)
        return asyncio.run(run(endpoint, url, user, password, seconds))
    except (RuntimeError, OSError, websockets.WebSocketException) as e:
        print("browser: %s" % e)
        return 2
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
