# Removed files give their space back (checked from the host with e2fsck -fn after a clean
# power-off): programs run and then removed (also from removed directories, one still running
# when removed, one killed), a file removed while open and then closed, and a file and a
# working directory removed while a process that survives the login shell holds them.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "78-disk-release: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
cat >"$dir/profile" <<'SH'
cd /root
cp /bin/busybox t1 && ./t1 true && rm t1
mkdir -p d/e && cp /bin/busybox d/e/t2 && d/e/t2 true && rm -r d
mkdir w && cp /bin/busybox w/t3 && (cd w && exec ./t3 sleep 2) &
sleep 1; rm -r w; wait
cp /bin/busybox t4
./t4 sleep 100 &
sleep 1; rm t4; kill -9 $!; wait
echo open >o1 && exec 3<o1 && rm o1 && exec 3<&-
echo held >o2 && mkdir h
(cd h && exec sh -c 'exec 4<../o2; echo >../ready; exec sleep 1000') &
i=0; while [ ! -e ready ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
rm ready o2 && rmdir h
sync
echo "release steps done"
exit 0
SH
/usr/sbin/debugfs -w -R "rm /root/.profile" "$dir/disk.img" >/dev/null 2>&1
/usr/sbin/debugfs -w -R "write $dir/profile /root/.profile" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 300 --disk "$dir/disk.img" --log "$dir/run.log" \
  --expect "release steps done" --expect "Shutting down..." --reject "panicked at" \
  "$BUILD/talvex-info.elf" || { strip "$dir/run.log" | tail -30 >&2; fail "the guest run failed"; }
/usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.log" 2>&1 || {
  cat "$dir/fsck.log" >&2; fail "e2fsck -fn finds space not given back"; }
echo "78-disk-release: every removed file and directory freed by the power-off"
