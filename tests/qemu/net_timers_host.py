#!/usr/bin/env python3
"""The host side of 56-net-timers.sh (the guest runs tests/qemu/net_timers.c): one TCP
listener on ADDRESS whose port goes to PORT_FILE. Accepts, in order, a control and a data
connection (the data one not read for HOLD seconds after the guest reports its count, then
read through: the times from then to the first byte that waited in the guest and to the
last are reported), a corked one (read; the check times it in QEMU's capture) and a
kept-alive one (held until closed).

    net_timers_host.py ADDRESS PORT_FILE HOLD
"""
import socket
import sys
import time

addr, port_file, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])


def say(*a):
    print(*a, flush=True)


s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# A small receive buffer (inherited by the accepted sockets), so the window closes soon.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind((addr, 0))
s.listen(4)
s.settimeout(120)
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os

os.rename(port_file + ".tmp", port_file)

ctl, _ = s.accept()
data, _ = s.accept()
ctl.settimeout(60)
data.settimeout(60)
line = b""
while not line.endswith(b"\n"):
    got = ctl.recv(64)
    if not got:
        break
    line += got
total = int(line)
time.sleep(hold)
# What the host holds already is taken at once; the time counts from then to the first
# byte that had to wait in the guest, and to the last.
data.setblocking(False)
n = 0
try:
    while n < total:
        got = data.recv(1 << 20)
        if not got:
            break
        n += len(got)
except BlockingIOError:
    pass
data.setblocking(True)
data.settimeout(60)
t0 = time.monotonic()
held = n
first_ms = 0
while n < total:
    got = data.recv(1 << 20)
    if not got:
        break
    if n == held:
        first_ms = (time.monotonic() - t0) * 1000
    n += len(got)
say("zero-window: %d of %d bytes (%d held by the host), the first that waited %d ms and "
    "the last %d ms after reading resumed" % (n, total, held, first_ms,
                                             (time.monotonic() - t0) * 1000))
data.close()
ctl.close()

c, _ = s.accept()
c.settimeout(30)
n = 0
while n < 101:
    got = c.recv(101 - n)
    if not got:
        break
    n += len(got)
say("cork: %d of 101 bytes" % n)
c.close()

k, _ = s.accept()
k.settimeout(30)
while k.recv(4096):
    pass
say("keep-alive: closed")
