# The descriptor calls from user programs: /opt/fd/fd_calls-gcc runs as /bin/sh of a copy of
# the root disk and prints, in /fdtest/gcc and (through fork and execve of the musl build)
# /fdtest/musl, what Linux prints (fd_calls.expected); then the lines only this kernel
# answers (pseudo-terminals, /dev/tty, placeholders, the cases kept where Linux differs) and
# the benchmark lines, which are shown, not judged. After power-off the volume is clean and
# the files both builds wrote equal, byte for byte and mode for mode, what the same program
# writes on the host.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

# The host's files for the comparison.
gcc -O1 -static -o "$dir/fd_calls" api/kapi/test/programs/fd_calls.c
mkdir -p "$dir/host"
"$dir/fd_calls" "$dir/host" >/dev/null

cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf 'mkdir fdtest\nmkdir fdtest/gcc\nmkdir fdtest/musl\ncd /bin\nrm sh\nsymlink sh /opt/fd/fd_calls-gcc\n' \
  >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1

tools/qemu-run --quiet --timeout 240 --log "$dir/run.log" --disk "$dir/disk.img" \
  "$BUILD/talvex.elf" --expect "END-bench" --reject "panicked at" || {
  strip "$dir/run.log" | tail -40 >&2; echo "67-fd-calls: the run failed" >&2; exit 1; }
strip "$dir/run.log" >"$dir/log.txt"
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' "$dir/log.txt" \
  | grep -v '^\[' || true; }
for cc in gcc musl; do
  diff -u api/kapi/test/programs/fd_calls.expected <(section "$cc") || {
    echo "67-fd-calls: the $cc program differs from Linux" >&2; exit 1; }
done
diff -u - <(section guest | grep -v '^tty line$') <<'TXT' || { echo "67-fd-calls: guest lines differ" >&2; exit 1; }
ptmx: ok ok, numbers 0 1
pts/0: ok
write master: 5
read slave: 5
tty: ok
write tty: 9
F_GETFL tty: 0x8002
lseek tty: 0
pwrite 0 on a closed fd: 0
lseek whence 3: 0
sendfile offset 2^32: -1 EINVAL
F_GETPIPE_SZ on a file: -1 EINVAL
ftruncate read-only: -1 EINVAL
timerfd_create: ok
read placeholder: -1 EINVAL
splice placeholder: -1 EBADF
TXT
section bench

if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "67-fd-calls: e2fsck after the run" >&2; exit 1
fi
for cc in gcc musl; do
  for f in a app vec src sendfile copy spliced len ro-creat excl; do
    /usr/sbin/debugfs -R "dump /fdtest/$cc/$f $dir/got" "$dir/disk.img" >/dev/null 2>&1
    cmp -s "$dir/got" "$dir/host/$f" || {
      echo "67-fd-calls: /fdtest/$cc/$f differs from the host's" >&2; exit 1; }
    mode=$(/usr/sbin/debugfs -R "stat /fdtest/$cc/$f" "$dir/disk.img" 2>/dev/null |
           sed -n 's/.*Mode: *\([0-7]*\).*/\1/p')
    want=$(stat -c %a "$dir/host/$f")
    [ "$((8#$mode))" = "$((8#$want))" ] || {
      echo "67-fd-calls: /fdtest/$cc/$f has mode $mode, the host's $want" >&2; exit 1; }
  done
done
