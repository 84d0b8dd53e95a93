# The boot's first 800 TCP connections over 127.0.0.1, held open at once, before any other
# network program, then 800 more once those closed: their set-up times go to the console
# ("BENCH tcp_connect_first800", "BENCH tcp_connect_again800"), the compared file only says
# they were all made.
"$T/inet_first_conns-musl" 800 2>first_conns.txt
# TCP and UDP sockets over 127.0.0.1, built with both C libraries.
for cc in gcc musl; do
  "$T/inet_sockets-$cc" >"$cc.txt" 2>&1
done
# A 1 MiB response to a reader that keeps its window shut 8 s arrives whole.
"$T/tcp_slow_reader-musl" >slow_reader.txt 2>&1
# The benchmarks print to the console; the compared file only says they ran.
"$T/inet_bench-musl" 16 1000 && echo done >bench.txt
# The 64 MiB loopback stream and the tcp_info it leaves are this kernel's figures (the
# host's loopback need not be sub-millisecond): checked in the guest alone (guest/).
if [ "$T" = /opt/suite ]; then
  "$T/tcp_stream_check-musl" >stream.txt
fi
