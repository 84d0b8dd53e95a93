#!/bin/sh
# Builds sysv_ipc.c static with gcc and musl-gcc and checks that Linux prints the expected
# text (the "LIBC:" lines), the reference for the same programs on this kernel.
set -eu
dir=$(dirname "$0")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
gcc -O1 -static -o "$out/gcc" "$dir/sysv_ipc.c"
musl-gcc -O1 -static -o "$out/musl" "$dir/sysv_ipc.c"
# In a private IPC namespace where one can be made: the host's queues and segments are
# shared, so runs side by side, or objects a killed run left under a key, would meet this
# run's keys.
ns=
if unshare -i true 2>/dev/null; then ns="unshare -i"; fi
$ns "$out/gcc" 2>/dev/null | sed -n 's/^glibc: //p' | diff -u "$dir/sysv_ipc.expected" -
$ns "$out/musl" 2>/dev/null | sed -n 's/^musl: //p' | diff -u "$dir/sysv_ipc.expected" -
