# Every line on the serial console ends in CR LF.
set -euo pipefail
raw=$(mktemp); trap 'rm -f "$raw"' EXIT
timeout -k 5 60 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -m 2G -display none \
  -monitor none -no-reboot -kernel "$BUILD/talvex.elf" -serial stdio </dev/null >"$raw" 2>&1
lf=$(tr -cd '\n' <"$raw" | wc -c)
crlf=$(grep -c $'\r$' "$raw" || true)
[ "$lf" -gt 10 ] && [ "$lf" -eq "$crlf" ]
