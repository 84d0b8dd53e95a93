# The production image boots, prints the early lines, the logo, the configuration block
# and the boot time, and powers off by itself within seconds.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex.elf" \
  --expect "TSC frequency: " \
  --expect "Boot at " \
  --reject "panicked at"
# Exactly the configuration block, in order, followed by an empty line.
grep -A8 -x "arch = x86_64" "$log" | head -8 > "$log.cfg"
diff -u - "$log.cfg" <<'CFG'
arch = x86_64
platform = x86-csv
target = x86_64-unknown-none
build_mode = release
log_level = warn
backtrace = true
smp = 1

CFG
rm -f "$log.cfg"
# The banner date is a UTC date and time.
grep -Eq "^Boot at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)? UTC$" "$log"
# Info lines of start-up are hidden at the default level.
! grep -q "Logging is enabled." "$log"
