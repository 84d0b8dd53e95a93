# A kernel page fault that no handler resolves and that has no fix-up is fatal: the
# report names the faulting instruction, the address and the access, dumps the frame,
# and the machine powers off (no time-out). The image's one PAGE_FAULT member (user-memory
# copies) declines a fault on a task that is not a user thread.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 60 --log "$log" "$BUILD/talvex-scenarios.elf" \
  --expect "Unhandled #PF" --reject "No registered handler for trap PAGE_FAULT" \
  -- -append scenario=page-fault
# Log lines end in colour resets; judge the plain text.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
addr=$(sed -nE 's/^reading unmapped address (0x[0-9a-f]+)$/\1/p' "$log")
[ -n "$addr" ]
grep -Eq "^panicked at arch/kcpu/src/trap.cc:[0-9]+:[0-9]+:$" "$log"
grep -Eq "^Unhandled #PF @ 0xffff8000[0-9a-f]+, fault_vaddr=$addr, error_code=0x0 \(READ\):$" "$log"
# The frame: the structure name, then every field in frame order, in hexadecimal.
grep -A23 -x "ExceptionContext {" "$log" | sed -E 's/^ +([a-z0-9_]+): 0x[0-9a-f]+,$/\1/' \
  | tr '\n' ' ' | grep "^ExceptionContext { rax rcx rdx rbx rbp rsi rdi r8 r9 r10 r11 r12 r13 r14 r15 vector error_code rip cs rflags rsp ss } $" >/dev/null
grep -qx "    vector: 0xe," "$log"
grep -qx "    cs: 0x8," "$log"
# The trapped frame's back trace starts at the faulting function.
sed -n '/^ExceptionContext {$/,$p' "$log" | sed -n '/^Backtrace:$/,/^$/p' > "$log.bt"
sed -n 2p "$log.bt" | grep "^   0: (anonymous namespace)::read_at(unsigned long)$" >/dev/null
grep -q "^   1: scenario::page_fault()$" "$log.bt"
rm -f "$log.bt"
