"""What the loopback HTTPS servers of the tests share: reading one HTTP/1.1
request and serving TLS connections on 127.0.0.1, one thread each."""
import socket
import ssl
import threading


def read_request(conn):
    """(method, target, headers with lower-case names, body), or None when the
    peer closes early."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return method, target, headers, body


def serve_forever(cert, key, handle):
    """Prints "PORT <n>" once listening, then runs handle(tls_connection) per
    connection; an exchange that fails ends only its own connection."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def serve(raw):
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                handle(conn)
        except Exception as e:
            print("FAILED %r" % e, flush=True)
        finally:
            raw.close()

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()
