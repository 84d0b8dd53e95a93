# System V message queues and shared memory, differential: api/kapi/test/programs/sysv_ipc.c
# built with gcc -static (glibc) and musl-gcc -static prints on this kernel what it prints
# on Linux (the host's run is the reference). The glibc build runs as the first process
# (/bin/sh of a copy of the root image) and then starts the musl build; guest-only facts:
# the first id after boot is 0, the benchmark figures (printed), a clean exit.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
src=api/kapi/test/programs/sysv_ipc.c
gcc -static -O1 -o "$dir/sysv-glibc" "$src"
musl-gcc -static -O1 -o "$dir/sysv-musl" "$src"
"$dir/sysv-glibc" 2>/dev/null | sed -n 's/^glibc: //p' >"$dir/host-glibc"
"$dir/sysv-musl" 2>/dev/null | sed -n 's/^musl: //p' >"$dir/host-musl"
cmp -s "$dir/host-glibc" "$dir/host-musl" || {
  echo "73-sysv-ipc: the two builds differ on the host" >&2
  diff -u "$dir/host-glibc" "$dir/host-musl" >&2 || true; exit 1; }

cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf 'cd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\nmkdir /opt/sysv\nwrite %s /opt/sysv/sysv-musl\nsif /opt/sysv/sysv-musl mode 0100755\n' \
  "$dir/sysv-glibc" "$dir/sysv-musl" >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --timeout 180 --log "$dir/run.log" --disk "$dir/disk.img" "$BUILD/talvex.elf" \
  --expect "glibc# DONE" --reject "panicked at"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$dir/run.log")
for lc in glibc musl; do
  diff -u "$dir/host-$lc" <(sed -n "s/^$lc: //p" <<<"$text") || {
    echo "73-sysv-ipc: the $lc build differs from Linux" >&2; exit 1; }
done
grep -qx "glibc# first id: 0" <<<"$text" || { echo "73-sysv-ipc: the first id is not 0" >&2; exit 1; }
# The kept differences from Linux, as this kernel answers them.
diff -u - <(grep -E "^glibc# (msgtyp|msgctl stat)" <<<"$text") <<'TXT' || {
glibc# msgtyp 0 after 5 then 3: 3 type 3
glibc# msgctl stat misaligned: EFAULT
TXT
  echo "73-sysv-ipc: guest facts differ" >&2; exit 1; }
# (qemu-run's end-of-file bytes are echoed as "^D" and may start the line)
sed 's/^\(\^D\)*BENCH /BENCH /' <<<"$text" | grep -E "^BENCH sysv_" || true
