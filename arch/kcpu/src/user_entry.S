/* User-mode entry and exit: enter_user (kernel to user), syscall_entry (the SYSCALL
   target) and user_trap_path (every trap from user mode, after the common trap entry's
   SWAPGS). While a context is live, the TSS's rsp0 points at the end of its trap frame,
   so the processor and these paths write the user registers straight into it, and the
   context's word at 176 holds the kernel stack pointer of the run that entered it. */

#include "kcpu/percpu_offsets.h"
#include "gpr_frame.inc"

/* UserContext / ExceptionContext offsets. */
#define TF_RCX 8
#define TF_R11 80
#define TF_RIP 136
#define TF_RFLAGS 152
#define UC_KSTACK 176
#define USER_CS 0x23
#define USER_SS 0x1b
#define SYSCALL_VECTOR 0x80
/* A SYSRETQ return needs neither TF nor RF in the restored flags. */
#define RFLAGS_TF_RF 0x10100

        .section .text
        .code64

/* enter_user(UserContext* ctx in rdi) */
        .p2align 4
        .globl enter_user
        .type enter_user, @function
enter_user:
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        movq %rsp, UC_KSTACK(%rdi)
        leaq UC_KSTACK(%rdi), %rax
        movq %rax, %gs:PERCPU_TSS_RSP0

        /* SYSRETQ only when it restores exactly what the frame holds: rcx == rip,
           r11 == rflags without TF or RF, and a canonical rip (SYSRETQ to a
           non-canonical one faults in kernel mode on some processors). */
        movq TF_RIP(%rdi), %rax
        cmpq TF_RCX(%rdi), %rax
        jne .Lexit_iret
        movq TF_RFLAGS(%rdi), %rdx
        cmpq TF_R11(%rdi), %rdx
        jne .Lexit_iret
        testq $RFLAGS_TF_RF, %rdx
        jnz .Lexit_iret
        sarq $47, %rax          /* 0 or -1 when canonical */
        incq %rax
        cmpq $1, %rax
        ja .Lexit_iret

        incq kcpu_user_sysret_exits(%rip)
        movq %rdi, %rsp
        swapgs
        pop_gprs
        /* rsp is at the vector; the user stack pointer is 40 bytes further. */
        movq 40(%rsp), %rsp
        sysretq

.Lexit_iret:
        incq kcpu_user_iret_exits(%rip)
        movq %rdi, %rsp
        swapgs
        pop_gprs
        addq $16, %rsp          /* vector and error code */
        iretq
        .size enter_user, . - enter_user

/* SYSCALL: rcx = user rip, r11 = user rflags, interrupts and the direction flag off
   (SFMASK). Builds the processor's part of the frame as an interrupt would. */
        .p2align 4
        .globl syscall_entry
        .type syscall_entry, @function
syscall_entry:
        swapgs
        movq %rsp, %gs:PERCPU_TSS_RSP1
        movq %gs:PERCPU_TSS_RSP0, %rsp
        pushq $USER_SS
        pushq %gs:PERCPU_TSS_RSP1
        pushq %r11
        pushq $USER_CS
        pushq %rcx
        pushq $0                /* error code */
        pushq $SYSCALL_VECTOR
        jmp user_trap_path
        .size syscall_entry, . - syscall_entry

/* On entry rsp points at the vector inside the live context (kernel GS active).
   Completes the frame and returns from enter_user into its caller. */
        .p2align 4
        .globl user_trap_path
        .type user_trap_path, @function
user_trap_path:
        push_gprs
        movq UC_KSTACK(%rsp), %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret
        .size user_trap_path, . - user_trap_path

        .section .bss
        .p2align 3
        .globl kcpu_user_sysret_exits
kcpu_user_sysret_exits:
        .quad 0
        .globl kcpu_user_iret_exits
kcpu_user_iret_exits:
        .quad 0

        .section .note.GNU-stack, "", @progbits
