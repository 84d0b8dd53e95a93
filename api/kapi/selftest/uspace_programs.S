/* User programs of the user-thread self-tests, copied as one blob to 0x400000. DATA
   (0x600000) is a page the test shares with the kernel. Linux x86-64 system-call numbers.
   SSE instructions are spelled as bytes: the kernel image carries no floating point or
   vector code of its own (tools/check-image). */

        .set DATA, 0x600000

/* movq %rax, %xmmN / movq %xmmN, %rax */
.macro TO_XMM n
  .if \n < 8
        .byte 0x66, 0x48, 0x0f, 0x6e, 0xc0 + 8 * \n
  .else
        .byte 0x66, 0x4c, 0x0f, 0x6e, 0xc0 + 8 * (\n - 8)
  .endif
.endm
.macro FROM_XMM n
  .if \n < 8
        .byte 0x66, 0x48, 0x0f, 0x7e, 0xc0 + 8 * \n
  .else
        .byte 0x66, 0x4c, 0x0f, 0x7e, 0xc0 + 8 * (\n - 8)
  .endif
.endm
.macro EXIT code
        movl $\code, %edi
        movl $60, %eax
        syscall
.endm

        .section .rodata
        .p2align 4
        .globl uspace_programs_start
uspace_programs_start:

        .globl up_int3
up_int3:
        int3
        EXIT 1

        .globl up_ud2
up_ud2:
        ud2

        .globl up_div0
up_div0:
        xorl %ecx, %ecx
        movl $1, %eax
        xorl %edx, %edx
        divl %ecx
        EXIT 1

/* write(1, msg, 11), then exit_group(what write returned). */
        .globl up_write_exit
up_write_exit:
        movl $1, %edi
        leaq up_msg(%rip), %rsi
        movl $11, %edx
        movl $1, %eax
        syscall
        movq %rax, %rdi
        movl $231, %eax
        syscall
up_msg: .ascii "uspace: ok\n"

/* exit_group(7). */
        .globl up_exit_group7
up_exit_group7:
        movl $7, %edi
        movl $231, %eax
        syscall
        ud2

/* Counts at DATA for ever. */
        .globl up_count
up_count:
        movq $DATA, %rbx
1:      incq (%rbx)
        jmp 1b

/* A handler's round trip: SIGUSR1's handler is installed (no restorer: the signal-return
   page), every register and XMM0-15 get known values, kill(getpid(), SIGUSR1) interrupts,
   the handler checks its frame and clobbers everything, and after rt_sigreturn the
   program checks what it had. Exit 0 on success, else the number of the failed check. */
        .globl up_sig_roundtrip
up_sig_roundtrip:
        movq $DATA, %rbx
        leaq up_handler(%rip), %rax
        movq %rax, 0(%rbx)              /* handler */
        movq $0, 8(%rbx)                /* flags */
        movq $0, 16(%rbx)               /* restorer */
        movq $0, 24(%rbx)               /* mask */
        movl $13, %eax                  /* rt_sigaction(SIGUSR1, act, 0, 8) */
        movl $10, %edi
        movq %rbx, %rsi
        xorl %edx, %edx
        movl $8, %r10d
        syscall
        testq %rax, %rax
        jz 1f
        EXIT 2
1:      movl $39, %eax
        syscall
        movq %rax, %rdi                 /* pid */
        movl $10, %esi
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        movabsq $0x1111111111111111 * (\n + 1), %rax
        TO_XMM \n
        .endr
        movabsq $0xb0b0b0b0b0b0b0b0, %rbx
        movabsq $0xbbbbbbbbbbbbbbbb, %rbp
        movabsq $0xdddddddddddddddd, %rdx
        movabsq $0x0808080808080808, %r8
        movabsq $0x0909090909090909, %r9
        movabsq $0x1010101010101010, %r10
        movabsq $0x1212121212121212, %r12
        movabsq $0x1313131313131313, %r13
        movabsq $0x1414141414141414, %r14
        movabsq $0x1515151515151515, %r15
        movq %rsp, DATA + 40            /* the interrupted rsp */
        movl $62, %eax
        stc
        syscall
        .globl up_sig_after
up_sig_after:
        jc 1f
        EXIT 3
1:      cmpq %rsp, DATA + 40
        je 1f
        EXIT 4
1:      testq %rax, %rax
        jz 1f
        EXIT 5
1:      cmpq $10, %rsi
        je 1f
        EXIT 6
1:      movabsq $0xb0b0b0b0b0b0b0b0, %rax
        cmpq %rax, %rbx
        jne 9f
        movabsq $0xbbbbbbbbbbbbbbbb, %rax
        cmpq %rax, %rbp
        jne 9f
        movabsq $0xdddddddddddddddd, %rax
        cmpq %rax, %rdx
        jne 9f
        movabsq $0x0808080808080808, %rax
        cmpq %rax, %r8
        jne 9f
        movabsq $0x0909090909090909, %rax
        cmpq %rax, %r9
        jne 9f
        movabsq $0x1010101010101010, %rax
        cmpq %rax, %r10
        jne 9f
        movabsq $0x1212121212121212, %rax
        cmpq %rax, %r12
        jne 9f
        movabsq $0x1313131313131313, %rax
        cmpq %rax, %r13
        jne 9f
        movabsq $0x1414141414141414, %rax
        cmpq %rax, %r14
        jne 9f
        movabsq $0x1515151515151515, %rax
        cmpq %rax, %r15
        jne 9f
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        FROM_XMM \n
        movabsq $0x1111111111111111 * (\n + 1), %rcx
        cmpq %rcx, %rax
        jne 8f
        .endr
        movq DATA + 64, %rdi            /* the handler's verdict */
        movl $60, %eax
        syscall
