#!/usr/bin/env python3
"""Watches the player's live event stream: pings once, then prints each
event's type until the server closes the stream."""
import asyncio
import json
import sys

import websockets


async def main(url):
    async with websockets.connect(url) as ws:
        pong = await ws.ping()
        await asyncio.wait_for(pong, 5)
        print("PONG", flush=True)
        await ws.send("hello")
        try:
            while True:
                message = await asyncio.wait_for(ws.recv(), 20)
                print("EVENT", json.loads(message)["event"], flush=True)
        except websockets.ConnectionClosed:
            print("CLOSED", flush=True)


asyncio.run(main(sys.argv[1]))
