#!/usr/bin/env python3
"""The host side of 54-net-bulk.sh: three TCP servers on ADDRESS, whose ports go to
PORTS_FILE ("sink source probe"). The sink reads to the end of the stream and reports the bytes' SHA-256; the
source sends MIB MiB of random bytes (their SHA-256 reported first), then waits for the
guest's close; the probe takes connections and reads them to their end, quietly. Each of the
first two reports the host's own TCP_INFO figures for its connection: segments
sent, segments retransmitted (tcpi_total_retrans) and bytes retransmitted. Stops by itself
after LIFETIME seconds.

    net_bulk_host.py ADDRESS PORTS_FILE MIB LIFETIME
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

addr, ports_file, mib, lifetime = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])


def say(*a):
    print(*a, flush=True)


def tcp_info(c):
    """(segments out, total retransmitted segments, bytes retransmitted) of a connection."""
    raw = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    total_retrans = struct.unpack_from("I", raw, 100)[0]
    segs_out = struct.unpack_from("I", raw, 136)[0] if len(raw) >= 140 else 0
    bytes_retrans = struct.unpack_from("Q", raw, 208)[0] if len(raw) >= 216 else 0
    return segs_out, total_retrans, bytes_retrans


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 0))
    s.listen(4)
    return s


sink, source, probe = listener(), listener(), listener()


def sink_loop():
    while True:
        c, _ = sink.accept()
        h, n, t0 = hashlib.sha256(), 0, None
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            if t0 is None:
                t0 = time.monotonic()
            h.update(d)
            n += len(d)
        t1 = time.monotonic()
        c.close()
        rate = n / (1 << 20) / (t1 - t0) if t0 and t1 > t0 else 0.0
        say(f"sink: {n} bytes sha256 {h.hexdigest()}")
        say(f"BENCH net_bulk_to_host_at_host {rate:.1f} MiB/s")


def source_loop():
    data = os.urandom(mib << 20)
    digest = hashlib.sha256(data).hexdigest()
    view = memoryview(data)
    while True:
        c, _ = source.accept()
        say(f"source: {len(data)} bytes sha256 {digest}")
        t0 = time.monotonic()
        c.sendall(view)
        c.shutdown(socket.SHUT_WR)
        c.settimeout(120)
        try:
            while c.recv(1 << 16):
                pass
        except OSError:
            pass
        t1 = time.monotonic()
        segs, retrans, rbytes = tcp_info(c)
        c.close()
        pct = 100.0 * retrans / segs if segs else 0.0
        say(f"BENCH net_bulk_from_host_at_host {len(data) / (1 << 20) / (t1 - t0):.1f} MiB/s")
        say(f"BENCH net_bulk_from_host_host_retransmitted {retrans} of {segs} segments "
            f"({pct:.2f} %), {rbytes} bytes")
        say(f"source: retransmitted {retrans} of {segs}")


def probe_loop():
    def drain(c):
        with c:
            while c.recv(1 << 16):
                pass
    while True:
        c, _ = probe.accept()
        threading.Thread(target=drain, args=(c,), daemon=True).start()


for f in (sink_loop, source_loop, probe_loop):
    threading.Thread(target=f, daemon=True).start()
with open(ports_file + ".tmp", "w") as f:
    f.write(f"{sink.getsockname()[1]} {source.getsockname()[1]} {probe.getsockname()[1]}\n")
os.rename(ports_file + ".tmp", ports_file)
time.sleep(lifetime)