9:      EXIT 7
8:      EXIT 8

/* The handler: rdi = 10, rsi = siginfo, rdx = ucontext; rsp + 8 a multiple of 16. Its
   verdict goes to DATA + 64: 0, or the number of the failed check (20..). */
up_handler:
        movq $DATA, %rax
        movq $20, 64(%rax)
        cmpq $10, %rdi
        jne 1f
        movq $21, 64(%rax)
        leaq 8(%rsp), %rcx
        testq $15, %rcx
        jnz 1f
        movq $22, 64(%rax)
        movq %rsi, %rcx
        subq %rsp, %rcx
        cmpq $312, %rcx
        jne 1f
        movq $23, 64(%rax)
        movq %rdx, %rcx
        subq %rsp, %rcx
        cmpq $8, %rcx
        jne 1f
        movq $24, 64(%rax)              /* gregs[REG_RIP] is the interrupted rip */
        leaq up_sig_after(%rip), %rcx
        cmpq %rcx, 40 + 16 * 8(%rdx)
        jne 1f
        movq $25, 64(%rax)              /* gregs[REG_RSP] */
        movq 40 + 15 * 8(%rdx), %rcx
        cmpq %rcx, 40(%rax)
        jne 1f
        movq $26, 64(%rax)              /* si_signo */
        cmpl $10, (%rsi)
        jne 1f
        movq $0, 64(%rax)
1:      /* clobber */
        movq $-1, %rax
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        TO_XMM \n
        .endr
        movq %rax, %rbx
        movq %rax, %rbp
        movq %rax, %rdx
        movq %rax, %rsi
        movq %rax, %rdi
        movq %rax, %r8
        movq %rax, %r9
        movq %rax, %r10
        movq %rax, %r11
        movq %rax, %r12
        movq %rax, %r13
        movq %rax, %r14
        movq %rax, %r15
        clc
        ret

/* A handled SIGUSR1 with the stack pointer in unmapped memory. */
        .globl up_sig_bad_stack
up_sig_bad_stack:
        movq $DATA, %rbx
        leaq up_handler(%rip), %rax
        movq %rax, 0(%rbx)
        movq $0, 8(%rbx)
        movq $0, 16(%rbx)
        movq $0, 24(%rbx)
        movl $13, %eax
        movl $10, %edi
        movq %rbx, %rsi
        xorl %edx, %edx
        movl $8, %r10d
        syscall
        movl $39, %eax
        syscall
        movq %rax, %rdi
        movl $10, %esi
        movq $0x10000000, %rsp
        movl $62, %eax
        syscall
        EXIT 1

/* A self-signal round trip, `rdi` times, then exit(0) (the benchmark). */
        .globl up_sig_loop
up_sig_loop:
        movq %rdi, %r12
        movq $DATA, %rbx
        leaq up_nop_handler(%rip), %rax
        movq %rax, 0(%rbx)
        movq $0, 8(%rbx)
        movq $0, 16(%rbx)
        movq $0, 24(%rbx)
        movl $13, %eax
        movl $10, %edi
        movq %rbx, %rsi
        xorl %edx, %edx
        movl $8, %r10d
        syscall
        movl $39, %eax
        syscall
        movq %rax, %r13
1:      movq %r13, %rdi
        movl $10, %esi
        movl $62, %eax
        syscall
        decq %r12
        jnz 1b
        EXIT 0
up_nop_handler:
        ret

/* SIGUSR1's handler counts at DATA + 8 (its SA flags in rdi); then futex_wait(DATA, 0)
   and exit(its result). */
        .globl up_futex_wait
up_futex_wait:
        movq %rdi, %r12
        movq $DATA, %rbx
        leaq up_count_handler(%rip), %rax
        movq %rax, 0x100(%rbx)
        movq %r12, 0x108(%rbx)
        movq $0, 0x110(%rbx)
        movq $0, 0x118(%rbx)
        movl $13, %eax
        movl $10, %edi
        leaq 0x100(%rbx), %rsi
        xorl %edx, %edx
        movl $8, %r10d
        syscall
        movl $202, %eax
        movq %rbx, %rdi
        xorl %esi, %esi
        xorl %edx, %edx
        xorl %r10d, %r10d
        syscall
        movq %rax, %rdi
        movl $60, %eax
        syscall
up_count_handler:
        incq DATA + 8
        ret

        .globl uspace_programs_end
uspace_programs_end:

        .section .note.GNU-stack, "", @progbits
