#!/bin/sh
# Builds fd_calls.c static with gcc and musl-gcc and checks that Linux prints the expected
# text, the reference for the same programs on this kernel.
set -eu
dir=$(dirname "$0")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
gcc -O1 -static -o "$out/gcc" "$dir/fd_calls.c"
musl-gcc -O1 -static -o "$out/musl" "$dir/fd_calls.c"
mkdir "$out/g" "$out/m"
"$out/gcc" "$out/g" | diff -u "$dir/fd_calls.expected" -
"$out/musl" "$out/m" | diff -u "$dir/fd_calls.expected" -
# The busybox script of tests/qemu/68-fd-busybox.sh on the host's busybox.
mkdir "$out/b"
busybox sh "$dir/fd_busybox.sh" "$out/b" | diff -u "$dir/fd_busybox.expected" -
