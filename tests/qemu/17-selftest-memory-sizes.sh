# Every self-test passes on small and large machines: 72 MiB (the self-test image needs 66),
# and 3 and 8 GiB, where q35 puts RAM above 4 GiB (2 GiB, the default, is 10-selftest).
# Pages and heap growth come from every RAM region.
set -euo pipefail
for mem in 72M 3G 8G; do
  echo "--- -m $mem"
  tools/qemu-run --quiet --timeout 300 "$BUILD/talvex-selftest.elf" \
    --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
    --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
    --reject "panicked at" -- -m $mem
done
