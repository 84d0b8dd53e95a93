# Benchmarks print to the console; the compared file only says they all ran.
"$T/bench-gcc" && echo done >bench.txt
