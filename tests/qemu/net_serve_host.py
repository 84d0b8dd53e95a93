#!/usr/bin/env python3
"""The host side of 55-net-serve.sh. Listens on ADDRESS for the guest's control connection
and its keep-alive connection (their ports go to PORTS_FILE as "control keepalive"). Once the
guest says "ready" on the control connection, opens N connections at once to
GUEST_ADDRESS:GUEST_PORT, waits for them all and prints "burst: C of N connected, R SYNs
resent" (R from each connection's TCP_INFO), waits for the guest's "accepted" and answers
"done". With VANISH set, the
keep-alive connection's peer goes silent once accepted: ADDRESS leaves DEVICE, so nothing
the guest sends reaches a socket and nothing answers. Stops by itself after LIFETIME s.

    net_serve_host.py ADDRESS GUEST_ADDRESS GUEST_PORT N PORTS_FILE LIFETIME [VANISH DEVICE]
"""
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

addr, guest, guest_port, n, ports_file, lifetime = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                                    int(sys.argv[4]), sys.argv[5],
                                                    float(sys.argv[6]))
vanish_dev = sys.argv[8] if len(sys.argv) > 8 and sys.argv[7] == "vanish" else None


def say(*a):
    print(*a, flush=True)


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 0))
    s.listen(4)
    return s


control, keepalive = listener(), listener()


def total_retrans(s):
    # struct tcp_info: tcpi_total_retrans is the u32 at offset 100.
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 100)[0]


def burst_loop():
    c, _ = control.accept()
    f = c.makefile("r")
    if f.readline().strip() != "ready":
        say("burst: no ready word")
        return
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((guest, guest_port))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
    connected, failed, left = 0, 0, n
    deadline = time.monotonic() + 120
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            sel.unregister(key.fileobj)
            left -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected += 1
            else:
                failed += 1
    resent = sum(total_retrans(s) for s in socks)
    say(f"burst: {connected} of {n} connected, {resent} SYNs resent")
    # The guest's word that its accepts are over: only then may these ends close.
    c.settimeout(150)
    try:
        f.readline()
    except OSError:
        pass
    c.sendall(b"done\n")
    time.sleep(1)
    for s in socks:
        s.close()


def keepalive_loop():
    c, _ = keepalive.accept()
    say("keepalive: accepted")
    if vanish_dev:
        subprocess.run(["ip", "addr", "del", f"{addr}/24", "dev", vanish_dev], check=True)
        say("keepalive: the peer is gone")
    time.sleep(lifetime)


with open(ports_file + ".tmp", "w") as f:
    f.write(f"{control.getsockname()[1]} {keepalive.getsockname()[1]}\n")
os.rename(ports_file + ".tmp", ports_file)
for fn in (burst_loop, keepalive_loop):
    threading.Thread(target=fn, daemon=True).start()
time.sleep(lifetime)
