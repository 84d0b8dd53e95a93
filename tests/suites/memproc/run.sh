# The memory-mapping calls and procfs as static programs over both C libraries see them
# (mem_calls.c, proc_files.c, proc_list.c: /proc listed while processes go, proc_threads.c:
# one entry per process, threads looked up by id), and busybox's free, ps and find over procfs.
guest=0
[ "$T" = /opt/suite ] && guest=1
for cc in gcc musl; do
  "$T/mem_calls-$cc" >"mem-$cc.txt" 2>&1
  echo "exit $?" >>"mem-$cc.txt"
  "$T/proc_files-$cc" >"proc-$cc.txt" 2>&1
  echo "exit $?" >>"proc-$cc.txt"
  "$T/proc_list-$cc" >"proc-list-$cc.txt" 2>&1
  echo "exit $?" >>"proc-list-$cc.txt"
  "$T/proc_threads-$cc" >"proc-threads-$cc.txt" 2>&1
  echo "exit $?" >>"proc-threads-$cc.txt"
done

# procfs is a finite tree: find and ls -R end.
{
  find /proc -maxdepth 6 >/dev/null 2>&1
  echo "find /proc -maxdepth 6 ended"
  ls -R /proc/self >/dev/null 2>&1
  echo "ls -R /proc/self ended"
} >tree.txt

# The guest's own figures: free's total is MemTotal, within 5 % of the machine's 2 GiB less
# the kernel; ps lists itself as ps.
if [ $guest = 1 ]; then
  {
    total=$(free | awk '/^Mem:/ {print $2}')
    memtotal=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
    echo "free total is MemTotal: $([ "$total" = "$memtotal" ] && echo yes || echo no)"
    echo "free total within 5 % of 2 GiB: $([ "$total" -gt 1992294 ] && [ "$total" -le 2097152 ] && echo yes || echo no)"
    used=$(free | awk '/^Mem:/ {print $3}')
    echo "free used below total: $([ "$used" -ge 0 ] && [ "$used" -lt "$total" ] && echo yes || echo no)"
    ps >ps.out
    # busybox runs ps in the shell's child without execve, named ps ("{ps} sh ..."), as on
    # Linux.
    echo "ps lists itself: $(grep -cw ps ps.out)"
    rm -f ps.out
  } >guest.txt 2>&1
fi
