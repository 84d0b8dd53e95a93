# The root disk (tools/mkrootfs: 64 MiB of ext4, then 32 MiB whose sector 131072 + k holds k
# in every 8-byte word), attached as virtio-blk at 00:04.0, transitional (1af4:1001) and
# modern only (disable-legacy=on, 1af4:1042): the start-up scan finds it, its BARs lie in the
# platform's device memory, and the self-test reads the tail across and rewrites sectors
# 132072-132079, the only bytes of the tail that change.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/orig.img"
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

cp "$dir/orig.img" "$dir/disk.img"
tools/qemu-run --quiet --timeout 120 --log "$dir/info.log" --disk "$dir/disk.img" \
  "$BUILD/talvex-scenarios.elf" \
  --expect "PCI virtio device at DeviceFunction { bus: 0, device: 4, function: 0 }: IRQ = 10" \
  --expect "found a block device of size 98304KB" \
  --expect "registered a new Block device at 00:04.0: \"virtio-blk\"" \
  --expect "Shutting down..." \
  --reject "panicked at" -- -append "scenario=boot loglevel=info"

# At debug level every BAR is logged; each memory BAR must lie inside an mmio region listed.
cp "$dir/orig.img" "$dir/disk.img"
tools/qemu-run --quiet --timeout 300 --log "$dir/debug.log" --disk "$dir/disk.img" \
  "$BUILD/talvex-selftest.elf" \
  --expect "PCI 00:04.0: 1af4:1001" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" -- -append "loglevel=debug tests=kdriver::blk"
strip "$dir/debug.log" | python3 -c '
import re, sys
log = sys.stdin.read()
mmio = [(int(a, 16), int(b, 16)) for a, b in
        re.findall(r"\[PA:(0x[0-9a-f]+), PA:(0x[0-9a-f]+)\) mmio", log)]
bars = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"BAR \d+: MEM \[(0x[0-9a-f]+), (0x[0-9a-f]+)\)", log)]
assert mmio and bars, "no mmio regions or no BAR lines"
for a, b in bars:
    assert any(s <= a and b <= e for s, e in mmio), "BAR [%#x, %#x) outside the mmio table" % (a, b)
'

for opts in "" "disable-legacy=on"; do
  cp "$dir/orig.img" "$dir/disk.img"
  tools/qemu-run --quiet --timeout 300 --log "$dir/st.log" --disk "$dir/disk.img" \
    --disk-opts "$opts" "$BUILD/talvex-selftest.elf" \
    --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
    --reject "panicked at" -- -append tests=kdriver::blk
  result=$(strip "$dir/st.log" | grep -A1 "test_virtio_blk_disk" | tail -1)
  case "$result" in *"=> OK"*) ;; *) echo "disk self-test ($opts): $result" >&2; exit 1 ;; esac
  strip "$dir/st.log" | grep "virtio-blk bench" || true
  tail=$((64 << 20))
  changed=$({ cmp -l <(tail -c +$((tail + 1)) "$dir/orig.img") \
                     <(tail -c +$((tail + 1)) "$dir/disk.img") || true; } |
            awk '{print 131072 + int(($1 - 1) / 512)}' | sort -nu | tr '\n' ' ')
  [ "$changed" = "132072 132073 132074 132075 132076 132077 132078 132079 " ] ||
    { echo "sectors changed ($opts): $changed" >&2; exit 1; }
done
