// Kernel entry: the Multiboot-1 header, the 32-bit path from a Multiboot loader into long
// mode over the boot page tables, the 64-bit entry shared with the UEFI loader, and the
// secondary processors' entries.

.set PHYS_VIRT_OFFSET, 0xffff800000000000
.set MULTIBOOT_MAGIC, 0x1BADB002
.set MULTIBOOT_FLAGS, 0x00010002        // memory information, address fields valid
.set BOOT_STACK_SIZE, 0x40000
.set LOAD_ADDR, 0x1500000               // physical address of the image start
.set MIN_ROOM, 0x400000                 // RAM start-up needs above the image's end
.set COM1, 0x3f8

// Selector `sel` in every data segment register.
.macro DATA_SEGMENTS sel
    mov     $\sel, %eax
    mov     %eax, %ss
    mov     %eax, %ds
    mov     %eax, %es
    mov     %eax, %fs
    mov     %eax, %gs
.endm

// The boot GDT and its flat data segment (32-bit code).
.macro LOAD_BOOT_GDT
    lgdt    (boot_gdt_desc - PHYS_VIRT_OFFSET)
    DATA_SEGMENTS 0x18
.endm

// Paging over the boot page tables and long mode with no-execute (32-bit code); the far jump
// through selector 0x10 that follows enters 64-bit mode.
.macro ENABLE_LONG_MODE
    mov     $0x6a0, %eax                 // PAE, PGE, OSFXSR, OSXMMEXCPT
    mov     %eax, %cr4
    mov     $(boot_pml4 - PHYS_VIRT_OFFSET), %eax
    mov     %eax, %cr3
    mov     $0xC0000080, %ecx            // EFER: long mode, no-execute
    mov     $0x900, %eax
    xor     %edx, %edx
    wrmsr
    mov     $0x80010023, %eax            // PG, WP, NE, MP, PE
    mov     %eax, %cr0
.endm

// ---------------------------------------------------------------------------------------
// Image start (physical 0x1500000). A Multiboot loader enters here in 32-bit protected
// mode with the magic in eax and the information block's address in ebx.
.section .text.boot, "ax"
.code32
.global _skernel_image
_skernel_image:
    mov     %eax, %edi
    mov     %ebx, %esi
    jmp     bsp_entry32
    .balign 8

multiboot_header:
    .long   MULTIBOOT_MAGIC
    .long   MULTIBOOT_FLAGS
    .long   -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
    .long   multiboot_header - PHYS_VIRT_OFFSET
    .long   _skernel - PHYS_VIRT_OFFSET
    .long   _edata - PHYS_VIRT_OFFSET
    .long   _ekernel - PHYS_VIRT_OFFSET
    .long   _skernel_image - PHYS_VIRT_OFFSET

.global bsp_entry32
bsp_entry32:
    // Before anything that could fault without a word: refuse a processor without long
    // mode, and a machine whose RAM does not hold the image with room above it, with one
    // line on the serial port. Only the start of the image is certain to be in RAM, and
    // the boot stack may not be: a small stack beside this code serves the checks.
    cld
    mov     $(refusal_stack_top - PHYS_VIRT_OFFSET), %esp
    pushfl                               // CPUID exists when EFLAGS.ID can be changed
    pop     %eax
    mov     %eax, %ecx
    xor     $0x200000, %eax
    push    %eax
    popfl
    pushfl
    pop     %eax
    push    %ecx
    popfl
    cmp     %eax, %ecx
    je      .Lno_long_mode
    mov     $0x80000000, %eax
    cpuid
    cmp     $0x80000001, %eax
    jb      .Lno_long_mode
    mov     $0x80000001, %eax
    cpuid
    test    $(1 << 29), %edx             // LM
    jz      .Lno_long_mode

    // The Multiboot memory map must have an available range from at most the load
    // address up to MIN_ROOM past the image's end. Without a map, start-up reports it.
    cmp     $0x2BADB002, %edi
    jne     .Lmemory_ok
    testl   $0x40, (%esi)
    jz      .Lmemory_ok
    mov     48(%esi), %ebx               // mmap_addr
    mov     44(%esi), %ecx               // mmap_length
    add     %ebx, %ecx
