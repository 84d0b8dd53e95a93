# Pipes, epoll, eventfd, pseudo-terminals and job control, signalfd, pidfd, memfd, the socket
# calls' refusals, the time, timer, resource and system-information calls (static programs over
# both C libraries), the process calls' self-test program and busybox's shell and tools over
# the same calls. Lines that only this kernel prints go to files written in the guest alone
# (guest/ holds their text); the guest is the run whose programs are in /opt/suite.
umask 022
guest=0
[ "$T" = /opt/suite ] && guest=1
# NAME PROGRAM ARGS...: the program's lines starting "raw:" (values that differ from
# Linux's on purpose) go to raw.txt in the guest, after NAME, and nowhere on the host; the
# rest and the exit status to NAME.txt.
split_raw() {
  out=$1
  shift
  "$@" >raw.tmp
  echo "exit $?" >>raw.tmp
  grep -v '^raw:' raw.tmp >"$out.txt"
  if [ $guest = 1 ]; then grep '^raw:' raw.tmp | sed "s/^/$out /" >>raw.txt; fi
  rm -f raw.tmp
}

for cc in gcc musl; do
  "$T/file_objects-$cc" >"files-$cc.txt"
  echo "exit $?" >>"files-$cc.txt"
  split_raw "ptyfd-$cc" "$T/ptyfd-$cc"
  split_raw "sockfd-$cc" "$T/sockfd-$cc"
  split_raw "sockfd-full-$cc" "$T/sockfd-$cc" full
  "$T/time_calls-$cc" >"time-$cc.txt"
  echo "exit $?" >>"time-$cc.txt"
  "$T/ttyjob-$cc" >"ttyjob-$cc.txt" 2>&1
  echo "exit $?" >>"ttyjob-$cc.txt"
done

# The descriptor links of /dev as the shell uses them: process substitution reads a pipe
# through /dev/fd/N, /dev/stdin and /dev/fd/0 name the standard input, and redirections to
# /dev/stdout (a pipe here) open its writing end again. The substituted command closes its
# output before it ends: busybox's `read` starts a line again when SIGCHLD interrupts it and
# drops what it had read of the line (bash does not), so the child's end must come after
# the loop.
sh -c 'sum=0; while read x; do sum=$((sum+x)); done < <(seq 1000; exec >&- 2>&-; sleep 60)
  echo $sum
  cat <(echo substituted)
  echo piped | cat /dev/stdin
  echo fd0 | cat /dev/fd/0
  echo truncating-open >/dev/stdout && echo appending-open >>/dev/stdout
  echo "stdout-link=$(readlink /dev/stdout) stderr-link=$(readlink /dev/stderr)"' \
  2>&1 | cat >busybox-fd.txt

# The process calls' self-test program as a child of the shell (with "linux" on the host).
linux=linux
[ $guest = 1 ] && linux=
for s in fork stop eintr threads ids; do
  "$T/ptest" $s $linux >>ptest.txt
  echo "ptest-$s=$?" >>ptest.txt
done

# The shell's process calls: exit statuses, a background job and wait, a job killed by
# SIGTERM, exec replacing a shell, an ignored signal kept across exec.
{
  sh -c "exit 3"; echo "exit3=$?"
  true & wait; echo "background=$?"
  sleep 5 & sleep 1; kill %1; wait %1; echo "killed=$?"
  sleep 5 & pid=$!; sleep 1; kill $pid; wait $pid; echo "killed-pid=$?"
  sh -c 'exec sh -c "echo replaced-\$((1 + 1))"'
  (trap "" INT; exec sh -c 'kill -INT $$; echo ignored-kept-$((2 + 2))')
  yes | head -c 1000000 | wc -c
  # cpio reading a pipe skips the entries it does not want: a seek that fails with ESPIPE
  # turns into reads.
  (mkdir -p cpio/a && cd cpio && seq 1 3000 >a/x && echo hi >a/y &&
    find a | cpio -o -H newc >c.cpio 2>/dev/null && rm -r a &&
    cat c.cpio | cpio -i -d a/y 2>/dev/null; echo "cpio-from-pipe=$? $(cat a/y) $(ls a)")
  rm -rf cpio
} >shell.raw 2>&1
# Whether the shell reports a killed job as "Terminated" depends on when it reaps it (a
# loaded machine lets the job die before `wait`): the statuses above carry the facts.
grep -v '^Terminated$' shell.raw >shell.txt
rm -f shell.raw

# Busybox over the time, resource and system-information calls.
{
  date >/dev/null && echo date-ok
  sleep 1 && echo slept-1
  times >/dev/null && echo times-ok
  (ulimit -n 100; echo "nofile=$(ulimit -n)")
  ulimit -a >/dev/null && echo ulimit-a-ok
  uptime >/dev/null && echo uptime-ok
  free >/dev/null && echo free-ok
  echo "urandom-words=$(head -c 16 /dev/urandom | od -An -tx1 | wc -w)"
} >busybox-time.txt 2>&1

# The guest's own names and one processor, and the mount calls on its spare mount point
# (where this kernel knows tmpfs alone and refuses a second mount on a busy point).
if [ $guest = 1 ]; then
  {
    "$T/time_calls-gcc" guest
    uname -a
    echo "nproc=$(nproc)"
    mount -t tmpfs none /mnt && echo hello >/mnt/f && echo "read=$(cat /mnt/f)"
    umount /mnt && echo "after-umount=$(ls -A /mnt | wc -l)"
    mount -t proc none /mnt 2>&1 | grep -q "No such device" && echo proc-enodev
    mount -t tmpfs none /mnt
    mount -t tmpfs none /mnt 2>&1 | grep -q "busy" && echo second-ebusy
    mkdir /mnt/sub
    umount /mnt/sub 2>&1 | grep -q "Invalid argument" && echo sub-einval
    umount /mnt && echo umounted
    umount / 2>&1 | grep -q "busy" && echo root-ebusy
    # The console's modes as stty shows them.
    stty -a
  } >guest.txt 2>&1
fi

# The memory-mapping, signal and futex program over both C libraries.
for cc in gcc musl; do
  "$T/mmsig-$cc" >"mmsig-$cc.txt"
  echo "exit $?" >>"mmsig-$cc.txt"
done

# tmpfs and procfs as the shell sees them: a hard link reads back what was written through
# the other name, statfs of /proc gives the procfs magic, /proc/self/status has one Pid
# line and the process's umask (in octal, right after the name), `rm -r` empties a
# directory of 500 files, and ps lists a shell.
{
  d=/tmp/calls-suite.$$
  rm -rf $d && mkdir $d && echo hello >$d/a && ln $d/a $d/b && cat $d/b
  stat -f -c 'fs=%t' /proc
  echo "pids=$(grep -c '^Pid:' /proc/self/status)"
  for m in 0 027 0777; do (umask $m && sed -n 2p /proc/self/status); done
  mkdir $d/d
  seq 500 | while read i; do : >$d/d/$i; done
  rm -r $d/d && echo "rm-ok=$(ls -A $d | wc -l)"
  ps | grep -q ' sh' && echo ps-ok
  rm -rf $d
} >busybox-procfs.txt 2>&1

# Shared futexes between processes mapping one object at different addresses, and splice
# out of a pipe into destinations that take less than it holds.
for cc in gcc musl; do
  "$T/futex_splice-$cc" >"futex-splice-$cc.txt" 2>&1
  echo "exit $?" >>"futex-splice-$cc.txt"
done
