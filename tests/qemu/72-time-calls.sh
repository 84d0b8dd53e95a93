# The time, timer, sleeping, system-information, resource and mount calls from user
# programs: the static programs of /opt/time (gcc and musl builds) print what Linux prints
# (/opt/time/time_calls.expected), their guest-only facts, and busybox's uname, date,
# sleep, times, ulimit, nproc, uptime, free, /dev/urandom, mount and umount. Needs the first
# process with a shell on the console, busybox, /dev and the file calls: skipped until
# TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "72-time-calls: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
log=$(mktemp); trap 'rm -f "$log"' EXIT
cmds='echo BEGIN-gcc; /opt/time/time_calls-gcc; echo END-gcc
echo BEGIN-musl; /opt/time/time_calls-musl; echo END-musl
echo BEGIN-guest; /opt/time/time_calls-gcc guest; echo END-guest
echo BEGIN-busybox; sh /opt/time/time_busybox.sh; echo END-busybox
echo TIME-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 180 --until "TIME-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --log "$log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
for cc in gcc musl; do
  diff -u api/kapi/test/programs/time_calls.expected <(section "$cc") || {
    echo "72-time-calls: $cc program differs from Linux" >&2; exit 1; }
done
diff -u - <(section guest) <<'TXT' || { echo "72-time-calls: guest facts differ" >&2; exit 1; }
uname: Linux velmor-x 10.0.0 10.0.0 x86_64 domain length 32
sched_getaffinity: 1 bytes, mask 0x1
clock_gettime misaligned by 4: -1 EFAULT
sysinfo: procs yes, mem_unit 1, ram yes
TXT
diff -u - <(section busybox) <<'TXT' || { echo "72-time-calls: busybox differs" >&2; exit 1; }
Linux velmor-x 10.0.0 10.0.0 x86_64 GNU/Linux
date-ok
slept-1
times-ok
nofile=100
ulimit-a-ok
nproc=1
uptime-ok
free-ok
urandom-words=16
read=hello
after-umount=0
proc-enodev
second-ebusy
sub-einval
umounted
root-ebusy
TXT
! grep -q "panicked at" <<<"$text"
