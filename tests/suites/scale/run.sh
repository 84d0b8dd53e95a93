# Thousands of processes, and rounds of mixed work whose kernel memory must come back: only
# in the guest (free memory is this kernel's own figure, and the build machine's memory is
# not the test's to measure). The host writes nothing.
if [ "$T" = /opt/suite ]; then
  "$T/scale-gcc" >scale.txt
  echo "exit $?" >>scale.txt
  "$T/leak-gcc" >leak.txt
  echo "exit $?" >>leak.txt
fi
