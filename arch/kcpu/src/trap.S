/* Trap entry: one stub per vector, the common entry that completes the
   ExceptionContext frame on the kernel stack, and the table of stub addresses. */

#include "gpr_frame.inc"

        .section .text
        .code64

/* Stub i: pushes a zero error code unless the processor pushed one (vectors 8, 10-14,
   17, 21, 29, 30), pushes i, and jumps to the common entry. Each stub also appends its
   own address to trap_handler_table. */
        .section .rodata
        .p2align 3
        .globl trap_handler_table
trap_handler_table:

        .section .text
        .p2align 4
trap_stubs:
        .set vec, 0
        .rept 256
        .p2align 4
2:
        .pushsection .rodata
        .quad 2b
        .popsection
        .if (vec == 8) || ((vec >= 10) && (vec <= 14)) || (vec == 17) || (vec == 21) || (vec == 29) || (vec == 30)
        .else
        pushq $0
        .endif
        pushq $vec
        jmp trap_common
        .set vec, vec + 1
        .endr

/* On entry: vector at 0(%rsp), error code at 8, then rip, cs, rflags, rsp, ss. */
        .p2align 4
        .globl trap_common
        .type trap_common, @function
trap_common:
        cld
        testb $3, 24(%rsp)
        jnz .Lfrom_user
        push_gprs
        movq %rsp, %rdi
        call x86_trap_handler
        pop_gprs
        addq $16, %rsp          /* vector and error code */
        iretq
.Lfrom_user:
        swapgs
        jmp user_trap_path
        .size trap_common, . - trap_common

        .section .note.GNU-stack, "", @progbits
