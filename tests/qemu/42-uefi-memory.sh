# The kernel finds about as much free memory after the UEFI loader as after a Multiboot
# boot (the firmware keeps some for itself): within 16 MiB at 2 GiB and at 1 GiB.
set -euo pipefail
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
free_mib() {
  grep -a "free memory (READ | WRITE | FREE)" "$1" |
    sed -nE 's/.*\[PA:(0x[0-9a-f]+), PA:(0x[0-9a-f]+)\) free memory.*/\1 \2/p' |
    python3 -c 'import sys; print(sum(int(b, 16) - int(a, 16) for a, b in (l.split() for l in sys.stdin)) // (1 << 20))'
}
for mem in 2G 1G; do
  tools/qemu-run --quiet --timeout 60 --log "$work/mb-$mem" "$BUILD/talvex-info.elf" -- -m $mem
  tools/qemu-run --quiet --uefi --timeout 90 --log "$work/uefi-$mem" "$BUILD/talvex-info.elf" \
    --expect "Shutting down..." -- -m $mem
  mb=$(free_mib "$work/mb-$mem")
  uefi=$(free_mib "$work/uefi-$mem")
  echo "free memory at $mem: Multiboot $mb MiB, UEFI $uefi MiB"
  [ "$mb" -gt 0 ] && [ $((mb - uefi)) -le 16 ] && [ $((uefi - mb)) -le 16 ]
done
