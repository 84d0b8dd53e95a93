#!/usr/bin/env python3
"""The host side of 58-net-idle.sh. Listens on ADDRESS for the guest's control connection (its
port goes to PORT_FILE). Once the guest says "ready", opens N connections to
GUEST_ADDRESS:GUEST_PORT (at most 1000 handshakes at a time) and prints
"host: C of N connected, R SYNs resent"; once the guest says "accepted K", sends a request
line on every connection and prints "host: A of C answered" (an answer is 200 bytes ending
with its own request), then says "done". Stops by itself after LIFETIME s.

    net_idle_host.py ADDRESS GUEST_ADDRESS GUEST_PORT N PORT_FILE LIFETIME
"""
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time

addr, guest, guest_port, n, port_file, lifetime = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                                   int(sys.argv[4]), sys.argv[5],
                                                   float(sys.argv[6]))
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def say(*a):
    print(*a, flush=True)


def total_retrans(s):
    # struct tcp_info: tcpi_total_retrans is the u32 at offset 100.
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 100)[0]


def run(control):
    c, _ = control.accept()
    f = c.makefile("r")
    if f.readline().strip() != "ready":
        say("host: no ready word")
        return
    sel = selectors.DefaultSelector()
    socks, pending, opened = [], 0, 0
    failed = 0
    t0 = time.monotonic()
    deadline = t0 + 300
    while (opened < n or pending) and time.monotonic() < deadline:
        while opened < n and pending < 1000:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((guest, guest_port))
            sel.register(s, selectors.EVENT_WRITE)
            opened += 1
            pending += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                socks.append(s)
            else:
                failed += 1
                s.close()
    resent = sum(total_retrans(s) for s in socks)
    say(f"host: {len(socks)} of {n} connected in {time.monotonic() - t0:.1f} s, "
        f"{resent} SYNs resent")
    c.settimeout(300)
    try:
        word = f.readline().strip()
    except OSError:
        word = ""
    if not word.startswith("accepted"):
        say(f"host: the guest said {word!r}")
        return
    want = {}
    for i, s in enumerate(socks):
        req = f"req {i}\n".encode()
        try:
            s.send(req)
        except OSError:
            continue
        want[s] = (req, bytearray())
        sel.register(s, selectors.EVENT_READ)
    answered = 0
    deadline = time.monotonic() + 120
    while want and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            req, got = want[s]
            try:
                b = s.recv(256)
            except OSError:
                b = b""
            got += b
            if not b or len(got) >= 200:
                sel.unregister(s)
                del want[s]
                if len(got) == 200 and got.endswith(req):
                    answered += 1
    say(f"host: {answered} of {len(socks)} answered")
    try:
        c.sendall(b"done\n")
    except OSError:
        pass
    time.sleep(1)
    for s in socks:
        s.close()


control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
control.bind((addr, 0))
control.listen(4)
with open(port_file + ".tmp", "w") as f:
    f.write(f"{control.getsockname()[1]}\n")
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=run, args=(control,), daemon=True).start()
time.sleep(lifetime)
