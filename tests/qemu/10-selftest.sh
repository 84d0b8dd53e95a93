# The self-test image runs every self-test and reports that all passed.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --timeout 300 --log "$log" "$BUILD/talvex-selftest.elf" \
  --expect "Starting unit tests [unittest]..." \
  --expect "pipe bench: throughput" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --expect "Unit tests completed, shutting down..." \
  --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "panicked at"
# The ext4 C runtime's free of a null pointer logs its warning inside that self-test.
text=$(sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$log")
grep -A2 -x "    test_free_null_and_printf" <<<"$text" | grep -qx "free a null pointer !" || {
  echo "10-selftest: no warning from the null free" >&2; exit 1; }
