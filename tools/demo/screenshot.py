#!/usr/bin/python3
"""A screenshot of one page of the player's web interface, which asks for
HTTP Digest credentials, taken by headless Chromium over the DevTools
protocol (Chromium's own --screenshot cannot answer a challenge).

    screenshot.py URL USER PASSWORD OUT.png [SECONDS]

Runs under Debian's python3, which has python3-websockets. Exits 0 once the
file is written, 2 when the browser could not be driven."""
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
    proc = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
         "--window-size=1280,1400", "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"],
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


async def shoot(ws_url, url, user, password, out, seconds):
    async with websockets.connect(ws_url, max_size=64 * 1024 * 1024) as ws:
        calls = iter(range(1, 1 << 30))

        async def call(method, params=None, session=None, wait=True):
            number = next(calls)
            message = {"id": number, "method": method, "params": params or {}}
            if session:
                message["sessionId"] = session
            await ws.send(json.dumps(message))
            while wait:
                reply = json.loads(await ws.recv())
                if reply.get("id") == number:
                    return reply.get("result", {})
                await answer(reply, session)

        async def answer(event, session):
            # Every request is let through; the challenge gets the credentials.
            params = event.get("params", {})
            if event.get("method") == "Fetch.authRequired":
                await call("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": {
                    "response": "ProvideCredentials", "username": user, "password": password}}, session, False)
            elif event.get("method") == "Fetch.requestPaused":
                await call("Fetch.continueRequest", {"requestId": params["requestId"]}, session, False)

        target = (await call("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        await call("Fetch.enable", {"handleAuthRequests": True}, session)
        await call("Page.navigate", {"url": url}, session)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                await answer(json.loads(await asyncio.wait_for(ws.recv(), end - time.monotonic())), session)
            except asyncio.TimeoutError:
                break
        shot = await call("Page.captureScreenshot", {"format": "png"}, session)
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def main():
    url, user, password, out = sys.argv[1:5]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 5
    profile = tempfile.mkdtemp(prefix="demo-chromium-")
    proc = None
    try:
        proc, ws_url = start_browser(profile)
        asyncio.run(asyncio.wait_for(shoot(ws_url, url, user, password, out, seconds), seconds + 60))
    except Exception as e:
        print("screenshot: %r" % (e,), file=sys.stderr)
        return 2
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
