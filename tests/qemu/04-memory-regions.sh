# At log level info the start-up lines appear, with the physical memory regions built
# from QEMU's Multiboot map for 2 GiB: RAM [0, 0x9fc00) lies inside the reserved first MiB
# and [0x100000, about 0x7ffdf000) loses the DMA range and the kernel image.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "multiboot memory regions: 2" \
  --expect "Logging is enabled." \
  --expect "Found physcial memory regions:" \
  --expect "  [PA:0x0, PA:0x100000) reserved (READ | WRITE | RESERVED)" \
  --expect "  [PA:0x100000, PA:0x300000) dma (READ | WRITE | UNCACHED | RESERVED)" \
  --expect "  [PA:0x300000, PA:0x1500000) free memory (READ | WRITE | FREE)" \
  --expect "  [PA:0xfee00000, PA:0xfee01000) mmio (READ | WRITE | DEVICE | RESERVED)" \
  --expect "Primary CPU 0 init OK." \
  --expect "Shutting down..." \
  --reject "panicked at" -- -append "scenario=boot loglevel=info"
grep -q "log_level = info" "$log"
# The free memory above the kernel (which starts at 0x1500000 and may pass 32 MiB) ends where
# QEMU's available RAM ends (a few pages lower with the root disk attached: the firmware
# keeps some for the disk).
grep -Eq "\[PA:0x[0-9a-f]{7}, PA:0x7ffd[0-9a-f]000\) free memory \(READ \| WRITE \| FREE\)" "$log"
