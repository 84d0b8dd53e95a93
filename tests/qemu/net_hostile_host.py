#!/usr/bin/python3
"""The host side of 57-net-hostile.sh, on the tap DEVICE whose end is ADDRESS, against the
guest's tests/qemu/net_hostile.c at GUEST. Needs scapy (the system's python3 has it) and raw
sockets. Writes its control port to PORT_FILE, waits for the guest's "ready", then:

  flood     FLOOD SYNs from spoofed addresses (198.18.0.0/15: their answers come to this end
            of the tap, which drops them) to GUEST:8082 in about 0.1 s, a real client
            connecting there once halfway through the SYNs and once after them:
            "flood: N SYNs sent in T ms", "flood: client K connected in T ms, R SYNs resent",
            "flood: the tap dropped D frames on the way to the guest"
  reuse     five connects from one source port to GUEST:8081, 0.2 s apart, each read to the
            guest's close (so the guest holds the four-tuple in TIME-WAIT for the next):
            "reuse: connect K in T ms, R SYNs resent, read B"
  rfc5961   a connection to GUEST:8083, idle after one byte each way, then one forged
            segment every 1.5 s (past the 500 ms spacing of such answers, with room for a
            slow one): "rfc5961: ROW: ack after T ms" (one bare ACK of the guest's send and
            receive points in the 1.2 s after it), "rfc5961: ROW: none" or
            "rfc5961: ROW: other ..."
  expiry    EXPIRY s after the flood (its half-open handshakes have expired by then) asks the
            guest to take every waiting connection and prints its line ("guest: ..."); then
            what dumpcap caught: the rows above and, per spoofed address, the SYN|ACKs it got
            ("flood: SYN|ACKs to N spoofed addresses: H resent (held handshakes), C sent
            once, ...")

    net_hostile_host.py DEVICE ADDRESS GUEST PORT_FILE FLOOD EXPIRY LIFETIME
"""
import random
import socket
import struct
import subprocess
import sys
import threading
import time

from scapy.all import AsyncSniffer, Ether, IP, TCP, conf, get_if_hwaddr

conf.verb = 0
dev, addr, guest, port_file = sys.argv[1:5]
flood_n, expiry, lifetime = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
threading.Timer(lifetime, lambda: (say("lifetime over"), sys.stdout.flush(),
                                   __import__("os")._exit(1))).start()


def say(*a):
    print(*a, flush=True)


def total_retrans(s):
    # struct tcp_info: tcpi_total_retrans is the u32 at offset 100.
    return struct.unpack_from("I", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 100)[0]


ctl_l = socket.socket()
ctl_l.bind((addr, 0))
ctl_l.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(f"{ctl_l.getsockname()[1]}\n")
__import__("os").rename(port_file + ".tmp", port_file)
ctl, _ = ctl_l.accept()
ctl.settimeout(lifetime)
ctl_in = ctl.makefile("r")
if ctl_in.readline().strip() != "ready":
    sys.exit("no ready word from the guest")

# The guest's link address: known here since its control connection.
guest_mac = None
for line in open("/proc/net/arp"):
    f = line.split()
    if f[0] == guest:
        guest_mac = f[3]
