/* void ktask_context_switch(uint64_t* cur_rsp, const uint64_t* next_rsp) */
    .text
    .global ktask_context_switch
    .type ktask_context_switch, @function
ktask_context_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ktask_context_switch, . - ktask_context_switch
    .section .note.GNU-stack, "", @progbits
