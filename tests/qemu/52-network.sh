# Network start-up on QEMU's user network: the start-up lines with a virtio-net card and
# without one; then the self-test image drives stack UDP sockets over 127.0.0.1, to a host
# UDP echo on 127.0.0.1 reached through the gateway 10.0.2.2, and to the DNS server
# 10.0.2.3, and TCP socket objects over 127.0.0.1 and to a host TCP echo through 10.0.2.2. QEMU's capture must hold the gateway's ARP exchange and pass tshark's checks.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}
echo_pid=
cleanup() {
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null || true
  [ -n "${KEEP_DIR:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$1"; }
net() { echo -netdev user,id=n0 -device virtio-net-pci,netdev=n0 \
  -object "filter-dump,id=f0,netdev=n0,file=$dir/net.pcap"; }

tools/qemu-run --quiet --timeout 120 --log "$dir/info.log" \
  --expect "Shutting down..." --reject "panicked at" \
  "$BUILD/talvex-info.elf" -- $(net)
strip "$dir/info.log" | grep -A7 -x "Initialize network subsystem..." >"$dir/start.txt" || true
printf '%s\n' "Initialize network subsystem..." '  use NIC 0: "virtio-net"' "eth0:" \
  "  mac:  52-54-00-12-34-56" "  ip:   10.0.2.15/24" "Device: lo" "Device: eth0" \
  >"$dir/want.txt"
head -7 "$dir/start.txt" | diff "$dir/want.txt" - >&2 || { echo "52-network: start-up lines" >&2; exit 1; }

tools/qemu-run --quiet --timeout 120 --log "$dir/none.log" \
  --expect "Shutting down..." --reject "panicked at" "$BUILD/talvex-info.elf"
strip "$dir/none.log" | grep -qx "  No network device found!" ||
  { echo "52-network: no 'No network device found!'" >&2; exit 1; }
[ "$(strip "$dir/none.log" | grep -c '^Device: ')" = 1 ] && strip "$dir/none.log" | grep -qx "Device: lo" ||
  { echo "52-network: devices without a card" >&2; exit 1; }

# The host's UDP and TCP echoes for the self-test (slirp maps 10.0.2.2 to the host's
# 127.0.0.1), on free ports of this run's own, which it writes to $dir/ports and the
# self-test takes from its command line: runs side by side never meet.
python3 - "$dir/ports" >"$dir/echo.log" 2>&1 <<'PY' &
import os, socket, sys, threading, time
l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
l.bind(("127.0.0.1", 0))
l.listen(4)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{s.getsockname()[1]} {l.getsockname()[1]}\n")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def tcp_echo():
    while True:
        c, _ = l.accept()
        n = 0
        while True:
            data = c.recv(65536)
            if not data:
                break
            c.sendall(data)
            n += len(data)
        c.close()
        print("tcp echoed", n, flush=True)
threading.Thread(target=tcp_echo, daemon=True).start()
s.settimeout(1.0)
end = time.time() + 300
while time.time() < end:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    s.sendto(data, peer)
    print("echoed", len(data), flush=True)
PY
echo_pid=$!
for _ in $(seq 100); do [ -s "$dir/ports" ] && break; sleep 0.1; done
read -r udp_port tcp_port <"$dir/ports" ||
  { echo "52-network: the host echoes did not start: $(cat "$dir/echo.log")" >&2; exit 1; }
rm -f "$dir/net.pcap"
tools/qemu-run --quiet --timeout 300 --log "$dir/st.log" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" --reject "panicked at" \
  "$BUILD/talvex-selftest.elf" -- \
  -append "tests=knet echo_port=$udp_port tcp_echo_port=$tcp_port" $(net)
text=$(strip "$dir/st.log")
for t in test_udp_over_loopback test_udp_echo_through_gateway test_tcp_sockets_over_loopback \
  test_tcp_echo_through_gateway; do
  r=$(grep -A6 -x "    $t" <<<"$text" | grep -m1 "=> " || true)
  case "$r" in *"=> OK"*) ;; *) echo "52-network: $t: ${r:-missing}" >&2; exit 1 ;; esac
done
grep -q "knet: UDP echo from 10.0.2.2:$udp_port ok" <<<"$text" ||
  { echo "52-network: no echo" >&2; exit 1; }
grep -q "knet: TCP echo from 10.0.2.2:$tcp_port ok" <<<"$text" ||
  { echo "52-network: no TCP echo" >&2; exit 1; }
grep -E "knet: DNS|knet bench" <<<"$text" || true

tshark -n -r "$dir/net.pcap" >"$dir/frames.txt" 2>/dev/null
grep -q "Who has 10.0.2.2? Tell 10.0.2.15" "$dir/frames.txt" ||
  { echo "52-network: capture has no ARP request" >&2; exit 1; }
grep -q "10.0.2.2 is at 52:55:0a:00:02:02" "$dir/frames.txt" ||
  { echo "52-network: capture has no ARP reply" >&2; exit 1; }
# The echoes' ports are whatever was free: their payload is plain data to tshark.
bad=$(tshark -n -r "$dir/net.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
      -o tcp.check_checksum:TRUE -d "udp.port==$udp_port,data" -d "tcp.port==$tcp_port,data" \
      -Y "_ws.malformed || _ws.expert.severity >= error" 2>/dev/null)
[ -z "$bad" ] || { echo "52-network: tshark found: $bad" >&2; exit 1; }
echo "52-network: ok"
