#!/usr/bin/python3
"""Checks IPv6 ingress and the DNS socket with scapy: scapy builds IPv6 packets (hop-by-hop
options, unknown next headers, neighbour solicitations) and DNS responses; it parses what the
stack sent back (replies, advertisements, DNS queries) and checks their fields and checksums;
the DNS query's bytes must equal scapy's own; every emitted packet goes through tshark, which
must find nothing malformed.

Usage: scapy_ipv6_dns_oracle.py IFACETOOL OUTDIR"""
import logging
import os
import struct
import subprocess
import sys

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import (DNS, DNSQR, DNSRR, IP, UDP, Ether, ICMPv6DestUnreach,  # noqa: E402
                       ICMPv6EchoReply, ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS,
                       ICMPv6NDOptDstLLAddr, ICMPv6NDOptSrcLLAddr, ICMPv6ParamProblem, IPerror6,
                       IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, HBHOptUnknown, PadN, Raw)

LL, GLOBAL, PEER, PEER_G = "fe80::1", "2001:db8::1", "fe80::9", "2001:db8::7"
ALL_NODES = "ff02::1"
OUR_MAC, PEER_MAC = "02:00:00:00:00:01", "02:00:00:00:00:09"
US4, SERVER = "10.0.2.15", "10.0.2.3"
failures = 0


def fail(name, why):
    global failures
    print(f"{name}: {why}")
    failures += 1


def icmpv6_checksum_ok(pkt):
    """Recomputes the ICMPv6 checksum of an IPv6 packet with scapy."""
    layer = pkt[IPv6].payload
    while layer.name == "IPv6 Extension Header - Hop-by-Hop Options Header":
        layer = layer.payload
    original = layer.cksum
    del layer.cksum
    again = IPv6(bytes(pkt[IPv6]))
    layer2 = again[IPv6].payload
    return layer2.cksum == original


def run_lines(tool, mode, cases):
    """Each case: (name, packet bytes, check(replies)). Returns the emitted packets."""
    proc = subprocess.run([tool, mode], input="".join(c[1].hex() + "\n" for c in cases),
                          capture_output=True, text=True, check=True)
    lines = proc.stdout.splitlines()
    if len(lines) != len(cases):
        fail(mode, f"{len(lines)} output lines for {len(cases)} cases")
    emitted = []
    for (name, _, check), line in zip(cases, lines):
        replies = [] if line == "-" else [bytes.fromhex(h) for h in line.split()]
        emitted += replies
        try:
            check(replies)
        except AssertionError as e:
            fail(name, repr(e))
    return emitted


def nothing(replies):
    assert not replies, replies


