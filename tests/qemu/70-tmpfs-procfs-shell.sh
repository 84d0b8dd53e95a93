# tmpfs and procfs as a shell sees them (needs the first process running busybox's shell on
# the console, and busybox on the root image): a hard link in /tmp reads back what was
# written through the other name, statfs of /proc gives the procfs magic, ls lists its own
# descriptor under /proc/self/fd, /proc/self/status has one Pid line, `rm -r` empties a
# directory of 500 files, and ps lists the shell. The line is typed once a second; every
# round starts afresh, and the markers are split in the typed text so that only the
# commands' output matches them.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
cmd='cd /tmp; rm -rf t; mkdir t; echo hel""lo > t/a; ln t/a t/b; cat t/b;'
cmd+=" stat -f -c 'fs=%t' /proc; echo fds=\$(ls /proc/self/fd | tr '\n' ' ');"
cmd+=" echo pids=\$(grep -c '^Pid:' /proc/self/status);"
cmd+=' mkdir t/d; seq 500 | while read i; do : > t/d/$i; done; rm -r t/d && echo R""MOK;'
cmd+=' ps | grep -q sh && echo P""SOK; echo D""ONE'
tools/qemu-run --timeout 120 --input "$cmd"$'\r' --input-after "Enter 'help' for a list" --until "DONE" --log "$log" "$BUILD/talvex.elf"
sed -i 's/\x1b\[[0-9;]*m//g; s/\r//g' "$log"
grep -qx "hello" "$log"
grep -qx "fs=9fa0" "$log"
# The interactive shell keeps its terminal at 10 (F_DUPFD_CLOEXEC from 10, as on Linux).
grep -qx "fds=0 1 10 2 3" "$log"
grep -qx "pids=1" "$log"
grep -qx "RMOK" "$log"
grep -qx "PSOK" "$log"
! grep -q "panicked at" "$log"
