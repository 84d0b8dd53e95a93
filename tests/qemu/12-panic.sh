# A panic prints "panicked at {file}:{line}:{column}:" and the message, then powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "deliberate panic for the panic-path test" -- -append scenario=panic
# Lines are judged without colour codes: a warning above ends with one on the next line.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
grep -Eq "^panicked at entry/test/panic_main.cc:6:[0-9]+:$" "$log"
