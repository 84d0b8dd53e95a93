/* user_copy(dst, src, len) -> bytes not copied. Whole 8-byte words first (a byte-string
   move is several times slower under TCG), then the tail with a byte-string move. Every
   move is listed in the exception table: a page fault that the page-fault handlers do not
   resolve on a word move continues byte by byte from that word, so the byte-string move
   stops at the exact faulting byte and rcx holds the bytes left. */

        .section .text
        .code64

        .p2align 4
        .globl user_copy
        .type user_copy, @function
user_copy:
        movq %rdx, %rcx
        cld
        cmpq $16, %rcx
        jb 1f
        movq %rcx, %r8
        shrq $3, %r8
        andl $7, %ecx
3:      movq (%rsi), %rax
4:      movq %rax, (%rdi)
        addq $8, %rsi
        addq $8, %rdi
        decq %r8
        jnz 3b
1:      rep movsb
2:      movq %rcx, %rax
        ret
5:      leaq (%rcx,%r8,8), %rcx
        jmp 1b
        .size user_copy, . - user_copy

        .pushsection .ex_table, "a"
        .p2align 3
        .quad 1b, 2b
        .quad 3b, 5b
        .quad 4b, 5b
        .popsection

        .section .note.GNU-stack, "", @progbits
