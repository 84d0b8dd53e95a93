# The wall clock starts from the CMOS real-time clock: a machine whose clock reads
# 2024-02-29 12:00:00 (a leap day) boots "at" that time.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex.elf" \
  --reject "panicked at" -- -rtc base=2024-02-29T12:00:00
grep -Eq "^Boot at 2024-02-29 12:00:[0-9]{2}(\.[0-9]+)? UTC$" "$log"
