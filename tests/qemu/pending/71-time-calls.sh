# The time, timer, sleeping, system-information, resource and mount calls on the production
# image: tests/qemu/progs/time_calls.c built with gcc and musl-gcc, whose output in the guest
# must equal its output on the host, its guest-only lines, and busybox's uname, date, sleep,
# times, ulimit, nproc, uptime, free, /dev/urandom, mount and umount. Needs the first process
# running /root/.profile from the root disk and /bin/busybox there; until then it reports
# itself skipped.
set -euo pipefail
if ! debugfs -R "stat /bin/busybox" "$BUILD/root.img" 2>/dev/null | grep -q "Type: regular"; then
  echo "71-time-calls: skipped (no /bin/busybox on the root disk yet)"
  exit 0
fi
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
src=tests/qemu/progs/time_calls.c
gcc -static -O1 -o "$dir/tc-gcc" "$src"
musl-gcc -static -O1 -o "$dir/tc-musl" "$src"
"$dir/tc-gcc" > "$dir/host.gcc"
"$dir/tc-musl" > "$dir/host.musl"

cp "$BUILD/root.img" "$dir/root.img"
cat > "$dir/profile" <<'SH'
mkdir -p /root/out
/root/tc-gcc > /root/out/time.gcc
/root/tc-musl > /root/out/time.musl
/root/tc-gcc guest
uname -a
date > /dev/null && echo date-ok
sleep 1 && echo slept-1
times
ulimit -n 100; echo "nofile=$(ulimit -n)"
ulimit -a > /dev/null && echo ulimit-a-ok
echo "nproc=$(nproc)"
uptime > /dev/null && echo uptime-ok
free > /dev/null && echo free-ok
echo "urandom-words=$(head -c 16 /dev/urandom | od -An -tx1 | wc -w)"
mount -t tmpfs none /mnt && echo hello > /mnt/f && echo "read=$(cat /mnt/f)"
umount /mnt && echo "after-umount=$(ls -A /mnt | wc -l)"
mount -t proc none /mnt 2>&1 | grep -q "No such device" && echo proc-enodev
mount -t tmpfs none /mnt
mount -t tmpfs none /mnt 2>&1 | grep -q "busy" && echo second-ebusy
mkdir /mnt/sub
umount /mnt/sub 2>&1 | grep -q "Invalid argument" && echo sub-einval
umount /mnt && echo umounted
umount / 2>&1 | grep -q "busy" && echo root-ebusy
exit 0
SH
for f in tc-gcc tc-musl; do
  debugfs -w -R "write $dir/$f /root/$f" "$dir/root.img" >/dev/null 2>&1
  debugfs -w -R "sif /root/$f mode 0100755" "$dir/root.img" >/dev/null 2>&1
done
debugfs -w -R "write $dir/profile /root/.profile" "$dir/root.img" >/dev/null 2>&1
tools/qemu-run --timeout 300 --log "$dir/run.log" --disk "$dir/root.img" "$BUILD/talvex-info.elf" \
  --expect "uname: Linux velmor-x 10.0.0 10.0.0 x86_64 domain length 32" \
  --expect "sched_getaffinity: 1 bytes, mask 0x1" \
  --expect "clock_gettime misaligned by 4: -1 EFAULT" \
  --expect "sysinfo: procs yes, mem_unit 1, ram yes" \
  --expect "Linux velmor-x 10.0.0 10.0.0 x86_64 GNU/Linux" \
  --expect "date-ok" --expect "slept-1" --expect "nofile=100" --expect "ulimit-a-ok" \
  --expect "nproc=1" --expect "uptime-ok" --expect "free-ok" --expect "urandom-words=16" \
  --expect "read=hello" --expect "after-umount=0" --expect "proc-enodev" \
  --expect "second-ebusy" --expect "sub-einval" --expect "umounted" --expect "root-ebusy" \
  --expect "Init process exited with code: 0" \
  --reject "panicked at"
for f in gcc musl; do
  debugfs -R "dump /root/out/time.$f $dir/guest.$f" "$dir/root.img" >/dev/null 2>&1
  diff -u "$dir/host.$f" "$dir/guest.$f" || { echo "71-time-calls: $f output differs" >&2; exit 1; }
done
e2fsck -fn "$dir/root.img" >/dev/null
