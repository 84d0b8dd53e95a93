/* Placeholders for the user-mode entry points: the SYSCALL target (LSTAR) and the path
   a trap from user mode takes after SWAPGS. Nothing enters user mode yet, so neither is
   reachable; if one is, it switches to a stack of its own (the user's or an unset one
   cannot be trusted) and stops the kernel. The user-mode entry replaces this file. */

        .section .text
        .code64

        .globl syscall_entry
        .type syscall_entry, @function
syscall_entry:
        swapgs
        leaq user_entry_stub_stack_top(%rip), %rsp
        call kcpu_user_entry_missing
        ud2
        .size syscall_entry, . - syscall_entry

        .globl user_trap_path
        .type user_trap_path, @function
user_trap_path:
        leaq user_entry_stub_stack_top(%rip), %rsp
        call kcpu_user_entry_missing
        ud2
        .size user_trap_path, . - user_trap_path

        .section .bss
        .p2align 4
user_entry_stub_stack:
        .space 16384
user_entry_stub_stack_top:

        .section .note.GNU-stack, "", @progbits
