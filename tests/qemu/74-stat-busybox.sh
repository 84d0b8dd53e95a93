# The status, path and directory calls from the shell: the descriptor checks of
# /opt/stat/stat_calls (glibc and musl, on /tmp and on the ext4 root) print what Linux
# prints (the "== fds" part of stat_calls.expected); busybox's tools over them
# (stat_busybox.sh on tmpfs and ext4), stat -f, df, ps, find; the create and stat
# benchmarks; after the run e2fsck finds the volume clean and debugfs shows what the shell
# made. Needs the first process with a shell on the console and the descriptor calls:
# skipped until TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "74-stat-busybox: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
cmds='echo BEGIN-gcc; /opt/stat/stat_calls-gcc fds /tmp/g; echo END-gcc
echo BEGIN-musl; /opt/stat/stat_calls-musl fds /tmp/m; echo END-musl
echo BEGIN-ext4; /opt/stat/stat_calls-gcc fds /fds-ext4; echo END-ext4
echo BEGIN-guest; /opt/stat/stat_calls-gcc guest | grep pipe; echo END-guest
echo BEGIN-bbtmp; sh /opt/stat/stat_busybox.sh /tmp/bb; echo END-bbtmp
echo BEGIN-bbext4; sh /opt/stat/stat_busybox.sh /bb; echo END-bbext4
echo BEGIN-tools; stat -f -c "%t %l" /; df / | tail -n 1 | awk "{print (\$2 > 0) ? \"df-ok\" : \"df-bad\"}"
ps | grep -c "[s]h$" | awk "{print (\$1 > 0) ? \"ps-ok\" : \"ps-bad\"}"
find / -xdev -type f | wc -l | awk "{print (\$1 > 50) ? \"find-ok\" : \"find-bad\"}"
ls -la / | grep -c " opt$"; mkdir -p /made/x && : > /made/x/y && ln -s y /made/x/z && sync
echo END-tools
/opt/stat/stat_calls-gcc bench /tmp/bench; /opt/stat/stat_calls-gcc bench /bench
echo STAT-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 300 --until "STAT-DONE-42" --input "$cmds" \
  --disk "$dir/disk.img" --log "$dir/run.log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$dir/run.log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
fds=$(awk '$0=="== fds"{p=1; next} p{print}' api/kapi/test/programs/stat_calls.expected)
for s in gcc musl ext4; do
  diff -u <(echo "$fds") <(section "$s") || {
    echo "74-stat-busybox: $s descriptor checks differ from Linux" >&2; exit 1; }
done
diff -u - <(section guest) <<'TXT' || { echo "74-stat-busybox: guest facts differ" >&2; exit 1; }
fchmod pipe: -1 EBADF
fstatfs pipe: -1 EPIPE
TXT
for s in bbtmp bbext4; do
  diff -u api/kapi/test/programs/stat_busybox.expected <(section "$s") || {
    echo "74-stat-busybox: busybox on $s differs" >&2; exit 1; }
done
diff -u - <(section tools) <<'TXT' || { echo "74-stat-busybox: tools differ" >&2; exit 1; }
ef53 255
df-ok
ps-ok
find-ok
1
TXT
grep "^BENCH" <<<"$text" || true
! grep -q "panicked at" <<<"$text"
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "74-stat-busybox: e2fsck after the run" >&2; exit 1
fi
/usr/sbin/debugfs -R "ls -l /made/x" "$dir/disk.img" 2>/dev/null >"$dir/ls.txt"
grep -q " y *$" "$dir/ls.txt" && grep -q " z *$" "$dir/ls.txt" || {
  cat "$dir/ls.txt" >&2; echo "74-stat-busybox: debugfs does not show /made/x" >&2; exit 1; }
