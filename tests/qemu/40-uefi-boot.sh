# The UEFI loader under OVMF starts the production kernel, which prints its banner and
# powers off; the loader is a PE32+ UEFI application for x86-64.
set -euo pipefail
llvm-readobj-14 --file-headers "$BUILD/bootloader.efi" > /tmp/talvex-efi-headers.$$
grep -q "Machine: IMAGE_FILE_MACHINE_AMD64" /tmp/talvex-efi-headers.$$
grep -q "Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)" /tmp/talvex-efi-headers.$$
rm -f /tmp/talvex-efi-headers.$$

log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --uefi --timeout 90 --log "$log" "$BUILD/talvex.elf" \
  --expect "[INFO  bootloader] bootloader: start" \
  --expect "qvboot.toml: kernel_paths=[\"talvex.elf\"] kernel_base_paddr=0x200000 phys_virt_offset=0xffff800000000000 multiboot_magic=0x2badb002" \
  --expect "sev cbit mask = 0x0" \
  --expect "exiting boot services..." \
  --expect "TSC frequency: " \
  --expect "Boot at " \
  --reject "panicked at"
# The entry the loader reports is the image's ELF entry.
entry=$(llvm-readelf-14 -h "$BUILD/talvex.elf" | sed -nE 's/.*Entry point address: *(0x[0-9a-fA-F]+)/\1/p' | tr A-F a-f)
grep -q "kernel entry = $entry, image = " "$log"
