# The self-test image runs every self-test and reports that all passed.
set -euo pipefail
tools/qemu-run --timeout 300 "$BUILD/talvex-selftest.elf" \
  --expect "Starting unit tests [unittest]..." \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --expect "Unit tests completed, shutting down..." \
  --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "panicked at"
