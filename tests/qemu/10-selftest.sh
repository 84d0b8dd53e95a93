# The self-test image runs every self-test and reports that all passed. It runs at log level
# info on a root disk that holds a profile of an earlier boot: the stale profile is removed
# before the tests, the image (built without coverage counters) has no profile to write,
# and the volume is left clean.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
log=$dir/log
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
echo "an earlier boot's profile" >"$dir/stale"
/usr/sbin/debugfs -w -R "mkdir /.llvm-cov" "$dir/disk.img" >/dev/null 2>&1
/usr/sbin/debugfs -w -R "write $dir/stale /.llvm-cov/default.profraw" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --timeout 300 --log "$log" --disk "$dir/disk.img" "$BUILD/talvex-selftest.elf" \
  --expect "Starting unit tests [unittest]..." \
  --expect "pipe bench: throughput" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --expect "Unit tests completed, shutting down..." \
  --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "Failed to remove stale coverage data" \
  --reject "panicked at" -- -append loglevel=info
text=$(sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$log")
# The ext4 C runtime's free of a null pointer logs its warning inside that self-test.
grep -A2 -x "    test_free_null_and_printf" <<<"$text" | grep -qx "free a null pointer !" || {
  echo "10-selftest: no warning from the null free" >&2; exit 1; }
# main's lines, in this order.
awk 'BEGIN { n = split("Cleaning up stale coverage data if exists...|Starting unit tests [unittest]...|=== UNITTEST_STATUS: ALL_TESTS_PASSED ===|Writing LLVM coverage data to /.llvm-cov/default.profraw ...|No coverage data to write.|Unit tests completed, shutting down...", want, "|"); i = 1 }
     i <= n && $0 == want[i] { i++ }
     END { if (i <= n) { print "10-selftest: missing or out of order: " want[i] > "/dev/stderr"; exit 1 } }' <<<"$text"
/usr/sbin/debugfs -R "stat /.llvm-cov/default.profraw" "$dir/disk.img" 2>&1 |
  grep -q "File not found by ext2_lookup" || {
  echo "10-selftest: the stale profile is still on the disk" >&2; exit 1; }
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "10-selftest: e2fsck" >&2; exit 1
fi