host_mac = get_if_hwaddr(dev)
raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
raw.bind((dev, 0))
# What the guest sends, in dumpcap's capture (read at the end: nothing of a flood's answers is
# lost there); the connections' own segments as they come too, for the forged ones' numbers.
pcap = port_file + ".pcap"
dumper = subprocess.Popen(["dumpcap", "-q", "-P", "-i", dev, "-w", pcap, "-f",
                           f"tcp and src host {guest}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
seen = []
sniff = AsyncSniffer(iface=dev, store=False, prn=seen.append,
                     lfilter=lambda p: IP in p and TCP in p and guest in (p[IP].src, p[IP].dst)
                     and 8083 in (p[TCP].sport, p[TCP].dport))
sniff.start()
time.sleep(2)


def tap_tx_dropped():
    for line in open("/proc/net/dev"):
        name, _, rest = line.partition(":")
        if name.strip() == dev:
            return int(rest.split()[11])
    return 0


dropped_before = tap_tx_dropped()


def frame(src, sport, dport, flags, seq, ack=0, payload=b"", options=()):
    return bytes(Ether(src=host_mac, dst=guest_mac) / IP(src=src, dst=guest) /
                 TCP(sport=sport, dport=dport, flags=flags, seq=seq % 2**32, ack=ack % 2**32,
                     window=65535, options=list(options)) / payload)


# ---- flood ----
rng = random.Random(57)
syns = [frame(f"198.18.{(i + 1) >> 8 & 255}.{(i + 1) & 255}", rng.randrange(1024, 65536), 8082, "S",
              rng.randrange(2**32), options=[("MSS", 1460)]) for i in range(flood_n)]
clients, times = [], {}


def client(k):
    s = socket.socket()
    s.settimeout(20)
    t = time.monotonic()
    try:
        s.connect((guest, 8082))
        times[k] = (time.monotonic() - t) * 1000, total_retrans(s)
    except OSError as e:
        times[k] = f"failed ({e})"
    clients.append(s)


threads = []
start = time.monotonic()
for i, f in enumerate(syns):
    raw.send(f)
    if i == flood_n // 2:
        threads.append(threading.Thread(target=client, args=(1,)))
        threads[-1].start()
    # About 0.1 s for all of them, in steps the tap's queue takes.
    if i % 50 == 49:
        time.sleep(max(0.0, start + 0.1 * (i + 1) / flood_n - time.monotonic()))
flood_ms = (time.monotonic() - start) * 1000
flood_end = time.monotonic()
threads.append(threading.Thread(target=client, args=(2,)))
threads[-1].start()
for t in threads:
    t.join()
say(f"flood: {flood_n} SYNs sent in {flood_ms:.0f} ms")
for k in sorted(times):
    v = times[k]
    say(f"flood: client {k} connected in {v[0]:.1f} ms, {v[1]} SYNs resent" if isinstance(v, tuple)
        else f"flood: client {k} {v}")
flood_epoch = time.time() - (time.monotonic() - start)
say(f"flood: the tap dropped {tap_tx_dropped() - dropped_before} frames on the way to the guest")

# ---- reuse ----
reuse_port = 40000 + rng.randrange(20000)
for k in range(1, 6):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(30)
    s.bind((addr, reuse_port))
    t = time.monotonic()
    try:
        s.connect((guest, 8081))
        ms = (time.monotonic() - t) * 1000
        got = b""
        while True:
            b = s.recv(64)
            if not b:
                break
            got += b
        say(f"reuse: connect {k} in {ms:.1f} ms, {total_retrans(s)} SYNs resent, read {got!r}")
    except OSError as e:
        say(f"reuse: connect {k} failed: {e}")
    s.close()
    time.sleep(0.2)

# ---- rfc5961 ----
s = socket.socket()
s.settimeout(10)
s.connect((guest, 8083))
hp = s.getsockname()[1]
s.recv(64)
s.send(b"x")
time.sleep(0.5)


def conn_packets(since, packets=seen):
    return [p for p in list(packets) if p.time >= since and
            {p[TCP].sport, p[TCP].dport} == {hp, 8083}]


last_g = [p for p in conn_packets(0) if p[IP].src == guest][-1]
last_h = [p for p in conn_packets(0) if p[IP].src == addr][-1]
# The guest's next sequence number and the host's (all acknowledged by now).
g_seq = (last_g[TCP].seq + len(last_g[TCP].payload)) % 2**32
g_ack = (last_h[TCP].seq + len(last_h[TCP].payload)) % 2**32
ts = [o for o in last_h[TCP].options if o[0] == "Timestamp"]
g_ts = [o for o in last_g[TCP].options if o[0] == "Timestamp"]
opts = [("NOP", None), ("NOP", None), ("Timestamp", (ts[0][1][0], g_ts[0][1][0]))] if ts and g_ts else []
far = 0x10000000
rows = [  # name, flags, sequence number, payload
    ("SYN on the connection", "S", g_ack + 1_000_000_000, b""),
    ("SYN in the window", "S", g_ack, b""),
    ("data past the window", "PA", g_ack + far, b"zz"),
    ("old data", "PA", g_ack - 100, b"o" * 50),
    ("FIN past the window", "FA", g_ack + far, b""),
    ("RST in the window, not exact", "R", g_ack + 1, b""),
    ("RST exact", "R", g_ack, b""),
]
marks = []
for name, flags, seq, payload in rows:
    time.sleep(1.5)
    ack = 0 if flags in ("S", "R") else g_seq
    if flags == "R":
        o = []
    else:
        o = opts
    t = time.time()
    raw.send(frame(addr, hp, 8083, flags, seq, ack, payload, o))
    marks.append((name, t))
time.sleep(1.5)
s.close()

# ---- expiry ----
wait = flood_end + expiry - time.monotonic()
say(f"expiry: the guest accepts {expiry:.0f} s after the flood (waiting {wait:.0f} s more)")
time.sleep(max(0.0, wait))
ctl.sendall(b"accept\n")
say("guest: " + ctl_in.readline().strip())
sniff.stop()
dumper.send_signal(2)
dumper.wait()
from scapy.all import rdpcap  # noqa: E402
got_all = [p for p in rdpcap(pcap) if IP in p and TCP in p]
say(f"capture: {len(got_all)} segments from the guest")
for name, t in marks:
    got = [p for p in conn_packets(t, got_all) if p[IP].src == guest and p.time < t + 1.2]
    if not got:
        say(f"rfc5961: {name}: none")
    elif (len(got) == 1 and str(got[0][TCP].flags) == "A" and got[0][TCP].seq == g_seq and
          got[0][TCP].ack == g_ack and not got[0][TCP].payload):
        say(f"rfc5961: {name}: ack after {(got[0].time - t) * 1000:.1f} ms")
    else:
        say(f"rfc5961: {name}: other: " + "; ".join(
            f"{p[TCP].flags} seq {(p[TCP].seq - g_seq) % 2**32} ack {(p[TCP].ack - g_ack) % 2**32}"
            f" len {len(p[TCP].payload)}" for p in got))
# The connection's segments since the first forged one, for a failure's report.
t0 = marks[0][1]
for p in conn_packets(t0 - 0.05, got_all):
    say(f"trace: {(p.time - t0) * 1000:8.1f} ms {'guest' if p[IP].src == guest else 'host '} "
        f"{p[TCP].flags} seq {(p[TCP].seq - (g_seq if p[IP].src == guest else g_ack)) % 2**32} "
        f"ack {p[TCP].ack} len {len(p[TCP].payload)}")
# Per spoofed address, the SYN|ACKs it got: a handshake held in the SYN queue is answered
# again and again, a cookie once.
per = {}
soon = set()
for p in got_all:
    if p[IP].dst.startswith("198.18.") and p[TCP].flags.S:
        per[p[IP].dst] = per.get(p[IP].dst, 0) + 1
        if p.time < flood_epoch + 1:
            soon.add(p[IP].dst)
say(f"flood: SYN|ACKs to {len(per)} spoofed addresses: {sum(v > 1 for v in per.values())} "
    f"resent (held handshakes), {sum(v == 1 for v in per.values())} sent once, "
    f"{sum(per.values())} in all; {len(soon)} answered within 1 s of the flood's start")
for c in clients:
    c.close()
say("host: done")
# Only now may the guest end (and the check stop this peer).
ctl.sendall(b"done\n")
__import__("os")._exit(0)
