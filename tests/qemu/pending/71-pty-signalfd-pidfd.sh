# Pseudo-terminals, signalfd and pidfd as programs see them: tests/qemu/pending/ptyfd.c,
# built with gcc -static and musl-gcc -static, prints the same lines on talvex as on the
# host (lines starting "raw:" carry values that differ and are compared only where talvex
# has a fixed answer: the first pair is /dev/pts/0). Needs the first process running
# /root/.profile from the root disk and /bin/busybox there; until then it reports itself
# skipped.
set -euo pipefail
if ! debugfs -R "stat /bin/busybox" "$BUILD/root.img" 2>/dev/null | grep -q "Type: regular"; then
  echo "71-pty-signalfd-pidfd: skipped (no /bin/busybox on the root disk yet)"
  exit 0
fi
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
src=tests/qemu/pending/ptyfd.c
gcc -static -O1 -o "$dir/ptyfd-gcc" "$src"
musl-gcc -static -O1 -o "$dir/ptyfd-musl" "$src"
keep() { tr -d '\r' | grep -E '^(pty|signalfd|pidfd|ptyfd):' || true; }
"$dir/ptyfd-gcc" | keep > "$dir/want"
"$dir/ptyfd-musl" | keep | diff -u "$dir/want" - >&2 || {
  echo "71-pty-signalfd-pidfd: glibc and musl builds differ on the host" >&2; exit 1; }

cp "$BUILD/root.img" "$dir/root.img"
printf 'echo "== gcc"\n/opt/ptyfd/ptyfd-gcc\necho "== musl"\n/opt/ptyfd/ptyfd-musl\necho "== end"\nexit 0\n' \
  > "$dir/profile"
debugfs -w -R "mkdir /opt/ptyfd" "$dir/root.img" >/dev/null 2>&1
for f in ptyfd-gcc ptyfd-musl; do
  debugfs -w -R "write $dir/$f /opt/ptyfd/$f" "$dir/root.img" >/dev/null 2>&1
  debugfs -w -R "sif /opt/ptyfd/$f mode 0100755" "$dir/root.img" >/dev/null 2>&1
done
debugfs -w -R "write $dir/profile /root/.profile" "$dir/root.img" >/dev/null 2>&1
tools/qemu-run --timeout 300 --log "$dir/run.log" --disk "$dir/root.img" "$BUILD/talvex-info.elf" \
  --expect "== end" \
  --expect "raw: ptsname /dev/pts/0" \
  --expect "Init process exited with code: 0" \
  --reject "panicked at"
text=$(sed 's/\x1b\[[0-9;]*m//g' "$dir/run.log" | tr -d '\r')
for part in gcc musl; do
  sed -n "/^== $part\$/,/^== /p" <<<"$text" | keep > "$dir/got-$part"
  diff -u "$dir/want" "$dir/got-$part" >&2 || {
    echo "71-pty-signalfd-pidfd: the $part build prints otherwise on talvex" >&2; exit 1; }
done
e2fsck -fn "$dir/root.img" >/dev/null
