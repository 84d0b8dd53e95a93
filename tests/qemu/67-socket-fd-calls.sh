# The socket calls' refusals and the eventfd2, signalfd4, memfd_create and pidfd calls from a
# user program: tests/qemu/sockfd.c, built with gcc -static and musl-gcc -static, prints on
# talvex what it prints on the host. Lines starting "raw:" are what talvex answers otherwise
# on purpose (IPv6 and vsock datagram sockets refused, socketpair of AF_INET EAFNOSUPPORT,
# pidfd_open refusing every flag, a vsock stream's connect without a vsock device); they are
# checked against talvex's own answers.
# Each build runs as the first process (/bin/sh of a copy of the root disk), needing only the
# calls that have landed; its "full" mode (read, close, poll, fcntl, access through the
# shell) is skipped until TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
gcc -static -O1 -o "$dir/sockfd-gcc" tests/qemu/sockfd.c
musl-gcc -static -O1 -o "$dir/sockfd-musl" tests/qemu/sockfd.c
keep() { tr -d '\r' | grep -E '^(sock|eventfd|signalfd|memfd|pidfd|sockfd):' || true; }
"$dir/sockfd-gcc" | keep >"$dir/want"
"$dir/sockfd-gcc" full | keep >"$dir/want-full"
"$dir/sockfd-musl" | keep | diff -u "$dir/want" - >&2 || {
  echo "67-socket-fd-calls: glibc and musl builds differ on the host" >&2; exit 1; }
"$dir/sockfd-musl" full | keep | diff -u "$dir/want-full" - >&2 || {
  echo "67-socket-fd-calls: glibc and musl builds differ on the host (full)" >&2; exit 1; }
raw_want='raw: sock inet6 stream: EAFNOSUPPORT
raw: sock vsock dgram: ESOCKTNOSUPPORT
raw: sock vsock stream: ok
raw: connect vsock without device: ENOENT
raw: socketpair inet: EAFNOSUPPORT
raw: pidfd open nonblock: EINVAL'
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

for cc in gcc musl; do
  cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
  printf 'cd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\n' "$dir/sockfd-$cc" >"$dir/cmds"
  /usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
  tools/qemu-run --quiet --timeout 120 --log "$dir/run-$cc.log" --disk "$dir/disk.img" \
    "$BUILD/talvex-info.elf" --expect "Init process exited with code: 0" \
    --expect "  No vsock device found!" --reject "panicked at"
  strip "$dir/run-$cc.log" >"$dir/log-$cc.txt"
  diff -u "$dir/want" <(keep <"$dir/log-$cc.txt") || {
    echo "67-socket-fd-calls: $cc program differs from the host" >&2; exit 1; }
  diff -u <(echo "$raw_want") <(grep -E '^raw:' "$dir/log-$cc.txt") || {
    echo "67-socket-fd-calls: $cc program's talvex-only answers differ" >&2; exit 1; }
done

if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "67-socket-fd-calls: full mode skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
cp "$BUILD/root.img" "$dir/root.img"
debugfs -w -R "mkdir /opt/sockfd" "$dir/root.img" >/dev/null 2>&1
for f in sockfd-gcc sockfd-musl; do
  debugfs -w -R "write $dir/$f /opt/sockfd/$f" "$dir/root.img" >/dev/null 2>&1
  debugfs -w -R "sif /opt/sockfd/$f mode 0100755" "$dir/root.img" >/dev/null 2>&1
done
cmds='echo BEGIN-gcc; /opt/sockfd/sockfd-gcc full; echo END-gcc
echo BEGIN-musl; /opt/sockfd/sockfd-musl full; echo END-musl
echo SOCKFD-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 120 --until "SOCKFD-DONE-42" --input "$cmds" \
  --input-after "Enter 'help' for a list" --disk "$dir/root.img" --log "$dir/full.log" \
  "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$dir/full.log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
for cc in gcc musl; do
  diff -u "$dir/want-full" <(section "$cc" | keep) || {
    echo "67-socket-fd-calls: $cc program differs from the host (full)" >&2; exit 1; }
done
! grep -q "panicked at" <<<"$text"
