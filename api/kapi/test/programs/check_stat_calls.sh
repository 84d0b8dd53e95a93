#!/bin/sh
# Builds stat_calls.c static with gcc and musl-gcc and checks that Linux prints the expected
# text for the path and the descriptor checks, the reference for the same programs on this
# kernel.
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
gcc -O1 -static -o "$out/gcc" "$dir/stat_calls.c"
musl-gcc -O1 -static -o "$out/musl" "$dir/stat_calls.c"
for cc in gcc musl; do
  # Standard output is a pipe, as the console is on the guest (epoll refuses regular files).
  { echo "== paths"; "$out/$cc" paths "$out/p-$cc"; echo "== fds"; "$out/$cc" fds "$out/f-$cc"; } \
    | cat | diff -u "$dir/stat_calls.expected" -
done