def ipv6_cases():
    cases = []

    def case(name, pkt, check):
        cases.append((name, bytes(pkt), check))

    def echo_reply(src, dst):
        def check(replies):
            assert len(replies) == 1, replies
            r = IPv6(replies[0])
            assert r.src == src and r.dst == dst and r.hlim == 64, r.summary()
            e = r[ICMPv6EchoReply]
            assert e.id == 0x4242 and e.seq == 17 and e.data == b"ping payload", e.summary()
            assert icmpv6_checksum_ok(r), "checksum"
        return check

    ping = ICMPv6EchoRequest(id=0x4242, seq=17, data=b"ping payload")
    case("echo to all nodes", IPv6(src=PEER, dst=ALL_NODES) / ping, echo_reply(LL, PEER))
    case("echo to the global address", IPv6(src=PEER_G, dst=GLOBAL) / ping,
         echo_reply(GLOBAL, PEER_G))
    case("echo to the solicited-node group", IPv6(src=PEER_G, dst="ff02::1:ff00:1") / ping,
         echo_reply(GLOBAL, PEER_G))
    case("echo from ::", IPv6(src="::", dst=LL) / ping, nothing)
    case("echo to a foreign address", IPv6(src=PEER, dst="2001:db9::1") / ping, nothing)

    def hbh(otype, dst):
        return IPv6(src=PEER, dst=dst) / IPv6ExtHdrHopByHop(
            options=[HBHOptUnknown(otype=otype, optdata=b"\xaa\xbb"), PadN(optdata=b"")]) / ping

    def param_problem(code, received):
        def check(replies):
            assert len(replies) == 1, replies
            r = IPv6(replies[0])
            assert r.dst == PEER and r.src == LL and r.hlim == 64, r.summary()
            p = r[ICMPv6ParamProblem]
            assert p.code == code and p.ptr == 40, p.summary()
            assert bytes(r[IPerror6]) == received, "quoted packet"
            assert icmpv6_checksum_ok(r), "checksum"
        return check

    case("hop-by-hop option 0x3e skipped", hbh(0x3E, LL), echo_reply(LL, PEER))
    case("hop-by-hop option 0x40 discards", hbh(0x40, LL), nothing)
    for otype, dst in ((0x80, LL), (0x80, ALL_NODES), (0xC0, LL)):
        p = hbh(otype, dst)
        case(f"hop-by-hop option {otype:#x} to {dst}", p, param_problem(2, bytes(p)))
    case("hop-by-hop option 0xc0 to all nodes", hbh(0xC0, ALL_NODES), nothing)
    frag = IPv6(src=PEER, dst=LL) / IPv6ExtHdrFragment(nh=17, offset=0, m=1, id=9) / (b"f" * 16)
    case("fragment header", frag, param_problem(1, bytes(frag)))

    def unreachable(replies):
        assert len(replies) == 1, replies
        r = IPv6(replies[0])
        u = r[ICMPv6DestUnreach]
        assert u.code == 4 and r.src == GLOBAL and r.dst == PEER_G, r.summary()
        assert len(replies[0]) == 1280, len(replies[0])
        assert icmpv6_checksum_ok(r), "checksum"
    case("udp to a closed port", IPv6(src=PEER_G, dst=GLOBAL) / UDP(sport=5000, dport=9) /
         (b"u" * 2000), unreachable)
    case("udp to a closed port of all nodes", IPv6(src=PEER, dst=ALL_NODES) /
         UDP(sport=5000, dport=9) / b"u", nothing)
    ns = IPv6(src=PEER, dst="ff02::1:ff00:1", hlim=255) / ICMPv6ND_NS(tgt=LL) / \
        ICMPv6NDOptSrcLLAddr(lladdr=PEER_MAC)
    case("solicitation over medium IP", ns, nothing)
    return cases


def ethernet_cases():
    cases = []

    def case(name, pkt, check):
        cases.append((name, bytes(pkt), check))

    def advert(replies):
        assert len(replies) == 1, replies
        r = Ether(replies[0])
        assert r.dst == PEER_MAC and r.src == OUR_MAC, r.summary()
        assert r[IPv6].src == LL and r[IPv6].dst == PEER and r[IPv6].hlim == 255
        na = r[ICMPv6ND_NA]
        assert na.S == 1 and na.R == 0 and na.O == 0 and na.tgt == LL, na.summary()
        assert r[ICMPv6NDOptDstLLAddr].lladdr == OUR_MAC
        assert icmpv6_checksum_ok(r), "checksum"

    ns = Ether(src=PEER_MAC, dst="33:33:ff:00:00:01") / \
        IPv6(src=PEER, dst="ff02::1:ff00:1", hlim=255) / ICMPv6ND_NS(tgt=LL) / \
        ICMPv6NDOptSrcLLAddr(lladdr=PEER_MAC)
    case("neighbour solicitation", ns, advert)

    def direct_reply(replies):
        assert len(replies) == 1, replies
        r = Ether(replies[0])
        assert r.dst == PEER_MAC and r[ICMPv6EchoReply].id == 1, r.summary()
    case("echo after the cache was filled", Ether(src=PEER_MAC, dst=OUR_MAC) /
         IPv6(src=PEER, dst=LL) / ICMPv6EchoRequest(id=1, seq=1), direct_reply)
    case("solicitation with hop limit 64", Ether(src=PEER_MAC, dst="33:33:ff:00:00:01") /
         IPv6(src=PEER, dst="ff02::1:ff00:1", hlim=64) / ICMPv6ND_NS(tgt=LL), nothing)
    return cases


def dns_cases(tool):
    """The tool prints each query, gets one response, prints the outcome."""
    def resp(q, **kw):
        ip, udp, dns = q[IP], q[UDP], q[DNS]
        src = kw.pop("src", SERVER)
        sport = kw.pop("sport", 53)
        dport = kw.pop("dport", udp.sport)
        dns_id = kw.pop("id", dns.id)
        body = DNS(id=dns_id, qr=1, rd=1, ra=1, qd=DNSQR(qname="www.example.org", qtype="A"),
                   **kw)
        return IP(src=src, dst=ip.src) / UDP(sport=sport, dport=dport) / body

    cname = DNSRR(rrname="www.example.org", type="CNAME", rdata="edge.example.net") / \
        DNSRR(rrname="edge.example.net", type="A", rdata="10.1.1.1")
    two = DNSRR(rrname="www.example.org", type="A", rdata="1.1.1.1") / \
        DNSRR(rrname="www.example.org", type="A", rdata="2.2.2.2")
    good = DNSRR(rrname="www.example.org", type="A", rdata="93.184.216.34")
    cases = [
        ("answer", lambda q: resp(q, an=good), "93.184.216.34"),
        ("cname then a", lambda q: resp(q, an=cname), "10.1.1.1"),
        ("two addresses", lambda q: resp(q, an=two), "1.1.1.1"),
        ("another id", lambda q: resp(q, id=(q[DNS].id + 1) & 0xFFFF, an=good), "pending"),
        ("another server", lambda q: resp(q, src="10.0.2.66", an=good), "pending"),
        ("another port", lambda q: resp(q, dport=q[UDP].sport ^ 1, an=good), "pending"),
        ("from port 5353", lambda q: resp(q, sport=5353, an=good), "pending"),
        ("nxdomain", lambda q: resp(q, rcode=3), "failed"),
    ]
    proc = subprocess.Popen([tool, "dns"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    emitted = []
    ports, ids = set(), set()
    for name, build, want in cases:
        line = proc.stdout.readline().strip()
        try:
            assert line and line != "-", "no query sent"
            raw = bytes.fromhex(line)
            emitted.append(raw)
            q = IP(raw)
            assert q.src == US4 and q.dst == SERVER and q[UDP].dport == 53, q.summary()
            assert 49152 <= q[UDP].sport <= 65535, q[UDP].sport
            ports.add(q[UDP].sport)
            ids.add(q[DNS].id)
            expect = DNS(id=q[DNS].id, rd=1, qd=DNSQR(qname="www.example.org", qtype="A"))
            assert bytes(q[UDP].payload) == bytes(expect), "query bytes differ from scapy's"
            check = IP(raw)
            del check.chksum
            del check[UDP].chksum
            assert IP(bytes(check)).chksum == q.chksum, "ip checksum"
            assert IP(bytes(check))[UDP].chksum == q[UDP].chksum, "udp checksum"
        except AssertionError as e:
            fail(f"dns {name} query", repr(e))
            proc.kill()
            return emitted
        proc.stdin.write(bytes(build(q)).hex() + "\n")
        proc.stdin.flush()
        got = proc.stdout.readline().strip()
        if got != want:
            fail(f"dns {name}", f"{got!r}, wanted {want!r}")
    proc.stdin.close()
    proc.wait()
    if len(ports) < len(cases) - 1 or len(ids) < len(cases) - 1:
        fail("dns ids", f"{len(ports)} ports and {len(ids)} ids over {len(cases)} queries")
    return emitted


def tshark(path):
    ts = subprocess.run(
        ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
         "-o", "udp.check_checksum:TRUE", "-Y", "_ws.malformed || _ws.expert.severity >= error"],
        capture_output=True, text=True)
    if ts.returncode != 0 or ts.stdout.strip():
        fail("tshark", f"{path}:\n{ts.stdout}{ts.stderr}")


def write_pcap(path, packets, linktype):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for p in packets:
            f.write(struct.pack("<IIII", 0, 0, len(p), len(p)) + p)


def main():
    tool, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    ip6 = ipv6_cases()
    eth = ethernet_cases()
    raw = run_lines(tool, "ip6", ip6)
    raw += dns_cases(tool)
    frames = run_lines(tool, "eth", eth)
    write_pcap(os.path.join(outdir, "ip.pcap"), raw, 101)
    write_pcap(os.path.join(outdir, "eth.pcap"), frames, 1)
    tshark(os.path.join(outdir, "ip.pcap"))
    tshark(os.path.join(outdir, "eth.pcap"))
    print(f"{len(ip6) + len(eth) + 8} cases, {len(raw) + len(frames)} packets to tshark, "
          f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
