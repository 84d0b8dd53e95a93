# A task sleeping on the interrupt-waker table is woken when bytes arrive on the serial
# input (IRQ 4). The image registers a waker for the console's line and sleeps; this feeds
# the serial input (QEMU's stdin) until the machine powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
feed() {
  sleep 2
  for _ in $(seq 1 40); do printf 'k' || return 0; sleep 1; done
}
feed | timeout -k 5 60 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -m 2G \
  -display none -monitor none -no-reboot -kernel "$BUILD/talvex-irq-waker.elf" \
  -serial stdio >"$log" 2>&1 || true
tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
cat "$log"
grep -qx "waiting for an interrupt waker on IRQ 4" "$log"
grep -Eqx "woken by IRQ 4 after [0-9]+ polls, first byte 'k'" "$log"
! grep -q "panicked at" "$log"
