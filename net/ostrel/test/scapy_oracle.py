#!/usr/bin/python3
"""Checks the stack's wire formats against scapy and tshark.

Packets are built with scapy (options, odd lengths, bad checksums, truncations); the
wiretool parses each one and re-emits its representation. The parsed fields must be scapy's
dissected values, and the re-emitted bytes must equal scapy's bytes for the same content
(IPv4 identification 0 with don't-fragment set, options in the stack's order). Every
re-emitted packet goes into a pcap that tshark must accept without a malformed or error mark.

usage: scapy_oracle.py WIRETOOL OUTDIR
"""
import os
import struct
import subprocess
import sys

from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, IPv6, Raw, conf  # noqa: E402
from scapy.layers.inet6 import (ICMPv6EchoRequest, ICMPv6MLQuery2, ICMPv6ND_NA,  # noqa: E402
                                ICMPv6ND_NS, ICMPv6ND_RA, ICMPv6NDOptDstLLAddr,
                                ICMPv6NDOptMTU, ICMPv6NDOptPrefixInfo,
                                ICMPv6NDOptSrcLLAddr)

conf.verb = 0
S4, D4 = "10.0.2.15", "10.0.2.2"
S6, D6 = "fe80::5054:ff:fe12:3456", "fe80::2"
MAC = "52:54:00:12:34:56"

cases = []  # (kind, bytes, expected fields or None for an error, expected emit or None)


def case(kind, pkt, fields=None, emit=None, error=False):
    raw = bytes(pkt) if not isinstance(pkt, bytes) else pkt
    cases.append((kind, raw, None if error else fields or {}, emit))


def v4(**kw):
    return IP(src=S4, dst=D4, id=0, flags="DF", ttl=64, **kw)


def v6(**kw):
    return IPv6(**{"src": S6, "dst": D6, "hlim": 64, **kw})


def tcp_fields(t, **extra):
    f = {"sport": t.sport, "dport": t.dport, "seq": t.seq, "win": t.window,
         "len": len(bytes(t.payload))}
    if t.flags.A:
        f["ack"] = t.ack
    f.update(extra)
    return f


# TCP over IPv4: options in another order come back in the stack's order, zero padded.
syn = IP(src=S4, dst=D4, id=4321, ttl=64) / TCP(
    sport=49152, dport=80, seq=1000, flags="S", window=64240,
    options=[("SAckOK", b""), ("NOP", None), ("WScale", 7), ("MSS", 1460)])
case("ip", syn, tcp_fields(syn[TCP], mss=1460, wscale=7, sackok=1, control=2),
     v4() / TCP(sport=49152, dport=80, seq=1000, flags="S", window=64240,
                options=[("MSS", 1460), ("WScale", 7), ("SAckOK", b"")]))
ack = v4() / TCP(sport=80, dport=49152, seq=5, ack=1001, flags="A", window=512,
                 options=[("SAck", (10, 20, 30, 40)), ("Timestamp", (7, 9))]) / Raw(b"odd-len")
case("ip", ack, tcp_fields(ack[TCP], sack="30-40", ts="7-9", control=0), ack)
case("ip", v4() / TCP(sport=1, dport=2, flags="PA", options=[("WScale", 15)]),
     {"wscale": 14, "control": 1})
bad = bytearray(bytes(ack))
bad[20 + 16] ^= 0xFF
case("ip", bytes(bad), error=True)
short = v4() / TCP(sport=1, dport=2)
case("ip", bytes(IP(bytes(short)[:20] + bytes(short)[20:32])), error=True)
off4 = bytearray(bytes(v4() / TCP(sport=1, dport=2)))
off4[32] = 0x40
case("ip", bytes(IP(bytes(off4))), error=True)
case("ip", v4() / TCP(sport=1, dport=2, flags="SF"), error=True)
case("ip", v4() / TCP(sport=0, dport=2), error=True)

# UDP and IPv4.
udp = v4() / UDP(sport=40000, dport=7777) / Raw(b"12345")
case("ip", udp, {"sport": 40000, "dport": 7777, "len": 5, "ttl": 64, "proto": 17}, udp)
nosum = v4() / UDP(sport=40000, dport=7777, chksum=0) / Raw(b"abc")
case("ip", nosum, {"len": 3}, v4() / UDP(sport=40000, dport=7777) / Raw(b"abc"))
badudp = bytearray(bytes(udp))
badudp[26] ^= 1
case("ip", bytes(badudp), error=True)
badip = bytearray(bytes(udp))
badip[10] ^= 1
case("ip", bytes(badip), error=True)
opts = IP(src=S4, dst=D4, id=7, ttl=9, options=b"\x01\x01\x01\x00") / UDP(sport=1, dport=2)
case("ip", opts, {"ttl": 9}, IP(src=S4, dst=D4, id=0, flags="DF", ttl=9) / UDP(sport=1, dport=2))
case("ip", IP(src=S4, dst=D4, flags="MF") / UDP(sport=1, dport=2), error=True)
case("ip", IP(src=S4, dst=D4, frag=1) / UDP(sport=1, dport=2), error=True)

# ICMPv4.
echo = v4() / ICMP(type=8, id=0x1234, seq=3) / Raw(b"ping!")
case("ip", echo, {"id": 0x1234, "seqno": 3, "len": 5}, echo)
inner = IP(src=D4, dst=S4, id=0, flags="DF", ttl=5) / UDP(sport=1, dport=2) / Raw(b"x" * 100)
quoted = bytes(inner)[:28]
du = v4() / ICMP(type=3, code=3) / Raw(quoted)
want_quote = bytes(IP(src=D4, dst=S4, id=0, flags="DF", ttl=5, proto=17, len=28)) + quoted[20:]
case("ip", du, {"code": 3, "len": 8}, v4() / ICMP(type=3, code=3) / Raw(want_quote))
case("ip", v4() / ICMP(type=8, code=1), error=True)
case("ip", v4() / ICMP(type=13), error=True)
case("ip", v4() / ICMP(type=3, code=3) / Raw(quoted[:24]), error=True)

