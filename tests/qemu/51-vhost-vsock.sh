# A virtio socket device backed by the host's vhost-vsock: the guest (cid 3) opens a stream
# to the host on port 5000 and sends one line, which socat prints. Needs /dev/vhost-vsock
# and socat; reports itself skipped where either is missing.
set -euo pipefail
if [ ! -w /dev/vhost-vsock ] || ! command -v socat >/dev/null; then
  echo "51-vhost-vsock: skipped (no writable /dev/vhost-vsock or no socat)"
  exit 0
fi
dir=$(mktemp -d)
socat -u VSOCK-LISTEN:5000 "OPEN:$dir/received,creat" &
listener=$!
trap 'kill "$listener" 2>/dev/null || true; rm -rf "$dir"' EXIT
sleep 1
tools/qemu-run --quiet --timeout 300 --log "$dir/st.log" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --expect "registered a new Vsock device at 00:06.0: \"virtio-socket\"" \
  --expect "stream to cid 2 port 5000: sent" \
  --reject "panicked at" \
  "$BUILD/talvex-selftest.elf" -- -device vhost-vsock-pci,guest-cid=3,addr=0x6
for _ in 1 2 3 4 5; do grep -q "hello from talvex over vsock" "$dir/received" 2>/dev/null && exit 0; sleep 1; done
echo "socat received: $(cat "$dir/received" 2>/dev/null)" >&2
exit 1
