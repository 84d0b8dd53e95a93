# Thousands of processes, rounds of mixed work whose kernel memory must come back, and tasks
# that wait beside busy ones (sched: its figures go to the console as BENCH lines): only
# in the guest (free memory is this kernel's own figure, and the build machine's memory is
# not the test's to measure). The host writes nothing.
if [ "$T" = /opt/suite ]; then
  "$T/scale-gcc" >scale.txt
  echo "exit $?" >>scale.txt
  "$T/leak-gcc" >leak.txt
  echo "exit $?" >>leak.txt
  "$T/sched-gcc" >sched.txt
  echo "exit $?" >>sched.txt
fi