# IPv6 and ICMPv6.
e6 = v6() / ICMPv6EchoRequest(id=7, seq=8, data=b"hello")
case("ip", e6, {"id": 7, "seqno": 8, "len": 5}, e6)
ns = v6() / ICMPv6ND_NS(tgt=D6) / ICMPv6NDOptSrcLLAddr(lladdr=MAC)
case("ip", ns, {"target": D6, "lladdr": MAC}, ns)
na = v6() / ICMPv6ND_NA(tgt=S6, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=MAC)
case("ip", na, {"target": S6, "flags": 0x60, "lladdr": MAC}, na)
ra = v6() / ICMPv6ND_RA(chlim=64, M=1, prf=0, routerlifetime=1800, reachabletime=30000,
                        retranstimer=1000) / ICMPv6NDOptSrcLLAddr(lladdr=MAC) / \
    ICMPv6NDOptMTU(mtu=1500) / ICMPv6NDOptPrefixInfo(prefixlen=64, L=1, A=1,
                                                     validlifetime=86400,
                                                     preferredlifetime=14400,
                                                     prefix="2001:db8::")
case("ip", ra, {"mtu": 1500, "prefix": "2001:db8::", "flags": 0x80}, ra)
q = v6(dst="ff02::1") / ICMPv6MLQuery2(mladdr="ff02::16", S=1, QRV=7, QQIC=125)
case("ip", q, {"qrv": 7, "s": 1, "mcast": "ff02::16"}, q)
bad6 = bytearray(bytes(e6))
bad6[42] ^= 1
case("ip", bytes(bad6), error=True)
t6 = v6() / TCP(sport=443, dport=50000, seq=1, ack=2, flags="A",
                options=[("MSS", 1220), ("Timestamp", (1, 2))]) / Raw(b"abc")
case("ip", t6, tcp_fields(t6[TCP], mss=1220, ts="1-2"), t6)
case("ip", v6() / UDP(sport=1, dport=2, chksum=0), error=True)
case("ip", v6(nh=58) / Raw(bytes([155, 0, 0, 0, 0, 0, 0, 0])), error=True)

# ARP and Ethernet.
arp = ARP(op=1, hwsrc=MAC, psrc=S4, hwdst="00:00:00:00:00:00", pdst=D4)
case("arp", arp, {"op": 1, "hwsrc": "52-54-00-12-34-56", "psrc": S4, "pdst": D4}, arp)
case("arp", ARP(op=3, hwsrc=MAC, psrc=S4, pdst=D4), {"op": 3})
case("arp", bytes(ARP(hwlen=8, hwsrc=b"\x01" * 8, hwdst=b"\x02" * 8)), error=True)
eth = Ether(src=MAC, dst="ff:ff:ff:ff:ff:ff") / v4() / UDP(sport=1, dport=2)
case("eth", eth, {"src": "52-54-00-12-34-56", "dst": "ff-ff-ff-ff-ff-ff", "type": 0x0800}, eth)


def pcap(path, linktype, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", i, 0, len(p), len(p)) + p)


def main():
    tool, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    lines = "".join(f"{k} {b.hex() or '-'}\n" for k, b, _, _ in cases)
    out = subprocess.run([tool], input=lines, capture_output=True, text=True, check=True)
    results = out.stdout.splitlines()
    assert len(results) == len(cases), out.stderr
    failures = 0
    ip_packets, eth_packets = [], []
    for n, ((kind, raw, fields, emit), line) in enumerate(zip(cases, results)):
        words = line.split()
        if fields is None:
            if words[0] != "error":
                print(f"case {n}: expected an error, got {line}")
                failures += 1
            continue
        if words[0] != "ok":
            print(f"case {n}: expected a parse, got {line} for {raw.hex()}")
            failures += 1
            continue
        got = dict(w.split("=", 1) for w in words[1:])
        for k, v in fields.items():
            if got.get(k) != str(v):
                print(f"case {n}: field {k} is {got.get(k)}, scapy says {v}")
                failures += 1
        emitted = bytes.fromhex(got["emit"])
        if emit is not None and emitted != bytes(emit):
            print(f"case {n}: emitted {emitted.hex()}\n   scapy builds {bytes(emit).hex()}")
            failures += 1
        if kind == "ip":
            ip_packets.append(emitted)
        elif kind == "eth":
            eth_packets.append(emitted)
        else:
            eth_packets.append(bytes(Ether(src=MAC, dst="ff:ff:ff:ff:ff:ff", type=0x0806))
                               + emitted)
    for name, linktype, packets in (("ip.pcap", 101, ip_packets), ("eth.pcap", 1, eth_packets)):
        path = os.path.join(outdir, name)
        pcap(path, linktype, packets)
        ts = subprocess.run(
            ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE",
             "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
             "-Y", "_ws.malformed || _ws.expert.severity >= error"],
            capture_output=True, text=True)
        if ts.returncode != 0 or ts.stdout.strip():
            print(f"tshark on {name} ({len(packets)} packets):\n{ts.stdout}{ts.stderr}")
            failures += 1
    print(f"{len(cases)} cases, {len(ip_packets) + len(eth_packets)} packets to tshark, "
          f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
