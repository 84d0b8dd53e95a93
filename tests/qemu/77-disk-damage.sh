# Damage a power cut can leave on the root disk, met without losing acknowledged data,
# checked from outside with debugfs and e2fsck:
#  a. block and inode bitmaps whose checksums fail (group 0, as a cut between a bitmap and
#     its descriptor leaves them) and a group descriptor whose checksum fails (group 1, the
#     way `debugfs set_bg` leaves it): the volume mounts and stays writable, each damaged
#     group is reported once, a small file, a 50 MiB file and a file in a new directory are
#     written and synced, and every byte of them is on the disk after the power-off;
#  b. one directory past 10,000 names through its hash-tree index, every 7th name removed,
#     a sync every 100 names, killed at random moments (DAMAGE_KILLS, default 10): e2fsck -fn
#     finds nothing but leaks, counts, an index it may rebuild and the bitmaps of a) (a cut
#     between a bitmap and its descriptor, written in one flush step) (never a name twice,
#     never an entry naming a freed inode), and every file present at the last sync is there;
#  d. the root image as made (four block groups): group 0's block and inode bitmaps with
#     failing checksums, as one power cut left them; files, a directory and a trusted
#     application's stored object are still written, from the other groups;
#  c. a disk whose reads of given sectors fail (QEMU's blkdebug): a file read over the bad
#     sector is EIO, its pages before and after it still read (a read-ahead window over
#     the sector does not fail them), a program whose entry page cannot be read dies of
#     SIGBUS, and the machine goes on and shuts down without a panic.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "77-disk-damage: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
# Checksums are not checked by debugfs here: the images are damaged on purpose.
dfs() { /usr/sbin/debugfs -n "$@"; }

