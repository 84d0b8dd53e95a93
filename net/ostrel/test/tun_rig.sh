#!/usr/bin/env bash
# The stack on a TUN device with Linux as the peer, inside a private network namespace:
# busybox ping, 1000 UDP echoes of 1-1472 bytes, ECONNREFUSED from our port unreachable,
# Linux's port unreachable reaching a stack ICMP socket, and tshark over the rig's pcap.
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
ip link set tun0 up

"$rig" tun0 "$out/rig.pcap" >"$out/rig.log" 2>&1 &
pid=$!
fail=0
sleep 0.5

if busybox ping -c 3 -W 2 10.9.0.2 >"$out/ping.log" 2>&1 &&
   grep -q "3 packets transmitted, 3 packets received" "$out/ping.log"; then
  echo "tun rig: ping: 3 replies"
else
  echo "tun rig: ping FAILED"; cat "$out/ping.log"; fail=1
fi

if python3 - <<'PY'
import errno, random, socket, sys
rng = random.Random(39)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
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
c.settimeout(2)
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

kill -TERM $pid
if wait $pid; then
  echo "tun rig: icmp socket got Linux's port unreachable"
else
  echo "tun rig: icmp socket did NOT get the port unreachable"; fail=1
fi
cat "$out/rig.log"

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
