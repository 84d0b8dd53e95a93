# df and statfs on the root image give Linux's figures: the size is the block count less
# the volume's own structures (mke2fs's overhead count: superblock and descriptor copies,
# bitmaps, inode table, journal), the free blocks are the superblock's, and the available
# ones are those less the reserved blocks and Linux's reserve of 2 % of the volume (at most
# 4096 blocks). Debian's Linux 6.1 gave exactly these on the root image (four block groups)
# with this profile ("/dev/vda 56532 5280 46668 10% /", "blocks 14133 free 12813 available
# 11667"); the figures are taken from the image here, so that files added to rootfs/ change
# nothing.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf '%s\n' 'echo DF-BEGIN' 'df /' \
  'stat -f -c "blocks %b free %f available %a size %S files %c free-files %d" /' \
  'echo DF-END' 'exit' >"$dir/profile"
debugfs -w -R "write $dir/profile /root/.profile" "$dir/disk.img" >/dev/null 2>&1
sb() { /usr/sbin/dumpe2fs -h "$dir/disk.img" 2>/dev/null | sed -n "s/^$1: *//p"; }
count=$(sb "Block count") overhead=$(sb "Overhead clusters") free=$(sb "Free blocks")
reserved=$(sb "Reserved block count") inodes=$(sb "Inode count") free_inodes=$(sb "Free inodes")
reserve=$((count / 50 < 4096 ? count / 50 : 4096))
blocks=$((count - overhead)) avail=$((free - reserved - reserve))
tools/qemu-run --quiet --disk "$dir/disk.img" --log "$dir/log" --expect DF-END \
  --reject "panicked at" "$BUILD/talvex.elf"
sed -n '/^DF-BEGIN$/,/^DF-END$/p' "$dir/log" | sed '1d;$d' >"$dir/got"
want="blocks $blocks free $free available $avail size 4096 files $inodes free-files $free_inodes"
grep -qxF "$want" "$dir/got" || { echo "73-df-figures: want '$want'" >&2; cat "$dir/got" >&2; exit 1; }
# df's columns in KiB: size, used, available.
read -r _ size used available _ < <(grep '^/dev/vda ' "$dir/got")
[ "$size $used $available" = "$((blocks * 4)) $(((blocks - free) * 4)) $((avail * 4))" ] || {
  echo "73-df-figures: df gives $size $used $available" >&2; cat "$dir/got" >&2; exit 1; }
