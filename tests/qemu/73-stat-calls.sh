# File status, path and directory calls, poll, select and epoll from a static program:
# stat_calls (glibc and musl builds) runs as /bin/sh of a copy of the root disk, so it needs
# no descriptor calls. Its path checks on /tmp (tmpfs) and on the ext4 root must print what
# Linux prints (the "== paths" part of stat_calls.expected), then the guest's own facts;
# the init process exits with 0 and e2fsck finds the volume clean. The descriptor checks
# run from the shell in the statcalls suite.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }
prog=api/kapi/test/programs/stat_calls.c
want=api/kapi/test/programs/stat_calls.expected
awk '$0=="== fds"{exit} $0!="== paths"{print}' "$want" >"$dir/paths.expected"
section() { awk -v b="== $2" '/^== /{p=($0==b); next} p{print}' "$1"; }

for cc in gcc musl-gcc; do
  "$cc" -O1 -static -o "$dir/sh" "$prog"
  cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
  printf 'cd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\n' "$dir/sh" >"$dir/cmds"
  /usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
  if ! tools/qemu-run --quiet --timeout 180 --log "$dir/run.log" --disk "$dir/disk.img" \
      "$BUILD/talvex-info.elf" \
      --expect "== done" \
      --expect "Init process exited with code: 0" \
      --reject "panicked at"; then
    strip "$dir/run.log" | tail -40 >&2
    echo "73-stat-calls: $cc run failed" >&2; exit 1
  fi
  strip "$dir/run.log" >"$dir/out.txt"
  for fs in tmpfs ext4; do
    diff -u "$dir/paths.expected" <(section "$dir/out.txt" "paths $fs") || {
      echo "73-stat-calls: $cc path checks on $fs differ from Linux" >&2; exit 1; }
  done
  # The pipe lines appear once pipe() exists.
  diff -u - <(section "$dir/out.txt" guest | grep -v "pipe:") <<'TXT' || {
statfs /: 0 0
/: type 0xef53 namelen 255
statfs /proc: 0 0
/proc: type 0x9fa0
statfs /tmp: 0 0
/tmp: type 0x1021994
access R_OK on 0044: 0 0
access F_OK on 0044: 0 0
renameat2 exchange: -1 EINVAL
stat /dev/null: 0 0
/dev/null: chr yes rdev 1:3 statx same yes
chroot file: -1 ENOTDIR
stat null path: -1 ENOENT
poll events 0x800: -1 EINVAL
select 1025: -1 EINVAL
select usec 1e6: -1 EINVAL
epoll_ctl exclusive: -1 EINVAL
epoll_wait timeout -2: -1 EINVAL
TXT
    echo "73-stat-calls: $cc guest facts differ" >&2; exit 1; }
  section "$dir/out.txt" bench | grep "^BENCH" || true
  if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
    cat "$dir/fsck.txt" >&2; echo "73-stat-calls: e2fsck after the $cc run" >&2; exit 1
  fi
done
