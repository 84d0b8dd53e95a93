# Thousands of processes: only in the guest (free memory is this kernel's own figure, and
# the build machine's memory is not the test's to measure). The host writes nothing.
if [ "$T" = /opt/suite ]; then
  "$T/scale-gcc" >scale.txt
  echo "exit $?" >>scale.txt
fi
