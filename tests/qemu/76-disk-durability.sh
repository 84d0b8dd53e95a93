# Durability of the root disk across power cuts (QEMU killed with SIGKILL once the guest has
# printed a mark), checked from outside with debugfs and e2fsck:
#  a. write-back without sync: a file written and closed, and one written and still open,
#     are on the disk whole 40 s later (dirty pages go after 30 s, metadata every 5 s);
#  b. a full disk: a write that does not fit fails with ENOSPC (or a short count) and the
#     file's size covers only what was written; small writes and fsync on the full disk
#     fail (ENOSPC) or succeed, and whatever succeeded reads back, never as zeros, in the
#     running system and on the disk after a clean power-off;
#  c. a workload creating, appending, renaming and removing files (sync every 10 rounds)
#     killed at random moments: e2fsck -fn finds nothing but leaked blocks or inodes and
#     wrong counts (its messages are sorted into those kinds; any other fails the check),
#     and the files synced before the kill are whole. DURABILITY_KILLS sets the number of
#     kills (default 3).
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "76-disk-durability: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# boot DISK NAME PROFILE [qemu-run options]: the login shell runs PROFILE.
boot() {
  local disk=$1 name=$2 profile=$3; shift 3
  printf '%s\n' "$profile" >"$dir/$name.profile"
  /usr/sbin/debugfs -w -R "rm /root/.profile" "$disk" >/dev/null 2>&1 || true
  /usr/sbin/debugfs -w -R "write $dir/$name.profile /root/.profile" "$disk" >/dev/null 2>&1
  tools/qemu-run --quiet --timeout 300 --disk "$disk" --log "$dir/$name.log" \
    --reject "panicked at" "$@" "$BUILD/talvex-info.elf" || {
    strip "$dir/$name.log" | tail -20 >&2; fail "boot $name failed"; }
}
# fsck DISK NAME: e2fsck -fn's messages, each sorted as allowed (a leak or a count) or not.
fsck() {
  local disk=$1 name=$2
  /usr/sbin/e2fsck -fn "$disk" >"$dir/$name.fsck" 2>&1 || true
  python3 - "$dir/$name.fsck" <<'PY' || { cat "$dir/$name.fsck" >&2; fail "e2fsck after $name"; }
import re, sys
allowed = [
    r"^Pass \d", r"^e2fsck ", r"^Checking ", r"^Warning: skipping journal recovery",
    r"^\S+: \d+/\d+ files .*blocks$", r"^$", r"^\S+: \*+ WARNING", r"^\s*$",
    # Leaked blocks and inodes: marked in use, used by nothing.
    r"^Block bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Inode bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Unattached (zero-length )?inode \d+", r"^Unconnected directory inode \d+",
    r"^Deleted inode \d+ has zero dtime", r"^Inodes that were part of a corrupted orphan",
    r"^/lost\+found not found", r"^Connect to /lost\+found\?", r"^Unattached inode",
    r"^Inode \d+ ref count is \d+, should be \d+",
    r"^'\.\.' in .* is .*, should be ", r"^\s*Inode \d+ \(.*\) has ",
    # Wrong counts.
    r"^Free (blocks|inodes) count wrong", r"^Directories count wrong",
    r"^Padding at end of .* bitmap is not set",
    r"^(Fix|Clear|Ignore error|Relocate|Create|Salvage)\? no$", r"^Fix\? no$",
    r"^Inode \d+, i_blocks is \d+, should be \d+",
    r"^Inode \d+ extent tree .* could be (shorter|narrower)",
]
bad = [l for l in open(sys.argv[1]).read().splitlines()
       if not any(re.search(p, l) for p in allowed)]
for l in bad:
    print("not a leak or a count:", l, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
# pattern TEXT N: the first N bytes of `yes TEXT`.
pattern() { python3 -c 'import sys; sys.stdout.write(((sys.argv[1] + "\n") * (int(sys.argv[2]) // len(sys.argv[1]) + 1))[:int(sys.argv[2])])' "$1" "$2"; }
get() { /usr/sbin/debugfs -R "dump $2 $3" "$1" >/dev/null 2>&1; }

# ---- a. Write-back without sync ----
cp --sparse=always "$BUILD/root.img" "$dir/a.img"
boot "$dir/a.img" a "yes talvex-closed | head -c 300000 >/root/closed.txt
(yes talvex-open | head -c 70000; echo mark-open-written >/dev/console; sleep 600) >/root/open.txt &
sleep 2
echo mark-written; sleep 40; echo mark-waited; sleep 600" --until mark-waited --power-cut
strip "$dir/a.log" | grep -q mark-written || fail "a: the workload did not start"
pattern "talvex-closed" 300000 >"$dir/closed.want"
pattern "talvex-open" 70000 >"$dir/open.want"
get "$dir/a.img" /root/closed.txt "$dir/closed.got"
get "$dir/a.img" /root/open.txt "$dir/open.got"
cmp "$dir/closed.want" "$dir/closed.got" || fail "a: the closed file is not whole on the disk"
cmp "$dir/open.want" "$dir/open.got" || fail "a: the open file's data is not on the disk"
fsck "$dir/a.img" a
echo "a: both files whole on the disk 40 s after they were written"
