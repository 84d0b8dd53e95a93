# System V message queues and shared memory over both C libraries (the program is
# api/kapi/test/programs/sysv_ipc.c); its facts and BENCH lines go to the console.
for cc in gcc musl; do
  "$T/sysv_ipc-$cc" >"$cc.txt"
done
