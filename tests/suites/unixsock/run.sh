# Unix-domain sockets over both C libraries (stream and datagram, names, pairs, descriptor
# passing, readiness); in the guest also the kernel's /dev/log, whose lines the console
# must show (console-expect), and the benchmarks (BENCH lines on the console).
for cc in gcc musl; do
  "$T/unix_sock-$cc" >"$cc.txt"
done
if [ "$T" = /opt/suite ]; then
  "$T/unix_sock-gcc" devlog
  logger hello
  "$T/unix_sock-musl" bench
fi
