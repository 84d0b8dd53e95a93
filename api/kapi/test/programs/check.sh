#!/bin/sh
# Builds file_objects.c static with gcc and musl-gcc and checks that Linux prints the
# expected text, the reference for the same programs on this kernel.
set -eu
dir=$(dirname "$0")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
gcc -O1 -static -o "$out/gcc" "$dir/file_objects.c"
musl-gcc -O1 -static -o "$out/musl" "$dir/file_objects.c"
"$out/gcc" | diff -u "$dir/file_objects.expected" -
"$out/musl" | diff -u "$dir/file_objects.expected" -
