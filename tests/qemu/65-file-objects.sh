# Pipes, epoll and eventfd from user programs: the static programs of /opt/files (gcc and
# musl builds) print what Linux prints (/opt/files/file_objects.expected), and a pipeline
# through busybox moves a million bytes. Needs the first process with a shell on the
# console and the pipe, epoll and eventfd system calls: skipped until
# TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "65-file-objects: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
log=$(mktemp); trap 'rm -f "$log"' EXIT
cmds='echo BEGIN-gcc; /opt/files/file_objects-gcc; echo END-gcc
echo BEGIN-musl; /opt/files/file_objects-musl; echo END-musl
echo BEGIN-pipe; yes | head -c 1000000 | wc -c; echo END-pipe
echo FILES-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 120 --until "FILES-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --log "$log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
for cc in gcc musl; do
  diff -u api/kapi/test/programs/file_objects.expected <(section "$cc") || {
    echo "65-file-objects: $cc program differs from Linux" >&2; exit 1; }
done
[ "$(section pipe | tr -d ' ')" = 1000000 ] || {
  echo "65-file-objects: yes | head -c 1000000 | wc -c gave '$(section pipe)'" >&2; exit 1; }
! grep -q "panicked at" <<<"$text"
