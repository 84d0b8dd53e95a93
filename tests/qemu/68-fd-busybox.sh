# The descriptor calls through busybox on the console shell: the login shell runs
# /opt/fd/fd_busybox.sh (redirections, here-documents, pipelines, command substitution, cat,
# cp, dd) in /root/fdbb with its output in /root/fdbb.txt and exits; after power-off the
# volume is clean and the text equals what the host's busybox prints
# (/opt/fd/fd_busybox.expected).
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf 'mkdir /root/fdbb && sh /opt/fd/fd_busybox.sh /root/fdbb >/root/fdbb.txt 2>&1\nexit 0\n' \
  >"$dir/profile"
/usr/sbin/debugfs -w -R "write $dir/profile /root/.profile" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 120 --disk "$dir/disk.img" --log "$dir/log" \
  --expect "Shutting down..." --reject "panicked at" "$BUILD/talvex-info.elf" || {
  sed 's/\x1b\[[0-9;]*m//g' "$dir/log" | tail -20 >&2; echo "68-fd-busybox: the run failed" >&2
  exit 1; }
/usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1 || {
  cat "$dir/fsck.txt" >&2; echo "68-fd-busybox: e2fsck after the run" >&2; exit 1; }
/usr/sbin/debugfs -R "dump /root/fdbb.txt $dir/got" "$dir/disk.img" >/dev/null 2>&1
diff -u api/kapi/test/programs/fd_busybox.expected "$dir/got" || {
  echo "68-fd-busybox: busybox differs from the host's" >&2; exit 1; }
