# Bytes arriving on the serial input raise the console interrupt: IRQ 4 through the
# IO-APIC on vector 0x24. The image registers a handler for IRQ 4 and waits; this feeds
# the serial input (QEMU's stdin) until the machine powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
feed() {
  sleep 2
  for _ in $(seq 1 40); do printf 'k' || return 0; sleep 1; done
}
feed | timeout -k 5 60 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -m 2G \
  -display none -monitor none -no-reboot -kernel "$BUILD/talvex-serial-irq.elf" \
  -serial stdio >"$log" 2>&1 || true
tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
cat "$log"
grep -qx "waiting for console input on IRQ 4" "$log"
grep -qx "console interrupt: vector 0x24, irq 4, first byte 'k'" "$log"
! grep -q "panicked at" "$log"
