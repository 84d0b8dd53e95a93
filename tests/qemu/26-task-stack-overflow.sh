# A task that overflows its kernel stack runs into the unmapped page below it: the page
# fault cannot push its frame, the double fault reports it with the back trace of the
# overflowing task, and the machine powers off instead of corrupting the heap.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "overflowing the stack of a task" \
  --reject "the task's stack overflowed without a fault" -- -append scenario=task-stack-overflow
sed -i 's/\x1b\[[0-9;]*m//g' "$log"  # colour resets of log lines
grep -Eq "^Unhandled exception 8 \(#DF, error_code=0x0\) @ 0x[0-9a-f]+:$" "$log"
grep -qx "    vector: 0x8," "$log"
sed -n '/^ExceptionContext {$/,$p' "$log" | sed -n '/^Backtrace:$/,/^$/p' |
  grep "^   0: (anonymous namespace)::overflow_recurse(" >/dev/null
