# What the loader says about bad set-ups: no configuration file and no kernel under the
# default names (errors show at the default level); a configuration file with a syntax
# error (the keys before it apply and the kernel starts); a magic value the kernel refuses
# (the kernel halts silently: those runs end by their time-out, which leaves a loaded
# machine's firmware time to reach the loader).
set -euo pipefail
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# The firmware stays in its menus after a loader that returned: stop once the line shows.
tools/qemu-run --quiet --uefi --esp-config none --timeout 90 --log "$work/none" \
  --until "load_kernel failed: NOT_FOUND" "$BUILD/talvex.elf"
! grep -q "\[INFO " "$work/none"
grep -q "\[ERROR bootloader::loader\] kernel file not found in EFI root" "$work/none"
grep -q "\[ERROR bootloader\] load_kernel failed: NOT_FOUND" "$work/none"

printf 'log_level = info\nkernel_paths = ["talvex.elf"]\nphys_virt_offset\nkernel_paths = ["other.elf"]\n' \
  > "$work/bad.toml"
tools/qemu-run --quiet --uefi --esp-config "$work/bad.toml" --timeout 90 --log "$work/bad" \
  "$BUILD/talvex.elf" \
  --expect "[ERROR bootloader::config] qvboot.toml parse error: missing '='" \
  --expect "qvboot.toml: kernel_paths=[\"talvex.elf\"]" \
  --expect "Boot at "

for magic in 0x1234 0x12BADB002; do
  printf 'log_level = info\nkernel_paths = ["talvex.elf"]\nmultiboot_magic = %s\n' $magic \
    > "$work/magic.toml"
  tools/qemu-run --quiet --uefi --esp-config "$work/magic.toml" --timeout 30 --allow-timeout \
    --log "$work/magic" "$BUILD/talvex.elf" \
    --expect "exiting boot services..." \
    --reject "TSC frequency" --reject "Boot at "
done
