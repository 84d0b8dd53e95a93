# Debian's nginx with its stock nginx.conf (sendfile on, tcp_nopush on: TCP_CORK around each
# response) in the guest, master_process off, serving a 1 MiB file and a small one to a
# client on the host over QEMU's user network (a forwarded port): each response must arrive
# whole (status 200, the file's SHA-256), and the keep-alive connection must carry several.
# The nginx and nginx-common packages are fetched from Debian's archive with `apt-get
# download` (checked by apt against the archive's signed lists) and unpacked onto a copy of
# the root image with the libraries the binary needs (ldd), as tools/debbench does; without
# the archive the check is skipped with the reason. The default site's IPv6 listen line is
# dropped (the system has no IPv6 sockets); the rest of the configuration is Debian's.
set -euo pipefail
BUILD=${BUILD:-build}
work=$(mktemp -d /tmp/talvex-nginx.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && timeout 300 apt-get download -q nginx nginx-common >"$work/apt.log" 2>&1); then
  echo "55-nginx-stock: skipped (Debian's archive is not reachable: $(tail -1 "$work/apt.log"))"
  exit 0
fi
stage=$work/stage
mkdir -p "$stage"
debugfs -R "rdump / $stage" "$BUILD/root.img" >/dev/null 2>&1
rm -rf "$stage/lost+found"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$stage"; done
# Debian's merged layout: the loader in /lib64, libraries in /usr/lib/x86_64-linux-gnu.
mkdir -p "$stage/usr/lib/x86_64-linux-gnu" "$stage/lib64"
[ -e "$stage/lib" ] || ln -s usr/lib "$stage/lib"
for l in $(ldd "$stage/usr/sbin/nginx" | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p; s/^\s*(\/lib64\/[^ ]+) .*/\1/p'); do
  case "$l" in
    /lib64/*) cp -L "$l" "$stage$l" ;;
    *) cp -L "$l" "$stage/usr/lib/x86_64-linux-gnu/" ;;
  esac
done
# What the packages' maintainer scripts would make: the www-data account, the log, state
# and pid directories, the default site enabled (without its IPv6 listen line).
echo "www-data:x:33:33:www-data:/var/www:/bin/sh" >>"$stage/etc/passwd"
echo "www-data:x:33:" >>"$stage/etc/group"
mkdir -p "$stage/var/log/nginx" "$stage/var/lib/nginx" "$stage/run" "$stage/var/www/html"
grep -v 'listen \[::\]' "$stage/etc/nginx/sites-available/default" \
  >"$stage/etc/nginx/sites-enabled/default"
head -c 1048576 /dev/urandom >"$stage/var/www/html/big.bin"
echo "hello from nginx" >"$stage/var/www/html/small.txt"
# nginx serves until the host asks for /stop; the access log tells the shell.
cat >"$stage/root/.profile" <<'EOF'
/usr/sbin/nginx -g 'master_process off;' || echo "nginx failed to start: $?"
i=0
while ! grep -q 'GET /stop' /var/log/nginx/access.log 2>/dev/null && [ $i -lt 600 ]; do
  sleep 0.5
  i=$((i + 1))
done
cat /var/log/nginx/error.log
exit 0
EOF
disk=$work/disk.img
mke2fs -q -t ext4 -b 4096 -d "$stage" "$disk" 160M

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
