# Benchmarks print to the console (standard error); the compared files say that every
# command they ran succeeded.
"$T/realbench-gcc" clock-gcc
"$T/realbench-musl" clock-musl
"$T/realbench-gcc" >realbench.txt
