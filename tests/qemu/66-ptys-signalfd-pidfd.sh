# Pseudo-terminals, signalfd and pidfd from user programs: tests/qemu/ptyfd.c, built with
# gcc -static and musl-gcc -static and put on a copy of the root disk, prints on talvex what
# it prints on the host (lines starting "raw:" carry values that differ and are left out;
# talvex's first pair must be /dev/pts/0). Needs the first process with a shell on the
# console and the pty, signalfd, pidfd and poll system calls: skipped until
# TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "66-ptys-signalfd-pidfd: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
gcc -static -O1 -o "$dir/ptyfd-gcc" tests/qemu/ptyfd.c
musl-gcc -static -O1 -o "$dir/ptyfd-musl" tests/qemu/ptyfd.c
keep() { tr -d '\r' | grep -E '^(pty|signalfd|pidfd|ptyfd):' || true; }
"$dir/ptyfd-gcc" | keep > "$dir/want"
"$dir/ptyfd-musl" | keep | diff -u "$dir/want" - >&2 || {
  echo "66-ptys-signalfd-pidfd: glibc and musl builds differ on the host" >&2; exit 1; }

cp "$BUILD/root.img" "$dir/root.img"
debugfs -w -R "mkdir /opt/ptyfd" "$dir/root.img" >/dev/null 2>&1
for f in ptyfd-gcc ptyfd-musl; do
  debugfs -w -R "write $dir/$f /opt/ptyfd/$f" "$dir/root.img" >/dev/null 2>&1
  debugfs -w -R "sif /opt/ptyfd/$f mode 0100755" "$dir/root.img" >/dev/null 2>&1
done
cmds='echo BEGIN-gcc; /opt/ptyfd/ptyfd-gcc; echo END-gcc
echo BEGIN-musl; /opt/ptyfd/ptyfd-musl; echo END-musl
echo PTYFD-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 120 --until "PTYFD-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --disk "$dir/root.img" --log "$dir/run.log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$dir/run.log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
for cc in gcc musl; do
  diff -u "$dir/want" <(section "$cc" | keep) || {
    echo "66-ptys-signalfd-pidfd: $cc program differs from the host" >&2; exit 1; }
  section "$cc" | grep -qx "raw: ptsname /dev/pts/0" || {
    echo "66-ptys-signalfd-pidfd: $cc program's first pair is not /dev/pts/0" >&2; exit 1; }
done
! grep -q "panicked at" <<<"$text"
