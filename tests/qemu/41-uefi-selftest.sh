# Through the UEFI loader the self-test image passes (among them the check that start-up
# runs on the image's own boot tables), after the loader skipped a missing first name.
set -euo pipefail
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
printf 'kernel_paths = ["missing.elf", "talvex.elf"]\n' > "$work/qvboot.toml"
tools/qemu-run --quiet --uefi --esp-config "$work/qvboot.toml" --timeout 300 \
  --log "$work/log" "$BUILD/talvex-selftest.elf" \
  --expect "open failed for missing.elf: NOT_FOUND" \
  --expect "kernel opened: talvex.elf" \
  --expect "test_entry_runs_on_the_image_boot_tables" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "panicked at"
