/* User programs of the TEE dispatcher's self-tests, copied as one blob to 0x400000. DATA
   (0x600000) is a page the test shares with the kernel. */

        .set DATA, 0x600000

.macro CALL nr
        movl $\nr, %eax
        syscall
.endm
/* DATA + slot = rax of the call. */
.macro KEEP slot
        movq %rax, DATA + \slot
.endm

        .section .rodata
        .p2align 4
        .globl tee_programs_start
tee_programs_start:

/* The TEE numbers' answers, and the argument registers after a call (the dispatcher
   changes none). */
        .globl tp_probe
tp_probe:
        movabsq $0x1111111111111111, %rdi
        movabsq $0x2222222222222222, %rsi
        movabsq $0x3333333333333333, %rdx
        movabsq $0x4444444444444444, %r10
        movabsq $0x5555555555555555, %r8
        movabsq $0x6666666666666666, %r9
        movabsq $0x7777777777777777, %r12
        movabsq $0x8888888888888888, %r13
        CALL 500
        KEEP 0
        CALL 508
        KEEP 8
        CALL 516
        KEEP 16
        CALL 532
        KEEP 24
        CALL 555
        KEEP 32
        CALL 571
        KEEP 40
        /* XOR of the eight argument registers minus what they held: 0 when untouched. */
        movabsq $0x1111111111111111, %rax
        xorq %rax, %rdi
        movabsq $0x2222222222222222, %rax
        xorq %rax, %rsi
        orq %rsi, %rdi
        movabsq $0x3333333333333333, %rax
        xorq %rax, %rdx
        orq %rdx, %rdi
        movabsq $0x4444444444444444, %rax
        xorq %rax, %r10
        orq %r10, %rdi
        movabsq $0x5555555555555555, %rax
        xorq %rax, %r8
        orq %r8, %rdi
        movabsq $0x6666666666666666, %rax
        xorq %rax, %r9
        orq %r9, %rdi
        movabsq $0x7777777777777777, %rax
        xorq %rax, %r12
        orq %r12, %rdi
        movabsq $0x8888888888888888, %rax
        xorq %rax, %r13
        orq %r13, %rdi
        movq %rdi, DATA + 48
        xorl %edi, %edi
        CALL 60

/* rdi = N: after a warm-up round, N calls of 500 (tee_scn_return) and N of 513 (tee_scn_get_time with a null
   record), each loop timed with rdtsc into DATA and DATA + 8. */
.macro TIMED_LOOP nr, slot
        rdtsc
        shlq $32, %rdx
        orq %rdx, %rax
        movq %rax, %r14
        movq %rbx, %r15
2:
        xorl %edi, %edi
        xorl %esi, %esi
        CALL \nr
        decq %r15
        jnz 2b
        rdtsc
        shlq $32, %rdx
        orq %rdx, %rax
        subq %r14, %rax
        movq %rax, \slot
.endm
        .globl tp_bench
tp_bench:
        movq %rdi, %rbx
        TIMED_LOOP 500, DATA + 16      /* warm-up */
        TIMED_LOOP 500, DATA
        TIMED_LOOP 513, DATA + 8
        xorl %edi, %edi
        CALL 60

        .globl tee_programs_end
tee_programs_end:
