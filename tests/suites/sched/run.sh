# Tasks that wait beside busy ones: only in the guest (the verdicts are this kernel's own
# figures against bounds); the figures go to the console as BENCH lines. The machine's
# clock counts the instructions it ran (qemu-args), so a host that stalls the machine adds
# nothing to the times measured.
if [ "$T" = /opt/suite ]; then
  "$T/sched-gcc" >sched.txt
  echo "exit $?" >>sched.txt
fi
