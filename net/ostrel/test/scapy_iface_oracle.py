#!/usr/bin/python3
"""Checks the interface's replies with scapy: scapy builds the received packets, parses what
the stack sent back and checks its fields and checksums; every reply goes into a pcap that
tshark must accept without a malformed or error mark.

Usage: scapy_iface_oracle.py IFACETOOL OUTDIR"""
import logging
import os
import struct
import subprocess
import sys

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import ICMP, IP, TCP, UDP, IPerror, Raw, UDPerror  # noqa: E402

US, PEER, BCAST = "10.0.2.15", "10.0.2.2", "10.0.2.255"


def checksums_ok(raw):
    p = IP(raw)
    q = IP(raw)
    del q.chksum
    layer = q.payload
    if hasattr(layer, "chksum"):
        del layer.chksum
    q = IP(bytes(q))
    return p.chksum == q.chksum and getattr(p.payload, "chksum", None) == getattr(
        q.payload, "chksum", None)


def main():
    tool, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    cases = []

    def case(name, pkt, check):
        cases.append((name, bytes(pkt), check))

    def echo_reply(src):
        def check(replies):
            assert len(replies) == 1, replies
            r = IP(replies[0])
            assert r.src == src and r.dst == PEER and r.ttl == 64, r.summary()
            assert r[ICMP].type == 0 and r[ICMP].id == 0x4242 and r[ICMP].seq == 17
            assert r[Raw].load == b"ping payload", r[Raw].load
        return check

    case("echo", IP(src=PEER, dst=US) / ICMP(id=0x4242, seq=17) / b"ping payload",
         echo_reply(US))
    case("echo to broadcast", IP(src=PEER, dst=BCAST) / ICMP(id=0x4242, seq=17) /
         b"ping payload", echo_reply(US))

    def port_unreachable(n):
        def check(replies):
            assert len(replies) == 1, replies
            r = IP(replies[0])
            assert r.src == US and r.dst == PEER and r[ICMP].type == 3 and r[ICMP].code == 3
            quoted = r[IPerror]
            assert quoted.src == PEER and quoted.dst == US and quoted.proto == 17
            assert r[UDPerror].sport == 5353 and r[UDPerror].dport == 9
            assert len(bytes(r[ICMP])) == 8 + 20 + min(8 + n, 528), len(bytes(r[ICMP]))
        return check

    for n in (4, 1000):
        case(f"udp to a closed port, {n} bytes",
             IP(src=PEER, dst=US) / UDP(sport=5353, dport=9) / (b"u" * n), port_unreachable(n))
    case("udp to an open port", IP(src=PEER, dst=US) / UDP(sport=1, dport=7) / b"x",
         lambda replies: None if not replies else (_ for _ in ()).throw(AssertionError(replies)))

    def reset(seq, ack, flags):
        def check(replies):
            assert len(replies) == 1, replies
            r = IP(replies[0])
            t = r[TCP]
            assert r.src == US and r.dst == PEER
            assert t.sport == 80 and t.dport == 40000, t.summary()
            assert t.flags == flags and t.seq == seq and t.ack == ack, (t.flags, t.seq, t.ack)
        return check

    case("syn to a closed port", IP(src=PEER, dst=US) / TCP(sport=40000, dport=80, flags="S",
                                                           seq=1000),
         reset(0, 1001, "RA"))
    case("ack to a closed port", IP(src=PEER, dst=US) / TCP(sport=40000, dport=80, flags="A",
                                                           seq=5, ack=777),
         reset(777, 0, "R"))
    case("rst to a closed port", IP(src=PEER, dst=US) / TCP(sport=40000, dport=80, flags="R"),
         lambda replies: None if not replies else (_ for _ in ()).throw(AssertionError(replies)))

    proc = subprocess.run([tool], input="".join(c[1].hex() + "\n" for c in cases),
                          capture_output=True, text=True, check=True)
    lines = proc.stdout.splitlines()
    failures = 0
    emitted = []
    for (name, _, check), line in zip(cases, lines):
        replies = [] if line == "-" else [bytes.fromhex(h) for h in line.split()]
        emitted += replies
        try:
            check(replies)
            for r in replies:
                assert checksums_ok(r), "checksum"
        except AssertionError as e:
            print(f"{name}: {e!r}")
            failures += 1
    path = os.path.join(outdir, "replies.pcap")
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for p in emitted:
            f.write(struct.pack("<IIII", 0, 0, len(p), len(p)) + p)
    ts = subprocess.run(
        ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
         "-o", "udp.check_checksum:TRUE", "-Y", "_ws.malformed || _ws.expert.severity >= error"],
        capture_output=True, text=True)
    if ts.returncode != 0 or ts.stdout.strip():
        print(f"tshark:\n{ts.stdout}{ts.stderr}")
        failures += 1
    print(f"{len(cases)} cases, {len(emitted)} replies to tshark, {failures} failures")
    return 1 if failures or len(lines) != len(cases) else 0


if __name__ == "__main__":
    sys.exit(main())