1:  cmp     %ecx, %ebx
    jae     .Lno_memory
    cmpl    $1, 20(%ebx)                 // type: available
    jne     2f
    cmpl    $0, 8(%ebx)                  // base above 4 GiB
    jne     2f
    mov     4(%ebx), %eax
    cmp     $LOAD_ADDR, %eax
    ja      2f
    mov     16(%ebx), %edx
    add     12(%ebx), %eax               // end = base + length, 64 bits
    adc     $0, %edx
    jnz     .Lmemory_ok
    cmp     $(_ekernel - PHYS_VIRT_OFFSET + MIN_ROOM), %eax
    jae     .Lmemory_ok
2:  mov     (%ebx), %eax                 // next entry: size + 4 bytes on
    lea     4(%ebx, %eax), %ebx
    jmp     1b
.Lmemory_ok:
    LOAD_BOOT_GDT

    // Memory encryption: when the processor reports SEV/CSV and the status MSR says it
    // is active, every boot mapping carries the encryption bit (CPUID 0x8000001F ebx[5:0]).
    mov     $0x80000000, %eax
    cpuid
    cmp     $0x8000001F, %eax
    jb      .Lno_cbit
    mov     $0x8000001F, %eax
    cpuid
    test    $2, %eax
    jz      .Lno_cbit
    mov     %ebx, %ebp
    and     $0x3f, %ebp
    mov     $0xC0010131, %ecx
    rdmsr
    test    $1, %eax
    jz      .Lno_cbit
    cmp     $32, %ebp
    jb      .Lno_cbit
    lea     -32(%ebp), %ecx
    mov     $1, %edx
    shl     %cl, %edx
    mov     $(boot_pdpt_low - PHYS_VIRT_OFFSET), %ebx
    mov     $1024, %ecx
1:  or      %edx, 4(%ebx)
    add     $8, %ebx
    loop    1b
.Lno_cbit:

    ENABLE_LONG_MODE
    ljmp    $0x10, $(bsp_entry64_low - PHYS_VIRT_OFFSET)

.Lno_long_mode:
    mov     $(msg_no_long_mode - PHYS_VIRT_OFFSET), %esi
    call    put_str32
    jmp     .Lrefused
.Lno_memory:
    mov     $(msg_no_memory - PHYS_VIRT_OFFSET), %esi
    call    put_str32
    // Whole MiB, one more than the end needed: firmware keeps the top pages of RAM.
    mov     $(_ekernel - PHYS_VIRT_OFFSET + MIN_ROOM + 0xfffff), %eax
    shr     $20, %eax
    inc     %eax
    call    put_dec32
    mov     $(msg_no_memory_end - PHYS_VIRT_OFFSET), %esi
    call    put_str32
.Lrefused:
    mov     $0x604, %dx                  // ACPI PM1a control: soft-off, as __SysCtrl_shutdown
    mov     $0x2000, %ax
    outw    %ax, %dx
1:  cli
    hlt
    jmp     1b

// The byte in %al to COM1, once the transmitter is free (a bounded wait).
put_char32:
    mov     %eax, %ebx
    mov     $100000, %ecx
    mov     $(COM1 + 5), %dx
1:  inb     %dx, %al
    test    $0x20, %al
    jnz     2f
    loop    1b
2:  mov     $COM1, %dx
    mov     %ebx, %eax
    outb    %al, %dx
    ret

// The NUL-terminated text at %esi.
put_str32:
1:  lodsb
    test    %al, %al
    jz      2f
    call    put_char32
    jmp     1b
2:  ret

// %eax in decimal.
put_dec32:
    mov     $10, %ecx
    xor     %edi, %edi
1:  xor     %edx, %edx
    div     %ecx
    add     $'0', %dl
    push    %edx
    inc     %edi
    test    %eax, %eax
    jnz     1b
2:  pop     %eax
    push    %edi
    call    put_char32
    pop     %edi
    dec     %edi
    jnz     2b
    ret

msg_no_long_mode:
    .asciz  "talvex: this processor has no 64-bit long mode; halted.\r\n"
msg_no_memory:
    .asciz  "talvex: too little memory: the machine needs at least "
msg_no_memory_end:
    .asciz  " MiB of RAM; halted.\r\n"
    .balign 16
    .skip   256
refusal_stack_top:

// A secondary processor's 32-bit entry (never used: this system starts no secondary
// processor): the boot processor's set-up over the boot GDT and page tables it prepared,
// then the secondary 64-bit entry.
.global ap_entry32
ap_entry32:
    LOAD_BOOT_GDT
    ENABLE_LONG_MODE
    ljmp    $0x10, $(ap_entry64_low - PHYS_VIRT_OFFSET)