# profile DISK TEXT: the login shell of the next boot runs TEXT.
profile() {
  printf '%s\n' "$2" >"$dir/profile"
  dfs -w -R "rm /root/.profile" "$1" >/dev/null 2>&1 || true
  dfs -w -R "write $dir/profile /root/.profile" "$1" >/dev/null 2>&1
}
# boot DISK NAME [qemu-run options]
boot() {
  local disk=$1 name=$2; shift 2
  tools/qemu-run --quiet --timeout 600 --disk "$disk" --log "$dir/$name.log" \
    --reject "panicked at" "$@" "$BUILD/talvex-info.elf" || {
    strip "$dir/$name.log" | tail -20 >&2; fail "boot $name failed"; }
}
# fsck DISK NAME [EXTRA-ALLOWED-REGEX...]: e2fsck -fn's messages, each a leak, a count, a
# rebuildable index or one of the extra patterns; a name counted twice (a reference count
# that should be higher) or an entry naming an unused inode is never allowed.
fsck() {
  local disk=$1 name=$2; shift 2
  /usr/sbin/e2fsck -fn "$disk" >"$dir/$name.fsck" 2>&1 || true
  python3 - "$dir/$name.fsck" "$@" <<'PY' || { cat "$dir/$name.fsck" >&2; fail "e2fsck after $name"; }
import re, sys
allowed = [
    r"^Pass \d", r"^e2fsck ", r"^Checking ", r"^\S+: \d+/\d+ files .*blocks$", r"^\s*$",
    r"^\S+: \*+ WARNING", r"^Pass 3A: Optimizing directories",
    # Leaked blocks and inodes.
    r"^Block bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Inode bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Unattached (zero-length )?inode \d+", r"^Unattached inode", r"^Connect to /lost\+found\?",
    r"^Deleted inode \d+ has zero dtime", r"^Inodes that were part of a corrupted orphan",
    # Wrong counts.
    r"^Free (blocks|inodes) count wrong", r"^Directories count wrong",
    r"^Padding at end of .* bitmap is not set", r"^Inode \d+, i_blocks is \d+, should be \d+",
    r"^Inode \d+ extent tree .* could be (shorter|narrower)",
    # An index e2fsck rebuilds.
    r"^Problem in HTREE directory inode \d+", r"^Invalid HTREE directory inode \d+",
    r"^Clear HTree index\?", r"^\S+: Optimizing directories",
    r"^(Fix|Clear|Ignore error|Relocate|Create|Salvage)\? no$", r"^Fix\? no$",
] + sys.argv[2:]
bad = []
for l in open(sys.argv[1]).read().splitlines():
    m = re.search(r"^Inode \d+ ref count is (\d+), should be (\d+)", l)
    if m:
        if int(m.group(2)) > int(m.group(1)):
            bad.append(l)  # a name more than the count: a name twice
        continue
    if not any(re.search(p, l) for p in allowed):
        bad.append(l)
for l in bad:
    print("not a leak, a count or an index:", l, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
# pattern TEXT N: the first N bytes of `yes TEXT`.
pattern() { python3 -c 'import sys; sys.stdout.write(((sys.argv[1] + "\n") * (int(sys.argv[2]) // len(sys.argv[1]) + 1))[:int(sys.argv[2])])' "$1" "$2"; }

if [ -z "${SKIP_A:-}" ]; then
# ---- a. Damaged bitmaps and descriptor ----
# The root volume grown to 512 MiB (32 groups of 16 MiB).
cp --sparse=always "$BUILD/root.img" "$dir/a.img"
truncate -s 640M "$dir/a.img"
/usr/sbin/resize2fs -f "$dir/a.img" 512M >/dev/null 2>&1 || fail "a: resize2fs failed"
profile "$dir/a.img" 'echo newfile >/root/newfile; echo "newfile_rc=$?" >/dev/console
yes talvex-big-file | head -c 52428800 >/root/big; echo "big_rc=$?" >/dev/console
mkdir /root/newdir && echo "in a new directory" >/root/newdir/f; echo "dir_rc=$?" >/dev/console
sync; echo "sync_rc=$?" >/dev/console
exit 0'
# Group 0: both bitmaps' checksums wrong, its descriptor's right; group 1: the descriptor's
# checksum left stale by the change.
dfs -w -R "set_bg 0 block_bitmap_csum 0" "$dir/a.img" >/dev/null 2>&1
dfs -w -R "set_bg 0 inode_bitmap_csum 0" "$dir/a.img" >/dev/null 2>&1
dfs -w -R "set_bg 0 checksum calc" "$dir/a.img" >/dev/null 2>&1
dfs -w -R "set_bg 1 block_bitmap_csum 0" "$dir/a.img" >/dev/null 2>&1
{ /usr/sbin/dumpe2fs "$dir/a.img" 2>/dev/null || true; } | grep -q "^Group 1: .*EXPECTED" ||
  fail "a: group 1's descriptor checksum is not damaged"
boot "$dir/a.img" a --expect "Shutting down..."
log=$(strip "$dir/a.log" | tr -d '\r' | sed 's/\^D//g')
val() { printf '%s\n' "$log" | sed -n "s/^$1=//p" | tail -1; }
for v in newfile_rc big_rc dir_rc sync_rc; do
  [ "$(val $v)" = 0 ] || fail "a: $v is '$(val $v)'"
done
for g in 0 1; do
  n=$(printf '%s\n' "$log" | grep -c "group $g: bad .* checksum; the group is no longer used" || true)
  [ "$n" = 1 ] || fail "a: group $g reported $n times"
done
echo newfile >"$dir/newfile.want"
pattern talvex-big-file 52428800 >"$dir/big.want"
echo "in a new directory" >"$dir/f.want"
for f in newfile:/root/newfile big:/root/big f:/root/newdir/f; do
  dfs -R "dump ${f#*:} $dir/${f%%:*}.got" "$dir/a.img" >/dev/null 2>&1
  cmp "$dir/${f%%:*}.want" "$dir/${f%%:*}.got" || fail "a: ${f#*:} differs on the disk"
done
fsck "$dir/a.img" a "^One or more block group descriptor checksums are invalid" \
  "^Group descriptor 1 checksum is" "^IGNORED\.$" \
  "^((Block|Inode) bitmap differences:\s+)?Group [01] (block|inode) bitmap does not match checksum\.$"
echo "a: each damaged group reported once; three files (one of 50 MiB) whole on the disk"
fi

if [ -z "${SKIP_D:-}" ]; then
# ---- d. One group's bitmaps damaged on the root image as made ----
cp --sparse=always "$BUILD/root.img" "$dir/d.img"
groups=$(/usr/sbin/dumpe2fs "$dir/d.img" 2>/dev/null | grep -c "^Group [0-9]*:" || true)
[ "$groups" -ge 4 ] || fail "d: the root image has $groups block groups"
profile "$dir/d.img" 'echo newfile >/root/newfile; echo "newfile_rc=$?" >/dev/console
yes talvex-d-file | head -c 4194304 >/root/d4m; echo "big_rc=$?" >/dev/console
mkdir /root/newdir && echo "in a new directory" >/root/newdir/f; echo "dir_rc=$?" >/dev/console
yes talvex-append | head -c 1048576 >>/data/pattern.bin; echo "append_rc=$?" >/dev/console
/opt/ta/ta_example >/dev/console
sync; echo "sync_rc=$?" >/dev/console
exit 0'
# A file of group 0 grows: its new blocks' goal is in the group whose block bitmap is bad.
dfs -R "dump /data/pattern.bin $dir/pattern.head" "$dir/d.img" >/dev/null 2>&1
[ "$(/usr/sbin/debugfs -R "bmap /data/pattern.bin 255" "$dir/d.img" 2>/dev/null)" -lt 4096 ] ||
  fail "d: /data/pattern.bin is not in group 0"
dfs -w -R "set_bg 0 block_bitmap_csum 0" "$dir/d.img" >/dev/null 2>&1
dfs -w -R "set_bg 0 inode_bitmap_csum 0" "$dir/d.img" >/dev/null 2>&1
dfs -w -R "set_bg 0 checksum calc" "$dir/d.img" >/dev/null 2>&1
head -c 32 /dev/urandom >"$dir/d.key"
# The production kernel with the firmware stand-in that hands over the sealing key.
tools/qemu-run --quiet --timeout 600 --disk "$dir/d.img" --log "$dir/d.log" \
  --sealing-key "$dir/d.key" --reject "panicked at" --expect "sync_rc=" \
  "$BUILD/talvex-dev.elf" || { strip "$dir/d.log" | tail -20 >&2; fail "boot d failed"; }
log=$(strip "$dir/d.log" | tr -d '\r' | sed 's/\^D//g')
val() { printf '%s\n' "$log" | sed -n "s/^$1=//p" | tail -1; }
for v in newfile_rc big_rc dir_rc append_rc sync_rc; do
  [ "$(val $v)" = 0 ] || fail "d: $v is '$(val $v)'"
done
printf '%s\n' "$log" | grep -q "^stored and read back 19 bytes: hello, secure world" ||
  fail "d: the TA did not store its object"
n=$(printf '%s\n' "$log" | grep -c "group 0: bad .* checksum; the group is no longer used" || true)
[ "$n" -ge 1 ] || fail "d: group 0 not reported"
echo newfile >"$dir/newfile.want"
pattern talvex-d-file 4194304 >"$dir/d4m.want"
{ cat "$dir/pattern.head"; pattern talvex-append 1048576; } >"$dir/pattern.want"
for f in newfile:/root/newfile d4m:/root/d4m pattern:/data/pattern.bin; do
  dfs -R "dump ${f#*:} $dir/${f%%:*}.got" "$dir/d.img" >/dev/null 2>&1
  cmp "$dir/${f%%:*}.want" "$dir/${f%%:*}.got" || fail "d: ${f#*:} differs on the disk"
done
fsck "$dir/d.img" d "^IGNORED\.$" \
  "^((Block|Inode) bitmap differences:\s+)?Group 0 (block|inode) bitmap does not match checksum\.$"
echo "d: with group 0's bitmaps damaged, files, a directory and a stored object are written"
fi

if [ -z "${SKIP_C:-}" ]; then
# ---- c. Read errors from the disk ----
cp --sparse=always "$BUILD/root.img" "$dir/c.img"
pattern talvex-bad-sector 102400 >"$dir/data"
cp /bin/busybox "$dir/prog"
dfs -w -R "mkdir /root/io" "$dir/c.img" >/dev/null 2>&1
dfs -w -R "write $dir/data /root/io/data" "$dir/c.img" >/dev/null 2>&1
dfs -w -R "write $dir/prog /root/io/busybox" "$dir/c.img" >/dev/null 2>&1
# The program's entry page: its file offset from the ELF header and program headers.
entry_block=$(python3 - "$dir/prog" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
entry, phoff = struct.unpack_from("<QQ", d, 24)
for i in range(struct.unpack_from("<H", d, 56)[0]):
    t, _, off, va, _, size = struct.unpack_from("<IIQQQQ", d, phoff + i * 56)
    if t == 1 and va <= entry < va + size:
        print((off + entry - va) // 4096)
PY
)
[ -n "$entry_block" ] || fail "c: no entry page in the program"
bsize=$(dfs -R stats "$dir/c.img" 2>/dev/null | sed -n 's/^Block size: *//p')
: >"$dir/c.conf"
for spec in data:20 busybox:$entry_block; do
  blk=$(dfs -R "bmap /root/io/${spec%%:*} ${spec#*:}" "$dir/c.img" 2>/dev/null)
  [ -n "$blk" ] && [ "$blk" -gt 0 ] || fail "c: no block for $spec"
  printf '[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\nonce = "off"\n\n' \
    $((blk * bsize / 512 + 1)) >>"$dir/c.conf"
done
head -c 8192 "$dir/data" | md5sum | cut -d' ' -f1 >"$dir/head.want"
tail -c +$((21 * 4096 + 1)) "$dir/data" | md5sum | cut -d' ' -f1 >"$dir/tail.want"
profile "$dir/c.img" 'cat /root/io/data >/dev/null; echo "cat_rc=$?" >/dev/console
echo "head=$(dd if=/root/io/data bs=4096 count=2 2>/dev/null | md5sum | cut -d" " -f1)" >/dev/console
echo "tail=$(dd if=/root/io/data bs=4096 skip=21 2>/dev/null | md5sum | cut -d" " -f1)" >/dev/console
ln -s /root/io/busybox /tmp/echo; /tmp/echo ran; echo "prog_rc=$?" >/dev/console
exit 0'
tools/qemu-run --quiet --timeout 600 --no-disk --log "$dir/c.log" --reject "panicked at" \
  --expect "Shutting down..." "$BUILD/talvex-info.elf" -- \
  -drive "driver=raw,file.driver=blkdebug,file.config=$dir/c.conf,file.image.filename=$dir/c.img,if=none,id=d1" \
  -device virtio-blk-pci,drive=d1,addr=0x4 || { strip "$dir/c.log" | tail -20 >&2; fail "boot c failed"; }
log=$(strip "$dir/c.log" | tr -d '\r' | sed 's/\^D//g')
val() { printf '%s\n' "$log" | sed -n "s/^$1=//p" | tail -1; }
[ "$(val cat_rc)" = 1 ] || fail "c: a read over the bad sector gave cat_rc '$(val cat_rc)'"
printf '%s\n' "$log" | grep -q "read_blocks failed: ext4 error 5" || fail "c: no read failure logged"
[ "$(val head)" = "$(cat "$dir/head.want")" ] || fail "c: the pages before the bad sector did not read"
[ "$(val tail)" = "$(cat "$dir/tail.want")" ] || fail "c: the pages past the bad sector did not read"
[ "$(val prog_rc)" = 135 ] || fail "c: the program whose entry page fails gave '$(val prog_rc)', not SIGBUS"
echo "c: a bad sector is EIO for its page only; a program's unreadable page is SIGBUS; no panic"
fi

# ---- b. A big indexed directory killed at random moments ----
[ -z "${SKIP_B:-}" ] || exit 0
kills=${DAMAGE_KILLS:-10}
base_names=11700  # about 10,030 left after every 7th went
# The directory is made on the host (debugfs; e2fsck -D indexes it, its leaves packed
# full so that the guest's names split them often); the guest goes on from there.
cp --sparse=always "$BUILD/root.img" "$dir/base.img"
python3 - "$base_names" >"$dir/base.cmds" <<'PY'
import sys
n = int(sys.argv[1])
gone = {i - 3 for i in range(7, n + 1, 7)}
print("mkdir /root/big")
for i in range(1, n + 1):
    if i not in gone:
        print("write /dev/null /root/big/f%d" % i)
PY
/usr/sbin/debugfs -w -f "$dir/base.cmds" "$dir/base.img" >/dev/null 2>&1
/usr/sbin/e2fsck -fyD "$dir/base.img" >/dev/null 2>&1 || [ $? -le 1 ] || fail "b: e2fsck -D failed"
fsck "$dir/base.img" base
dfs -R "htree /root/big" "$dir/base.img" 2>/dev/null | grep -q "^Root node dump" ||
  fail "b: the directory has no index"
workload="cd /root/big; i=$base_names
while true; do
  i=\$((i + 1)); echo \"file \$i\" >f\$i
  [ \$((i % 7)) = 0 ] && rm f\$((i - 3))
  if [ \$((i % 100)) = 0 ]; then sync; echo \"synced \$i\" >/dev/console; fi
  [ \$((i % 10)) = 0 ] && echo \"round \$i\" >/dev/console
done"
profile "$dir/base.img" "$workload"
for k in $(seq 1 "$kills"); do
  at=$(( base_names + (RANDOM % 60 + 12) * 10 ))
  cp --sparse=always "$dir/base.img" "$dir/b.img"
  boot "$dir/b.img" "b$k" --until "round $at" --power-cut
  fsck "$dir/b.img" "b$k" "^IGNORED\.$" \
    "^((Block|Inode) bitmap differences:\s+)?Group \d+ (block|inode) bitmap does not match checksum\.$"
  last=$(strip "$dir/b$k.log" | tr -d '\r' | sed -n 's/^synced \([0-9]*\).*/\1/p' | tail -1)
  last=${last:-$base_names}
  dfs -R "ls -p /root/big" "$dir/b.img" 2>/dev/null | awk -F/ 'NF > 5 {print $6}' >"$dir/names"
  python3 - "$dir/names" "$last" <<'PY' || fail "b: kill $k after round $at (last sync $last)"
import collections, sys
names = open(sys.argv[1]).read().split()
last = int(sys.argv[2])
dups = sorted(n for n, c in collections.Counter(names).items() if c > 1)
if dups:
    sys.exit("names twice: %s" % dups[:10])
have = set(names)
# Removed by the rounds up to the last sync, or (maybe) by the three after it.
gone = {i - 3 for i in range(7, last + 4, 7)}
missing = [i for i in range(1, last + 1) if i not in gone and "f%d" % i not in have]
if missing:
    sys.exit("files present at the last sync missing: %s" % missing[:10])
PY
  summary=$(grep -E "^(Block|Inode) bitmap|^Free|^Unattached|^Problem in HTREE|^Invalid HTREE" \
            "$dir/b$k.fsck" | sed 's/[: ].*//' | sort | uniq -c | tr -s ' \n' ' ' || true)
  echo "b: kill $k after round $at (last sync $last, $(wc -l <"$dir/names") names): e2fsck ${summary:-clean}"
done
