# A kernel stack that runs into unmapped memory: the page fault cannot push its frame,
# the double fault runs on its own stack and is reported, and the machine powers off
# (a triple fault would reset, and with -no-reboot end the run without a report).
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "moving the stack pointer to unmapped" -- -append scenario=stack-overflow
sed -i 's/\x1b\[[0-9;]*m//g' "$log"  # colour resets of log lines
grep -Eq "^Unhandled exception 8 \(#DF, error_code=0x0\) @ 0x[0-9a-f]+:$" "$log"
grep -qx "    vector: 0x8," "$log"
# The back trace of the overflowing frame.
sed -n '/^ExceptionContext {$/,$p' "$log" | sed -n '/^Backtrace:$/,/^$/p' | grep "^   0: scenario::stack_overflow()$" >/dev/null
