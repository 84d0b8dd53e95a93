# The heap grows on demand: at debug level the self-test that allocates a block larger
# than the heap's first region logs the growth, and every self-test still passes.
set -euo pipefail
tools/qemu-run --quiet --timeout 300 "$BUILD/talvex-selftest.elf" \
  --expect "expand heap memory: [0xffff8000" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" -- -append loglevel=debug
