#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one GET of
PATH on each and reads its reply whole, then holds them all idle until
killed. Prints "ready N" once N connections got a 200 reply.

    hold_idle.py PORT PATH COUNT
"""
import selectors, socket, sys, time

port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
sel = selectors.DefaultSelector()
state = {}  # socket -> [bytes read, expected total or None]
deadline = time.monotonic() + 60
opened = 0


def open_some(n):
    global opened
    for _ in range(n):
        if opened == count:
            return
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        s.send(request)
        state[s] = [b"", None]
        sel.register(s, selectors.EVENT_READ)
        opened += 1


ok = 0
open_some(256)
while ok < count and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        buf, total = state[s]
        data = s.recv(1 << 20)
        if not data:
            sys.exit("hold_idle: a connection closed early")
        buf += data
        if total is None and b"\r\n\r\n" in buf:
            head, _, _ = buf.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200"):
                sys.exit("hold_idle: " + head.split(b"\r\n")[0].decode())
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            total = len(head) + 4 + int(length[0].split(b":")[1])
        state[s] = [buf, total]
        if total is not None and len(buf) >= total:
            sel.unregister(s)
            state[s] = [b"", total]
            ok += 1
            open_some(1)
print("ready", ok, flush=True)
if ok < count:
    sys.exit(1)
while True:
    time.sleep(3600)
