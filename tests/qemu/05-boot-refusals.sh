# The Multiboot entry refuses, in one line on the serial console, a processor without
# 64-bit long mode and a machine too small for the image, then powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
check() {
  local want=$1; shift
  tools/qemu-run --quiet --timeout 30 --log "$log" "$BUILD/talvex.elf" --expect "$want" -- "$@"
  # That line and nothing else.
  [ "$(grep -c . "$log")" -eq 1 ] || { echo "05-boot-refusals: more than one line:" >&2; cat "$log" >&2; exit 1; }
}
check "talvex: this processor has no 64-bit long mode; halted." -cpu qemu32
check "talvex: this processor has no 64-bit long mode; halted." -cpu 486
ekernel=$(nm "$BUILD/talvex.elf" | awk '$3 == "_ekernel" { print $1 }')
need=$(( ((0x$ekernel - 0xffff800000000000 + 0x400000 + 0xfffff) >> 20) + 1 ))
check "talvex: too little memory: the machine needs at least $need MiB of RAM; halted." -m 24M
# The size named is enough.
tools/qemu-run --quiet --timeout 60 "$BUILD/talvex.elf" --expect "Boot at " \
  --reject "talvex: too little memory" -- -m ${need}M
