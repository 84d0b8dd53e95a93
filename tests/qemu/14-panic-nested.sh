# A panic inside the panic report starts the report again, but only up to a fixed depth:
# a report that always panics ends in power-off instead of recursing without end.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "panicked while processing panic: powering off" -- -append scenario=panic-nested
[ "$(grep -o 'panicked at entry/test/panic_nested_main.cc' "$log" | wc -l)" -eq 3 ]
