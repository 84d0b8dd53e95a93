# A panic prints "panicked at {file}:{line}:{column}:" and the message, then powers off.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "deliberate panic for the panic-path test" -- -append scenario=panic
grep -Eq "^panicked at entry/test/panic_main.cc:6:[0-9]+:$" "$log"
