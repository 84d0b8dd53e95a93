#!/usr/bin/env python3
"""The host side of 53-net-peers.sh: a UDP echo and three TCP servers on ADDRESS, whose
ports go to PORTS_FILE ("echo sink source reset"). Reports one line per event on stdout;
stops by itself after LIFETIME seconds.

    net_peer_host.py ADDRESS PORTS_FILE MIB LIFETIME
"""
import os
import socket
import sys
import threading
import time

addr, ports_file, mib, lifetime = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])


def say(*a):
    print(*a, flush=True)


def tcp_listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 0))
    s.listen(4)
    return s


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
udp.bind((addr, 0))
sink, source, reset = tcp_listener(), tcp_listener(), tcp_listener()


def echo():
    while True:
        data, peer = udp.recvfrom(65536)
        udp.sendto(data, peer)


def sink_loop():
    while True:
        c, _ = sink.accept()
        n, t0 = 0, None
        while True:
            d = c.recv(1 << 16)
            if not d:
                break
            if t0 is None:
                t0 = time.monotonic()
            n += len(d)
        t1 = time.monotonic()
        c.close()
        rate = n / (1 << 20) / (t1 - t0) if t0 and t1 > t0 else 0.0
        say(f"sink: {n} bytes")
        say(f"BENCH net_tcp_guest_to_host_at_host {rate:.1f} MiB/s")


def source_loop():
    chunk = b"h" * (1 << 16)
    while True:
        c, _ = source.accept()
        for _ in range((mib << 20) // len(chunk)):
            c.sendall(chunk)
        c.close()
        say("source: sent")


def reset_loop():
    while True:
        c, _ = reset.accept()
        c.sendall(b"r" * 1000)
        t0 = time.monotonic()
        c.settimeout(3.0)
        try:
            d = c.recv(100)
            ms = int((time.monotonic() - t0) * 1000)
            say(f"reset: end of stream after {ms} ms ({len(d)} bytes)")
        except ConnectionResetError:
            # The guest waits 100 ms after the data arrived before it closes.
            say(f"reset: after {int((time.monotonic() - t0) * 1000)} ms")
        except socket.timeout:
            say("reset: none within 3 s")
        c.close()


for f in (echo, sink_loop, source_loop, reset_loop):
    threading.Thread(target=f, daemon=True).start()
with open(ports_file + ".tmp", "w") as f:
    f.write(f"{udp.getsockname()[1]} {sink.getsockname()[1]} "
            f"{source.getsockname()[1]} {reset.getsockname()[1]}\n")
os.rename(ports_file + ".tmp", ports_file)
time.sleep(lifetime)
