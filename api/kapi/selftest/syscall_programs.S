/* User programs of the system-call self-tests, copied as one blob to 0x400000. DATA
   (0x600000) is a page the test shares with the kernel. */

        .set DATA, 0x600000

/* r12 counts the checks whose rax differs from `want`. */
.macro WANT want
        cmpq $\want, %rax
        je 1f
        incl %r12d
1:
.endm
.macro CALL nr
        movl $\nr, %eax
        syscall
.endm

        .section .rodata
        .p2align 4
        .globl syscall_programs_start
syscall_programs_start:

/* The dispatcher's answers as a program sees them; exits with 0x100 plus the number of
   failed checks (the status keeps the low byte only). */
        .globl sp_probe
sp_probe:
        xorl %r12d, %r12d
        CALL 336                /* not a member */
        WANT -38
        movabsq $0x8000000000000000, %rax
        syscall
        WANT -38
        CALL 435                /* clone3: a member without a row */
        WANT -38
        CALL 453                /* after the table */
        WANT -38
        CALL 560                /* a TEE number the stand-in refuses, zero-extended */
        movl $0xFFFF000A, %ecx
        cmpq %rcx, %rax
        je 1f
        incl %r12d
1:
        CALL 102                /* getuid */
        WANT 0
        CALL 24                 /* sched_yield */
        WANT 0
        xorl %edi, %edi
        xorl %esi, %esi
        CALL 324                /* membarrier(query, 0) */
        WANT 0x7F
        movl $1, %esi
        CALL 324                /* membarrier(query, 1) */
        WANT -22
        movl $1, %edi
        xorl %esi, %esi
        CALL 324                /* membarrier(1, 0) */
        WANT 0
        CALL 186                /* gettid */
        movq %rax, DATA
        CALL 39                 /* getpid */
        movq %rax, DATA + 8
        movl $DATA + 16, %edi
        CALL 201                /* time(DATA + 16) */
        movq %rax, DATA + 24
        movl $0x100, %edi
        addl %r12d, %edi
        movq %r12, DATA + 32
        CALL 60

/* rdi = N: N getuid calls, then N clone3 calls (ENOSYS), each loop timed with rdtsc into
   DATA and DATA + 8. */
.macro TIMED_LOOP nr, slot
        rdtsc
        shlq $32, %rdx
        orq %rdx, %rax
        movq %rax, %r14
        movq %r13, %r15
2:
        CALL \nr
        decq %r15
        jnz 2b
        rdtsc
        shlq $32, %rdx
        orq %rdx, %rax
        subq %r14, %rax
        movq %rax, \slot
.endm
        .globl sp_bench
sp_bench:
        movq %rdi, %r13
        TIMED_LOOP 102, DATA
        TIMED_LOOP 435, DATA + 8
        xorl %edi, %edi
        CALL 60

        .globl syscall_programs_end
syscall_programs_end:
