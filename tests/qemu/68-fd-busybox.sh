# The descriptor calls through busybox on the console shell: /opt/fd/fd_busybox.sh
# (redirections, here-documents, pipelines, command substitution, cat, cp, dd) prints in
# /tmp what the host's busybox prints (/opt/fd/fd_busybox.expected). Needs the first process
# with a shell on the console and the status and path calls as well: skipped until
# TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "68-fd-busybox: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
log=$(mktemp); trap 'rm -f "$log"' EXIT
cmds='echo BEGIN-busybox; sh /opt/fd/fd_busybox.sh /tmp; echo END-busybox
echo FD-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 120 --until "FD-DONE-42" --input "$cmds" \
  --log "$log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
diff -u api/kapi/test/programs/fd_busybox.expected <(section busybox) || {
  echo "68-fd-busybox: busybox differs from the host's" >&2; exit 1; }
! grep -q "panicked at" <<<"$text"