.code64
bsp_entry64_low:
    // Still at the physical address: continue at the kernel's virtual address.
    movabs  $bsp_entry64, %rax
    jmp     *%rax
ap_entry64_low:
    movabs  $ap_entry64, %rax
    jmp     *%rax

// ---------------------------------------------------------------------------------------
.section .text, "ax"
.code64
// ELF entry point, used by the UEFI loader: 64-bit mode, paging on, magic in rdi and the
// information block's physical address in rsi. The loader's page tables lie in memory the
// kernel hands out as free RAM, so the image's own boot tables are loaded first, with the
// same encryption probe as the 32-bit path. A magic with a non-zero upper half halts.
.global _start
_start:
    cli
    mov     %rdi, %rax
    shr     $32, %rax
    jnz     .Lhalt64
    mov     %rdi, %r8
    mov     %rsi, %r9
    mov     $0x80000000, %eax
    cpuid
    cmp     $0x8000001F, %eax
    jb      .Lno_cbit64
    mov     $0x8000001F, %eax
    cpuid
    test    $2, %eax
    jz      .Lno_cbit64
    mov     %ebx, %r10d
    and     $0x3f, %r10d
    jz      .Lno_cbit64
    mov     $0xC0010131, %ecx
    rdmsr
    test    $1, %eax
    jz      .Lno_cbit64
    mov     %r10d, %ecx
    mov     $1, %edx
    shl     %cl, %rdx
    movabs  $boot_pdpt_low, %rbx
    mov     $1024, %ecx
1:  or      %rdx, (%rbx)
    add     $8, %rbx
    loop    1b
.Lno_cbit64:
    movabs  $(boot_pml4 - PHYS_VIRT_OFFSET), %rax
    mov     %rax, %cr3
    mov     %r8, %rdi
    mov     %r9, %rsi
    jmp     bsp_entry64
.Lhalt64:
    cli
    hlt
    jmp     .Lhalt64

.global bsp_entry64
bsp_entry64:
    DATA_SEGMENTS 0
    movabs  $boot_stack_top, %rsp
    xor     %ebp, %ebp
    mov     %cr3, %rax
    movabs  %rax, boot_entry_cr3
    mov     %edi, %edi
    mov     %esi, %esi
    movabs  $platform_entry, %rax
    call    *%rax
1:  cli
    hlt
    jmp     1b

// Secondary processors are never started on this one-processor system; the entry exists
// and parks the processor.
.global ap_entry64
ap_entry64:
    DATA_SEGMENTS 0
    movabs  $boot_stack_top, %rsp
    mov     $0x2BADB002, %edi
    movabs  $platform_entry_secondary, %rax
    call    *%rax
1:  cli
    hlt
    jmp     1b

// ---------------------------------------------------------------------------------------
.section .data.boot, "aw"
.balign 8
boot_gdt:
    .quad   0
    .quad   0x00cf9b000000ffff           // 0x08: 32-bit code
    .quad   0x00af9b000000ffff           // 0x10: 64-bit code
    .quad   0x00cf93000000ffff           // 0x18: data
boot_gdt_desc:
    .short  0x1f
    .long   boot_gdt - PHYS_VIRT_OFFSET

// CR3 in effect when the common 64-bit entry ran (checked by a self-test).
.global boot_entry_cr3
boot_entry_cr3:
    .quad   0

// The first 512 GiB mapped with 1 GiB pages at 0 and at PHYS_VIRT_OFFSET.
.balign 4096
.global boot_pml4
boot_pml4:
    .quad   boot_pdpt_low - PHYS_VIRT_OFFSET + 0x3
    .fill   255, 8, 0
    .quad   boot_pdpt_high - PHYS_VIRT_OFFSET + 0x3
    .fill   255, 8, 0
boot_pdpt_low:
    .set    i, 0
    .rept   512
    .quad   (i << 30) | 0x83
    .set    i, i + 1
    .endr
boot_pdpt_high:
    .set    i, 0
    .rept   512
    .quad   (i << 30) | 0x83
    .set    i, i + 1
    .endr

// The boot stack lies between _edata and _sbss, so clearing the zero-initialised data
// never touches the stack in use.
.section .bss.boot_stack, "aw", @nobits
.balign 4096
.global boot_stack
boot_stack:
    .space  BOOT_STACK_SIZE
.global boot_stack_top
boot_stack_top:
