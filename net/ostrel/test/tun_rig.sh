#!/usr/bin/env bash
# The stack on a TUN device with Linux as the peer, inside a private network namespace:
# busybox ping, 1000 UDP echoes of 1-1472 bytes, ECONNREFUSED from our port unreachable,
# Linux's port unreachable reaching a stack ICMP socket, DNS queries against a python3
# responder at 10.9.0.1:53 that sends forged answers (another id, another address, another
# port, from port 5353) before the real one, query ids and ports that differ between two runs,
# and tshark over the rig's pcap.
# Usage: tun_rig.sh RIG-BINARY OUT-DIR. Exit 77 (skipped) where no TUN device can be made.
set -u
rig=$1
out=$2
if [ "${OSTREL_TUN_INNER:-}" != 1 ]; then
  for how in "-n" "-rn"; do
    if unshare $how true 2>/dev/null; then
      OSTREL_TUN_INNER=1 exec unshare $how "$0" "$@"
    fi
  done
  echo "tun rig: skipped: cannot create a network namespace (needs root or user namespaces)"
  exit 77
fi
mkdir -p "$out"
ip link set lo up
if [ ! -c /dev/net/tun ] || ! ip tuntap add dev tun0 mode tun 2>"$out/tuntap.err"; then
  echo "tun rig: skipped: cannot create a TUN device: $(cat "$out/tuntap.err")"
  exit 77
fi
ip addr add 10.9.0.1/24 dev tun0
ip addr add 10.9.0.3/24 dev tun0
ip link set tun0 up
rm -f "$out/dns.log" "$out/dns.ready"

# wait_until SECONDS COMMAND...: polls the command every 0.1 s until it succeeds (a busy host
# may take seconds to start a program); status 1 when the time ran out.
wait_until() {
  local n=$(($1 * 10)); shift
  until "$@"; do
    n=$((n - 1)); [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}

# The DNS responder: for every query four answers the stack must ignore (address 6.6.6.6),
# then the real one: 10.9.9.9, or NXDOMAIN for "nx.test". Logs "id port name" per query.
python3 - "$out/dns.log" "$out/dns.ready" <<'PY' &
import socket, struct, sys
log = open(sys.argv[1], "a", buffering=1)
def sock(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    return s
server, other, mdns = sock("10.9.0.1", 53), sock("10.9.0.3", 53), sock("10.9.0.1", 5353)
open(sys.argv[2], "w").close()
def answer(txid, question, rcode=0, addr=None):
    an = 1 if addr else 0
    msg = struct.pack(">HHHHHH", txid & 0xFFFF, 0x8180 | rcode, 1, an, 0, 0) + question
    if addr:
        msg += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(addr)
    return msg
while True:
    data, (host, port) = server.recvfrom(512)
    txid = struct.unpack(">H", data[:2])[0]
    i, labels = 12, []
    while data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode())
        i += 1 + data[i]
    question, name = data[12:i + 5], ".".join(labels)
    log.write(f"{txid} {port} {name}\n")
    forged = answer(txid, question, addr="6.6.6.6")
    server.sendto(answer(txid + 1, question, addr="6.6.6.6"), (host, port))
    other.sendto(forged, (host, port))
    server.sendto(forged, (host, port ^ 1))
    mdns.sendto(forged, (host, port))
    if name == "nx.test":
        server.sendto(answer(txid, question, rcode=3), (host, port))
    else:
        server.sendto(answer(txid, question, addr="10.9.9.9"), (host, port))
PY
responder=$!
# The rig's queries go out at its start: the responder must be bound by then, or Linux
# answers them with port unreachable.
wait_until 30 test -e "$out/dns.ready" || echo "tun rig: the DNS responder did not start"

"$rig" tun0 "$out/rig.pcap" >"$out/rig.log" 2>&1 &
pid=$!
fail=0
# The device has carrier once the rig has attached to it. A rig that ended is not waited for.
or_rig_gone() { ! kill -0 $pid 2>/dev/null || "$@"; }
attached() { ip link show tun0 | grep -q LOWER_UP; }
wait_until 30 or_rig_gone attached || echo "tun rig: the rig did not attach"

if busybox ping -c 3 -W 10 10.9.0.2 >"$out/ping.log" 2>&1 &&
   grep -q "3 packets transmitted, 3 packets received" "$out/ping.log"; then
  echo "tun rig: ping: 3 replies"
else
  echo "tun rig: ping FAILED"; cat "$out/ping.log"; fail=1
fi

if python3 - <<'PY'
import errno, random, socket, sys
rng = random.Random(39)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
for i in range(1000):
    n = 1 + (i * 1471 // 999) if i % 2 else rng.randint(1, 1472)
    data = bytes(rng.getrandbits(8) for _ in range(n))
    s.sendto(data, ("10.9.0.2", 7))
    got, addr = s.recvfrom(2048)
    if got != data or addr != ("10.9.0.2", 7):
        print(f"udp echo {i}: {len(got)} bytes from {addr}, wanted {n}")
        sys.exit(1)
print("tun rig: udp: 1000 datagrams echoed byte-exact")
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.settimeout(10)
c.connect(("10.9.0.2", 9))
c.send(b"nobody listens")
try:
    c.recv(100)
    print("closed port: recv returned data")
    sys.exit(1)
except OSError as e:
    if e.errno != errno.ECONNREFUSED:
        print(f"closed port: {e!r}, wanted ECONNREFUSED")
        sys.exit(1)
print("tun rig: closed port: ECONNREFUSED")
PY
then :; else echo "tun rig: udp FAILED"; fail=1; fi

# Stopped once both queries ended and the port unreachable arrived (or the time ran out:
# the rig's status then tells what was missing).
wait_until 30 or_rig_gone grep -q "rig: dns nx.test" "$out/rig.log"
wait_until 10 or_rig_gone grep -q "rig: port unreachable" "$out/rig.log"
kill -TERM $pid
if wait $pid; then
  echo "tun rig: icmp socket got Linux's port unreachable; dns answers as expected"
else
  echo "tun rig: icmp port unreachable or dns FAILED"; fail=1
fi
cat "$out/rig.log"

# A second run, DNS only: its first query must differ in id and port from the first run's.
if timeout 20 "$rig" tun0 "$out/rig2.pcap" dns >"$out/rig2.log" 2>&1; then
  first=$(grep -m1 " good.test" "$out/dns.log" | cut -d" " -f1,2)
  second=$(grep " good.test" "$out/dns.log" | tail -1 | cut -d" " -f1,2)
  if [ -n "$first" ] && [ "${first% *}" != "${second% *}" ] && [ "${first#* }" != "${second#* }" ]; then
    echo "tun rig: dns: two runs, ids and ports differ ($first / $second)"
  else
    echo "tun rig: dns: ids or ports repeat between runs ($first / $second)"; fail=1
  fi
else
  echo "tun rig: dns-only run FAILED"; cat "$out/rig2.log"; fail=1
fi
kill $responder 2>/dev/null

bad=$(tshark -r "$out/rig.pcap" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
      -o udp.check_checksum:TRUE -Y "_ws.malformed || _ws.expert.severity >= error" \
      2>"$out/tshark.err") || bad="tshark failed: $(cat "$out/tshark.err")"
count=$(tshark -r "$out/rig.pcap" 2>/dev/null | wc -l)
if [ -n "$bad" ] || [ "$count" -lt 2000 ]; then
  echo "tun rig: tshark FAILED ($count packets)"; echo "$bad"; fail=1
else
  echo "tun rig: tshark passes $count packets"
fi
exit $fail
