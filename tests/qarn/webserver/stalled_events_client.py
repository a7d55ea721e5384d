#!/usr/bin/env python3
"""Opens the player's event stream and then never reads: a browser tab that
hangs. Prints READY once upgraded and holds the connection for argv[2]
seconds with the smallest receive buffer the kernel allows."""
import base64
import os
import socket
import sys
import time

port, hold = int(sys.argv[1]), float(sys.argv[2])
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
sock.connect(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
reply = b""
while b"\r\n\r\n" not in reply:
    chunk = sock.recv(1)
    if not chunk:
        sys.exit("closed before the upgrade")
    reply += chunk
print("READY" if b" 101 " in reply else "REFUSED", flush=True)
time.sleep(hold)
