/* user_copy(dst, src, len) -> bytes not copied. The move is listed in the exception
   table: a page fault on it that the page-fault handlers do not resolve resumes after
   it with rcx holding the bytes left. */

        .section .text
        .code64

        .p2align 4
        .globl user_copy
        .type user_copy, @function
user_copy:
        movq %rdx, %rcx
        cld
1:      rep movsb
2:      movq %rcx, %rax
        ret
        .size user_copy, . - user_copy

        .pushsection .ex_table, "a"
        .p2align 3
        .quad 1b, 2b
        .popsection

        .section .note.GNU-stack, "", @progbits
