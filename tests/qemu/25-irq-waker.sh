# A task sleeping on the interrupt-waker table is woken when bytes arrive on the serial
# input (IRQ 4). The image registers a waker for the console's line and sleeps; this feeds
# the serial input (QEMU's stdin) until the machine powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --allow-timeout --input k --log "$log" "$BUILD/talvex-scenarios.elf" \
  -- -append scenario=irq-waker
# Lines are judged without colour codes: a warning above ends with one on the next line.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
grep -qx "waiting for an interrupt waker on IRQ 4" "$log"
grep -Eqx "woken by IRQ 4 after [0-9]+ polls, first byte 'k'" "$log"
! grep -q "panicked at" "$log"
