# Debian's nginx with its stock nginx.conf (sendfile on, tcp_nopush on: TCP_CORK around each
# response) in the guest, master_process off, serving a 1 MiB file and a small one to a
# client on the host over QEMU's user network (a forwarded port): each response must arrive
# whole (status 200, the file's SHA-256), and the keep-alive connection must carry several.
# The image comes from tools/nginx-stage (Debian's packages from its archive); without the
# archive the check is skipped with the reason.
set -euo pipefail
BUILD=${BUILD:-build}
work=$(mktemp -d /tmp/talvex-nginx.XXXXXX)
trap 'rm -rf "$work"' EXIT

rc=0
why=$(tools/nginx-stage "$work") || rc=$?
if [ $rc -eq 2 ]; then
  echo "55-nginx-stock: skipped ($why)"
  exit 0
fi
[ $rc -eq 0 ] || { echo "55-nginx-stock: staging failed: $why" >&2; exit 1; }
stage=$work/stage
disk=$work/disk.img

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tools/qemu-run --quiet --timeout 400 --disk "$disk" --log "$work/console.log" \
  --expect "Init process exited with code:" --reject "panicked at" "$BUILD/talvex-info.elf" -- \
  -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:80" -device virtio-net-pci,netdev=n0 \
  >/dev/null 2>&1 &
qemu=$!
rc=0
python3 - "$port" "$stage/var/www/html" <<'PY' || rc=$?
import hashlib, http.client, sys, time
port, root = int(sys.argv[1]), sys.argv[2]
want = {p: hashlib.sha256(open(f"{root}/{p}", "rb").read()).hexdigest() for p in ("big.bin", "small.txt")}
deadline = time.monotonic() + 300
while True:  # until nginx answers
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/small.txt")
        r = c.getresponse()
        r.read()
        break
    except (OSError, http.client.HTTPException):
        if time.monotonic() > deadline:
            sys.exit("55-nginx-stock: nginx never answered")
        time.sleep(1)
bad = 0
for path in ("big.bin", "small.txt", "big.bin", "big.bin"):
    c.request("GET", "/" + path)
    r = c.getresponse()
    body = r.read()
    got = hashlib.sha256(body).hexdigest()
    print(f"55-nginx-stock: GET /{path}: {r.status}, {len(body)} bytes, "
          f"{'matching' if got == want[path] else 'NOT matching'}")
    bad |= r.status != 200 or got != want[path]
try:
    c.request("GET", "/stop")
    c.getresponse().read()
except (OSError, http.client.HTTPException):
    pass
sys.exit(1 if bad else 0)
PY
wait "$qemu" || rc=1
con=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$work/console.log")
if grep -aqE 'nginx failed|\[(emerg|alert|crit)\]' <<<"$con"; then
  grep -aE 'nginx failed|\[(emerg|alert|crit|error)\]' <<<"$con" >&2
  rc=1
fi
if [ $rc -ne 0 ]; then
  echo "55-nginx-stock: the console's end:" >&2
  tail -n 30 <<<"$con" >&2
  exit 1
fi
echo "55-nginx-stock: ok"
