# The UEFI loader under OVMF starts the production kernel, which prints its banner and
# powers off; the loader is a PE32+ UEFI application for x86-64. With the default
# configuration the boot is quiet: the firmware boots the loader's volume first (no failed
# boot entries), the loader prints nothing at its default level, and the first line after
# the firmware's is the kernel's.
set -euo pipefail
llvm-readobj-14 --file-headers "$BUILD/bootloader.efi" > /tmp/talvex-efi-headers.$$
grep -q "Machine: IMAGE_FILE_MACHINE_AMD64" /tmp/talvex-efi-headers.$$
grep -q "Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)" /tmp/talvex-efi-headers.$$
rm -f /tmp/talvex-efi-headers.$$

log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --uefi --timeout 90 --log "$log" "$BUILD/talvex.elf" \
  --expect "TSC frequency: " \
  --expect "Boot at " \
  --reject "[INFO  bootloader" \
  --reject "failed to load Boot" \
  --reject "ranges merged" \
  --reject "panicked at"
# Without the firmware's screen codes and its "BdsDxe: loading/starting" lines, the console
# starts with the kernel's first line.
first=$(sed 's/\x1b\[[0-9;=]*[A-Za-z]//g' "$log" | grep -av '^BdsDxe: \(loading\|starting\) ' |
  grep -am1 .)
case "$first" in
  "TSC frequency: "*) ;;
  *) echo "40-uefi-boot: the first line after the firmware's is: $first" >&2; exit 1 ;;
esac
