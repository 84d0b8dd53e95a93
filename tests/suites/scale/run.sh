# Thousands of processes, ids wrapping at pid_max, and rounds of mixed work and directory
# churn whose kernel memory must come back: only
# in the guest (free memory is this kernel's own figure, and the build machine's memory is
# not the test's to measure). The host writes nothing.
if [ "$T" = /opt/suite ]; then
  # First, while ids are low: the wrap at pid_max (about 32,000 vforks).
  "$T/pidwrap-gcc" >pidwrap.txt
  echo "exit $?" >>pidwrap.txt
  "$T/scale-gcc" >scale.txt
  echo "exit $?" >>scale.txt
  "$T/leak-gcc" >leak.txt
  echo "exit $?" >>leak.txt
fi
