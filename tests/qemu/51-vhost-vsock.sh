# A virtio socket device backed by the host's vhost-vsock (guest cid 3), with a python3
# AF_VSOCK peer on the host: tests/qemu/vsock_peer.c runs as the first process and moves
# 1 MiB each way with checksums, half-closes, is refused, connects without blocking and
# polls, and accepts a connection from the host. Needs a writable /dev/vhost-vsock and
# python3; reports itself skipped where either is missing.
set -euo pipefail
if [ ! -w /dev/vhost-vsock ] || ! command -v python3 >/dev/null; then
  echo "51-vhost-vsock: skipped (no writable /dev/vhost-vsock or no python3)"
  exit 0
fi
dir=$(mktemp -d)
peer=
trap '[ -n "$peer" ] && kill "$peer" 2>/dev/null; rm -rf "$dir"' EXIT
musl-gcc -static -O1 -o "$dir/vsock_peer" tests/qemu/vsock_peer.c
cat >"$dir/peer.py" <<'EOF'
import socket, struct, sys, time
MIB = 1 << 20
def stream(seed):
    out, x = bytearray(MIB), seed
    for i in range(MIB):
        x = (x * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        out[i] = x >> 56
    return bytes(out)
def fnv(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return h
reply, result = stream(2), []
srv = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
srv.bind((socket.VMADDR_CID_ANY, 5000))
srv.listen(4)
print("listening", flush=True)
c, _ = srv.accept()
got = bytearray()
while True:
    b = c.recv(65536)
    if not b:
        break
    got += b
result.append("bulk %d bytes" % len(got))
c.sendall(struct.pack("<Q", fnv(got)) + reply)
c.close()
c, _ = srv.accept()
c.sendall(b"ready")
time.sleep(0.5)
c.close()
for _ in range(300):
    try:
        g = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
        g.connect((3, 6000))
        break
    except OSError:
        g.close()
        time.sleep(0.2)
g.sendall(b"hello guest")
ans = b""
while len(ans) < 10:
    b = g.recv(16)
    if not b:
        break
    ans += b
result.append("guest said %r" % ans)
print("; ".join(result), flush=True)
EOF
python3 "$dir/peer.py" >"$dir/peer.out" 2>&1 &
peer=$!
for _ in $(seq 50); do grep -q listening "$dir/peer.out" 2>/dev/null && break; sleep 0.1; done
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf 'cd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\n' "$dir/vsock_peer" >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 300 --log "$dir/run.log" --disk "$dir/disk.img" \
  --expect "registered a new Vsock device at 00:06.0: \"virtio-socket\"" \
  --expect "vsock: done, 0 failed" --reject "FAILED" --reject "panicked at" \
  "$BUILD/talvex-info.elf" -- -device vhost-vsock-pci,guest-cid=3,addr=0x6
wait "$peer" || true
peer=
grep -q "bulk 1048576 bytes; guest said b'hello host'" "$dir/peer.out" || {
  echo "host peer: $(cat "$dir/peer.out")" >&2; exit 1; }
