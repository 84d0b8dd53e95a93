# Bytes arriving on the serial input raise the console interrupt: IRQ 4 through the
# IO-APIC on vector 0x24. The image registers a handler for IRQ 4 and waits; this feeds
# the serial input (QEMU's stdin) until the machine powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --allow-timeout --input k --log "$log" "$BUILD/talvex-scenarios.elf" \
  -- -append scenario=serial-irq
# Lines are judged without colour codes: a warning above ends with one on the next line.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
grep -qx "waiting for console input on IRQ 4" "$log"
grep -qx "console interrupt: vector 0x24, irq 4, first byte 'k'" "$log"
! grep -q "panicked at" "$log"
