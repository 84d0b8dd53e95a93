/* User programs of the self-tests: position-independent machine code that the tests copy
   into a user page (as one blob, between user_programs_start and user_programs_end) and
   run in user mode. System-call numbers follow Linux x86-64 (1 write, 39 getpid,
   60 exit). */

        .section .rodata
        .p2align 4
        .globl user_programs_start
user_programs_start:

/* write(1, msg, 14), then exit(what write returned); the registers a system call must
   keep are set to known values first. */
        .globl uprog_write_exit
uprog_write_exit:
        movq $0x1b1b, %rbx
        movq $0x1e1e, %rbp
        movq $0x1212, %r12
        movq $0x1313, %r13
        movq $0x1414, %r14
        movq $0x1515, %r15
        movq $0x0808, %r8
        movq $0x0909, %r9
        movq $0x1010, %r10
        movl $1, %edi
        leaq uprog_msg(%rip), %rsi
        movl $14, %edx
        movl $1, %eax
        syscall
        .globl uprog_write_exit_ret
uprog_write_exit_ret:
        movq %rax, %rdi
        movl $60, %eax
        syscall
        ud2
        .globl uprog_msg
uprog_msg:
        .ascii "hello, world!\n"

        .globl uprog_int3
uprog_int3:
        int3
        ud2

/* getpid through INT 0x80, then exit(result). */
        .globl uprog_int80
uprog_int80:
        movl $39, %eax
        int $0x80
        movq %rax, %rdi
        movl $60, %eax
        syscall
        ud2

        .globl uprog_ud2
uprog_ud2:
        ud2

/* Accesses to the address in rdi: read, write, execute. */
        .globl uprog_read_at
uprog_read_at:
        movq (%rdi), %rax
        ud2
        .globl uprog_write_at
uprog_write_at:
        movq %rax, (%rdi)
        ud2
        .globl uprog_jump_to
uprog_jump_to:
        jmp *%rdi

/* Single-stepped by the TF tests. */
        .globl uprog_nops
uprog_nops:
        nop
        nop
        ud2

/* Reports CS, SS and RFLAGS in a system call (getpid), then tries CLI. */
        .globl uprog_flags
uprog_flags:
        movl %cs, %edi
        movl %ss, %esi
        pushfq
        popq %rdx
        movl $39, %eax
        syscall
        cli
        ud2

/* Reports the quadwords at FS:0 and GS:0 in a system call (getpid). */
        .globl uprog_fsgs
uprog_fsgs:
        movq %fs:0, %rdi
        movq %gs:0, %rsi
        movl $39, %eax
        syscall
        ud2

/* Spins until interrupted. */
        .globl uprog_spin
uprog_spin:
        jmp uprog_spin

/* Stores 0x5a5a5a5a at rdi, reads it back and reports it (getpid). */
        .globl uprog_store_report
uprog_store_report:
        movl $0x5a5a5a5a, %eax
        movq %rax, (%rdi)
        movq (%rdi), %rsi
        movl $39, %eax
        syscall
        ud2

/* rdi null system calls (number 0x3ff), then exit(0). */
        .globl uprog_null_loop
uprog_null_loop:
        movq %rdi, %rbx
1:      movl $0x3ff, %eax
        syscall
        decq %rbx
        jnz 1b
        xorl %edi, %edi
        movl $60, %eax
        syscall
        ud2

        .globl user_programs_end
user_programs_end:

        .section .note.GNU-stack, "", @progbits
