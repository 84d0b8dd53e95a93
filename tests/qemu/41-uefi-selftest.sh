# Through the UEFI loader the self-test image passes (among them the check that start-up
# runs on the image's own boot tables), after the loader skipped a missing first name. The
# configuration sets the loader's level to info: its progress lines show, from the first
# on, and the entry it reports is the image's ELF entry.
set -euo pipefail
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
printf 'log_level = "info"\nkernel_paths = ["missing.elf", "talvex.elf"]\n' > "$work/qvboot.toml"
tools/qemu-run --quiet --uefi --esp-config "$work/qvboot.toml" --timeout 300 \
  --log "$work/log" "$BUILD/talvex-selftest.elf" \
  --expect "[INFO  bootloader] bootloader: start" \
  --expect "qvboot.toml: kernel_paths=[\"missing.elf\", \"talvex.elf\"] kernel_base_paddr=0x200000 phys_virt_offset=0xffff800000000000 multiboot_magic=0x2badb002" \
  --expect "open failed for missing.elf: NOT_FOUND" \
  --expect "kernel opened: talvex.elf" \
  --expect "sev cbit mask = 0x0" \
  --expect "exiting boot services..." \
  --expect "test_entry_runs_on_the_image_boot_tables" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "panicked at"
entry=$(llvm-readelf-14 -h "$BUILD/talvex-selftest.elf" |
  sed -nE 's/.*Entry point address: *(0x[0-9a-fA-F]+)/\1/p' | tr A-F a-f)
grep -q "kernel entry = $entry, image = " "$work/log"
