# Disk files as the host reads them back after the guest powered off (tests/qemu/
# disk_coherence.c, whose expected text is Linux 6.1's):
#  - O_DIRECT beside the page cache: a direct read sees a buffered write, a buffered read sees
#    a direct write, and buffered 'A' then direct 'B', closed and synced, leaves 'B' on the
#    disk (read with debugfs); O_DIRECT opens of /tmp, /dev/shm and a memfd are EINVAL;
#  - symbolic links of 100 bytes made over a removed file's freed blocks: each link's block
#    holds zeros after the target (read from the image), and e2fsck -fn finds the volume clean;
#  - a file's status: st_blocks of data not yet written back, one time stamp for a write's
#    st_mtime and st_ctime, a read that changes st_atime only (relatime), statfs freeing a
#    removed file's blocks at once, and getdents of a removed directory empty.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "78-disk-coherence: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

gcc -O1 -static -Wall -Wno-format-truncation -o "$dir/disk_coherence" tests/qemu/disk_coherence.c
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf '/opt/disk_coherence /root/t >/root/out.txt 2>&1\necho "rc=$?" >>/root/out.txt\nsync\nexit 0\n' \
  >"$dir/profile"
{
  echo "write $dir/disk_coherence /opt/disk_coherence"
  echo "sif /opt/disk_coherence mode 0100755"
  echo "mkdir /root/t"
  echo "rm /root/.profile"
  echo "write $dir/profile /root/.profile"
} >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 300 --disk "$dir/disk.img" --log "$dir/run.log" \
  --expect "Shutting down..." --reject "panicked at" "$BUILD/talvex-info.elf" || {
  strip "$dir/run.log" | tail -30 >&2; fail "the guest run failed"; }

/usr/sbin/debugfs -R "dump /root/out.txt $dir/out.txt" "$dir/disk.img" >/dev/null 2>&1
diff -u - "$dir/out.txt" <<'TXT' || fail "the program's facts differ from Linux 6.1's (- Linux, + guest)"
odirect-1 buffered-A direct-read=A
odirect-2 cached=A
odirect-2 direct-write=65536
odirect-2 buffered-read=B
odirect-3 direct-write=65536
odirect-3 after-close-sync=B
odirect-4 /tmp/odirect-t: Invalid argument
odirect-4 /dev/shm/odirect-s: Invalid argument
odirect-4 memfd: Invalid argument
symlinks read-back=20/20
write: st_blocks=24 ctime-equals-mtime=yes
fsync: st_blocks=24
read 1: ctime=same mtime=same atime=moved
read 2: ctime=same mtime=same atime=same
rm 32 MiB: freed at once=yes
getdents on a removed directory: -1 bytes, 0 entries, No such file or directory
rc=0
TXT

# The direct write is on the disk, not the older cached data.
/usr/sbin/debugfs -R "dump /root/t/od/c $dir/c" "$dir/disk.img" >/dev/null 2>&1
python3 - "$dir/c" <<'PY' || fail "the disk does not hold the direct write"
import sys
d = open(sys.argv[1], "rb").read()
sys.exit(0 if d == b"B" * 65536 else 1)
PY

# Each link's block: the target, then zeros to the block's end.
bs=$(/usr/sbin/dumpe2fs -h "$dir/disk.img" 2>/dev/null | sed -n 's/^Block size: *//p')
for i in $(seq -w 0 19); do
  blk=$(/usr/sbin/debugfs -R "bmap /root/t/sl/l$i 0" "$dir/disk.img" 2>/dev/null)
  [ -n "$blk" ] && [ "$blk" != 0 ] || fail "link l$i has no block"
  python3 - "$dir/disk.img" "$blk" "$bs" "$i" <<'PY' || fail "link l$i's block holds more than its target"
import sys
img, blk, bs, i = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(img, "rb") as f:
    f.seek(blk * bs)
    b = f.read(bs)
t = ("/target-%s-" % i).encode()
t += b"t" * (100 - len(t))
sys.exit(0 if b[:100] == t and b[100:] == bytes(bs - 100) else 1)
PY
done
/usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.log" 2>&1 || {
  cat "$dir/fsck.log" >&2; fail "e2fsck -fn finds the volume unclean"; }
echo "78-disk-coherence: O_DIRECT coherent, link blocks zeroed past their targets, status as Linux's"
