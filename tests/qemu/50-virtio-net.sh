# A virtio-net card on QEMU's user network: the start-up scan registers it, and the
# self-test sends ARP requests for the gateway 10.0.2.2 and one 1514-byte broadcast frame,
# sleeps on the card's interrupt and prints the gateway's MAC. The host reads the frames
# both ways from QEMU's capture. Once more at 00:08.0, whose INTx shares IO-APIC input 20
# with the disk at 00:04.0.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
net() { echo -netdev user,id=n0 -device "virtio-net-pci,netdev=n0,addr=$1" \
  -object "filter-dump,id=f0,netdev=n0,file=$dir/net.pcap"; }

tools/qemu-run --quiet --timeout 120 --log "$dir/info.log" \
  --expect "registered a new Net device at 00:05.0: \"virtio-net\"" \
  --expect "Shutting down..." \
  --reject "panicked at" \
  "$BUILD/talvex-info.elf" -- $(net 0x5)

check_selftest() {
  local log=$1
  result=$(strip "$log" | grep -A4 "test_virtio_net_arp_gateway" | grep -m1 "=> ")
  case "$result" in *"=> OK"*) ;; *) echo "net self-test: $result" >&2; exit 1 ;; esac
  strip "$log" | grep "ARP reply from 10.0.2.2: 52:55:0a:00:02:02 after [1-9][0-9]* interrupt" >/dev/null ||
    { echo "no ARP reply line" >&2; exit 1; }
  strip "$log" | grep "virtio-net bench" || true
  tshark -n -r "$dir/net.pcap" >"$dir/frames.txt" 2>/dev/null
  grep -q "Who has 10.0.2.2? Tell 10.0.2.15" "$dir/frames.txt" ||
    { echo "capture: no ARP request" >&2; exit 1; }
  grep -q "10.0.2.2 is at 52:55:0a:00:02:02" "$dir/frames.txt" ||
    { echo "capture: no ARP reply" >&2; exit 1; }
  tshark -n -r "$dir/net.pcap" -T fields -e frame.len 2>/dev/null | grep -qx 1514 ||
    { echo "capture: no 1514-byte frame" >&2; exit 1; }
}

rm -f "$dir/net.pcap"
tools/qemu-run --quiet --timeout 300 --log "$dir/st.log" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" \
  "$BUILD/talvex-selftest.elf" -- -append tests=kdriver::net $(net 0x5)
check_selftest "$dir/st.log"

# Shared input: the root disk (tools/qemu-run attaches it to every run) interrupts on the
# same line.
rm -f "$dir/net.pcap"
tools/qemu-run --quiet --timeout 300 --log "$dir/shared.log" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" \
  "$BUILD/talvex-selftest.elf" -- -append tests=kdriver::net $(net 0x8)
check_selftest "$dir/shared.log"
