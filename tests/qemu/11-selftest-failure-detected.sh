# A failing self-test is reported with its assertion and the failure status line, so the
# test run notices it.
set -euo pipefail
tools/qemu-run --quiet --timeout 300 "$BUILD/talvex-selftest.elf" \
  --expect "assert_eq! failed at util/unittest/test/failing_selftest.cc:11: 7u (7) == 17u (11)" \
  --expect "      => FAILED" \
  --expect "  >>> This tests FAILED!" \
  --expect "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" -- -append selftest=planted-failure
