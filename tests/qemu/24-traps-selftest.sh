# Trap self-tests leave evidence on the console: the INT3 self-test's breakpoint reached
# the kernel trap handler (its debug line), and the timer-tick self-test measured about
# 100 ticks in one second of TSC time.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 300 --log "$log" "$BUILD/talvex-selftest.elf" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" -- -append tests=kcpu::tests
sed -i 's/\x1b\[[0-9;]*m//g' "$log"  # colour resets of log lines
grep -Eq "kcpu::x86_64::excp:[0-9]+\] .*#BP @ 0xffff8000[0-9a-f]+ " "$log"
grep -E "^timer ticks in 1 s of TSC time: [0-9]+ \(latest [0-9]+ us after its deadline; TSC [0-9]+ MHz\)$" "$log"
