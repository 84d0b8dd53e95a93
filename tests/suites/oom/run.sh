# Out of memory and the bounds on user-chosen sizes, over both C libraries. The hogs run
# only in the guest (on the host they would take the build machine's memory); their
# outcome goes to hog.txt, which guest/hog.txt holds. Lines starting "raw:" carry this
# kernel's own figures and privileges and go to raw.txt in the guest alone.
guest=0
[ "$T" = /opt/suite ] && guest=1
for cc in gcc musl; do
  "$T/oom-$cc" bounds >raw.tmp
  echo "exit $?" >>raw.tmp
  grep -v '^raw:' raw.tmp >"bounds-$cc.txt"
  if [ $guest = 1 ]; then grep '^raw:' raw.tmp | sed "s/^/$cc /" >>raw.txt; fi
  rm -f raw.tmp
  "$T/oom-$cc" children >"children-$cc.txt"
  echo "exit $?" >>"children-$cc.txt"
done
if [ $guest = 1 ]; then
  for cc in gcc musl; do
    # Started by this shell: the hog is killed, the shell goes on.
    "$T/oom-$cc" hog
    echo "hog-$cc from the shell: $?" >>hog.txt
    "$T/oom-$cc" sibling >>hog.txt
    echo "exit $?" >>hog.txt
  done
fi
if [ $guest = 1 ]; then
  # Kernel objects multiplied until a limit refuses them, and a child holding kernel memory
  # until none is left: the shell that started each goes on.
  # The TCP case: loopback connections nobody accepts, filled with data.
  for what in epoll pipes holder tcpfill; do
    "$T/oom-gcc" $what >>exhaust.txt
    echo "$what: exit $?, shell alive" >>exhaust.txt
  done
fi
