# A self-test that never finishes is stopped by the runner's watchdog at its time limit:
# reported as failed by name, then the failure status line; main then goes through its
# shut-down steps (the coverage lines, at log level info) and the machine powers off.
set -euo pipefail
tools/qemu-run --quiet --timeout 200 "$BUILD/talvex-selftest.elf" \
  --expect "  >>> Test unittest::deliberate_hang::never_finishes did not finish within 60 s" \
  --expect "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --expect "No coverage data to write." \
  --expect "Unit tests completed, shutting down..." \
  --reject "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "Shut-down did not finish" \
  --reject "panicked at" -- -append "selftest=planted-hang loglevel=info tests=unittest"
