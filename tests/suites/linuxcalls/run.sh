# Unix-socket names, socket options, /proc/self/fd listings, epoll batches, CPU-time clocks,
# the scheduling calls, signals across fork and exec, System V attachments and futexes
# (static programs over both C libraries). Lines starting "raw:" (the machine's processors)
# go to raw.txt in the guest alone. call_errnos: the argument checks of sleeping, scheduling
# and socket-buffer calls, and the answers the Linux Test Project's tests check; its syslog
# checks go to syslog.txt in the guest alone (guest/syslog.txt holds Linux's answers: a
# container may refuse syslog even to root).
guest=0
[ "$T" = /opt/suite ] && guest=1
for cc in gcc musl; do
  "$T/linux_calls-$cc" >out.tmp 2>&1
  echo "exit $?" >>out.tmp
  grep -v '^raw:' out.tmp >"$cc.txt"
  if [ $guest = 1 ]; then grep '^raw:' out.tmp | sed "s/^/$cc /" >>raw.txt; fi
  rm -f out.tmp
  "$T/call_errnos-$cc" >"errnos-$cc.txt" 2>&1
  echo "exit $?" >>"errnos-$cc.txt"
  if [ $guest = 1 ]; then "$T/call_errnos-$cc" syslog | sed "s/^/$cc /" >>syslog.txt; fi
done
