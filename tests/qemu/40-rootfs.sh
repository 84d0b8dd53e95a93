# The root file system: the info image opens ext4 on the root disk and logs it; without a disk
# start-up stops with "No block device found!". The self-test image writes /selftest on a
# copy of the root disk and powers off; e2fsck finds the volume clean and debugfs sees the
# files; a second boot of the same disk reads the first boot's files back.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

tools/qemu-run --quiet --timeout 120 --log "$dir/info.log" "$BUILD/talvex-info.elf" \
  --expect "Initialize filesystem subsystem..." \
  --expect "  use block device 0: \"virtio-blk\"" \
  --expect "  filesystem type: \"ext4\"" \
  --expect "Shutting down..." \
  --reject "panicked at"

tools/qemu-run --quiet --timeout 120 --log "$dir/nodisk.log" --no-disk "$BUILD/talvex-info.elf" \
  --expect "No block device found!"

cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
# The first boot runs every self-test on the disk, the second only the root file system's.
for boot in first second; do
  only=(); [ $boot = first ] || only=(-- -append tests=kfs::rootfs)
  if ! tools/qemu-run --quiet --timeout 400 --log "$dir/$boot.log" --disk "$dir/disk.img" \
      "$BUILD/talvex-selftest.elf" \
      --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
      --reject "panicked at" "${only[@]}"; then
    # What failed, for the record.
    strip "$dir/$boot.log" | grep -E -B2 "=> FAILED|assert|panicked|fault" | tail -40 >&2 || true
    strip "$dir/$boot.log" | tail -20 >&2
    echo "self-test image, $boot boot" >&2; exit 1
  fi
  result=$(strip "$dir/$boot.log" | grep -A3 "test_rootfs_selftest_tree" | grep -m1 "=> ")
  case "$result" in *"=> OK"*) ;; *) echo "rootfs self-test ($boot boot): $result" >&2; exit 1 ;; esac
  strip "$dir/$boot.log" | grep "rootfs bench" || true

  # The volume is clean after every boot: e2fsck has nothing to fix.
  if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1 || grep -q "Fix? no" "$dir/fsck.txt"; then
    cat "$dir/fsck.txt" >&2; echo "e2fsck after the $boot boot" >&2; exit 1
  fi
  dbg() { /usr/sbin/debugfs -R "$1" "$dir/disk.img" 2>/dev/null; }
  [ "$(dbg "cat /selftest/out.txt")" = "written by the talvex self-test" ] ||
    { echo "debugfs cat /selftest/out.txt: $(dbg "cat /selftest/out.txt")" >&2; exit 1; }
  stat=$(dbg "stat /selftest/sub")
  for want in "Type: directory" "Links: 3" "Size: 4096"; do
    grep -q "$want" <<<"$stat" || { echo "stat /selftest/sub lacks \"$want\": $stat" >&2; exit 1; }
  done
  listing=$(dbg "ls -l /selftest" | awk 'NF >= 9 {print $2, $NF}' | sort -k2 | tr '\n' ';')
  expected="40755 .;40755 ..;40755 a;120777 fast;100666 hard;100666 out.txt;100666 pattern.bin;120777 slow;40755 sub;"
  [ "$listing" = "$expected" ] || { echo "ls -l /selftest: $listing" >&2; exit 1; }
done
strip "$dir/second.log" | grep "/selftest is there from an earlier boot" >/dev/null ||
  { echo "the second boot did not find the first boot's files" >&2; exit 1; }
