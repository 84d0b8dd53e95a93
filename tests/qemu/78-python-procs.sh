# Debian's CPython 3.11 runs tests/qemu/python_procs.py on talvex: multiprocessing's
# forkserver and concurrent.futures over it, subprocess with close_fds, a Unix-socket client
# bound to a path, sockets rebuilt from bare descriptors, automatic Unix names. What it prints
# must equal `want` below, which is what Debian's Linux 6.1 printed from the same disk
# (../shared/tools/linux-qemu); LINUX=1 runs Linux on the disk as well and compares it too.
# The disk: the root image's files plus python3.11, its shared libraries and its standard
# library (without its tests).
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
stage=$dir/stage
mkdir -p "$stage"
debugfs -R "rdump / $stage" "$BUILD/root.img" >/dev/null 2>&1
rm -rf "$stage/lost+found"
mkdir -p "$stage/usr/lib/x86_64-linux-gnu" "$stage/lib64" "$stage/opt/py" "$stage/usr/bin"
[ -e "$stage/lib" ] || ln -s usr/lib "$stage/lib"
put() {
  local dst=$stage${2:-$1}
  mkdir -p "$(dirname "$dst")"
  cp -L --preserve=mode "$1" "$dst"
}
put /usr/bin/python3.11
ln -sf python3.11 "$stage/usr/bin/python3"
for l in $(ldd /usr/bin/python3.11 | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p; s/^\s*(\/lib64\/[^ ]+) .*/\1/p'); do
  case "$l" in
    /lib64/*) put "$l" ;;
    *) put "$l" "/usr/lib/x86_64-linux-gnu/$(basename "$l")" ;;
  esac
done
cp -a /usr/lib/python3.11 "$stage/usr/lib/"
rm -rf "$stage/usr/lib/python3.11/test" "$stage/usr/lib/python3.11/dist-packages" \
  "$stage/usr/lib/python3.11/idlelib" "$stage/usr/lib/python3.11/tkinter" \
  "$stage/usr/lib/python3.11/ensurepip" "$stage/usr/lib/python3.11/lib2to3"
ldconfig -r "$stage" 2>/dev/null || true
cp tests/qemu/python_procs.py "$stage/opt/py/"
printf '%s\n' 'export PATH=/usr/bin:/bin HOME=/root' 'echo PY-BEGIN' \
  '/usr/bin/python3 /opt/py/python_procs.py 2>&1; echo "exit $?"' 'echo PY-END' 'exit' \
  >"$stage/root/.profile"
size=$(( $(du -sm "$stage" | cut -f1) * 2 + 64 ))
mke2fs -q -t ext4 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 -d "$stage" "$dir/disk.img" \
  "${size}M"
want='cpu_count 1 1
forkserver pool [0, 1, 4, 9, 16, 25]
process pool [0, 1, 4, 9]
forkserver process through a queue
forkserver exit code 0
close_fds: the child'"'"'s descriptors [0, 1, 2, 3]
close_fds with one passed: the child keeps it True
unix: bound client connected, peer client
unix: received b'"'"'ping'"'"'
unix: rebuilt from a descriptor AF_UNIX SOCK_STREAM 0
unix: automatic name 6 True
tcp: listen without bind takes a port True
exit 0'
check() {  # NAME LOG
  # (qemu-run's end-of-file bytes are echoed as "^D" and may start a line)
  sed 's/\x1b\[[0-9;]*m//g; s/\r$//; s/^\(\^D\)*//' "$2" | sed -n '/^PY-BEGIN$/,/^PY-END$/p' |
    sed '1d;$d' >"$dir/$1.got"
  if [ "$(cat "$dir/$1.got")" != "$want" ]; then
    echo "78-python-procs: $1 printed:" >&2
    cat "$dir/$1.got" >&2
    echo "78-python-procs: wanted:" >&2
    echo "$want" >&2
    return 1
  fi
}
if [ "${LINUX:-0}" = 1 ]; then
  cp --sparse=always "$dir/disk.img" "$dir/linux.img"
  ../shared/tools/linux-qemu --timeout 900 "$dir/linux.img" >"$dir/linux.log" 2>&1 || true
  check linux "$dir/linux.log"
fi
tools/qemu-run --quiet --timeout 900 --disk "$dir/disk.img" --log "$dir/log" --expect PY-END \
  --reject "panicked at" "$BUILD/talvex.elf"
check talvex "$dir/log"
