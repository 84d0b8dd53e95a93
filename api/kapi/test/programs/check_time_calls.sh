#!/bin/sh
# Builds time_calls.c static with gcc and musl-gcc and checks that Linux prints the expected
# text, the reference for the same programs on this kernel.
set -eu
dir=$(dirname "$0")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
gcc -O1 -static -o "$out/gcc" "$dir/time_calls.c"
musl-gcc -O1 -static -o "$out/musl" "$dir/time_calls.c"
"$out/gcc" | diff -u "$dir/time_calls.expected" -
"$out/musl" | diff -u "$dir/time_calls.expected" -
