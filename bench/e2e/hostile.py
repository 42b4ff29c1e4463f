#!/usr/bin/env python3
"""Clients for bench/run-hostile.sh, on 127.0.0.1:PORT.

    hostile.py flood PORT PATH CONNS PIPELINE
        Opens CONNS connections, sends PIPELINE pipelined GETs of PATH on each
        at once and never reads. Each socket's receive buffer is kept small
        (64 KiB), so the kernel absorbs little and what the gateway holds for
        a client that does not read shows in its RSS. Prints "flooding N" once
        every request is sent, then holds the connections until killed.

    hostile.py probe PORT PATH COUNT PAUSE
        A well-behaved client: COUNT times, opens a connection, sends one GET
        of PATH, reads the reply whole (5 s at most), closes, waits PAUSE
        seconds. Prints one line per request: the seconds it took, or
        "timeout". Exits 0 whatever the outcome; the caller reads the lines.
"""
import selectors, socket, sys, time


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def flood(port, path, conns, pipeline):
    burst = request(path) * pipeline
    socks = []
    pending = {}  # socket -> bytes still to send
    sel = selectors.DefaultSelector()
    for _ in range(conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        socks.append(s)
        pending[s] = burst
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                n = s.send(pending[s])
            except BlockingIOError:
                continue
            rest = pending[s][n:]
            if rest:
                pending[s] = rest
            else:
                del pending[s]
                sel.unregister(s)
    print("flooding", conns - len(pending), flush=True)
    while True:
        time.sleep(3600)


def probe(port, path, count, pause):
    for _ in range(count):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(request(path))
                buf = b""
                total = None
                while total is None or len(buf) < total:
                    data = s.recv(1 << 20)
                    if not data:
                        raise OSError("closed")
                    buf += data
                    if total is None and b"\r\n\r\n" in buf:
                        head = buf.partition(b"\r\n\r\n")[0]
                        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                        total = len(head) + 4 + int(length[0].split(b":")[1])
            print("%.4f" % (time.monotonic() - start), flush=True)
        except OSError:
            print("timeout", flush=True)
        time.sleep(pause)


mode = sys.argv[1]
if mode == "flood":
    flood(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
elif mode == "probe":
    probe(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
else:
    sys.exit("hostile.py: unknown mode " + mode)
