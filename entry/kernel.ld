/* Kernel image layout: virtual = physical + 0xffff800000000000, loaded at 0x1500000.
   One loadable segment keeps file offsets in step with addresses, as the Multiboot
   address fields require. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(_start)

PHYS_VIRT_OFFSET = 0xffff800000000000;
KERNEL_BASE = PHYS_VIRT_OFFSET + 0x1500000;

PHDRS {
  image PT_LOAD FLAGS(7);
}

SECTIONS {
  . = KERNEL_BASE;
  _skernel = .;

  .text : AT(ADDR(.text) - PHYS_VIRT_OFFSET) {
    _stext = .;
    KEEP(*(.text.boot))
    *(.text .text.*)
    _etext = .;
  } :image

  . = ALIGN(4K);
  .rodata : AT(ADDR(.rodata) - PHYS_VIRT_OFFSET) {
    _srodata = .;
    *(.rodata .rodata.*)
    . = ALIGN(8);
    __init_array_start = .;
    KEEP(*(.init_array .init_array.*))
    __init_array_end = .;
    . = ALIGN(8);
    _ex_table_start = .;
    KEEP(*(.ex_table))
    _ex_table_end = .;
    . = ALIGN(8);
    __unittest_start = .;
    KEEP(*(.unittest))
    __unittest_end = .;
    . = ALIGN(8);
    __start_irq_handlers = .;
    KEEP(*(.irq_handlers))
    __stop_irq_handlers = .;
    __start_page_fault_handlers = .;
    KEEP(*(.page_fault_handlers))
    __stop_page_fault_handlers = .;
    . = ALIGN(8);
    __start_scope_local = .;
    KEEP(*(scope_local))
    __stop_scope_local = .;
    _erodata = .;
  } :image

  . = ALIGN(4K);
  .data : AT(ADDR(.data) - PHYS_VIRT_OFFSET) {
    _sdata = .;
    *(.data.boot)
    *(.data .data.*)
    *(.got .got.*)
  } :image

  . = ALIGN(64);
  .percpu : AT(ADDR(.percpu) - PHYS_VIRT_OFFSET) {
    _percpu_start = .;
    KEEP(*(.percpu .percpu.*))
    . = ALIGN(64);
    _percpu_end = .;
  } :image

  /* The kernel's own DWARF sections, embedded by the second link pass for back traces. */
  . = ALIGN(4K);
  .kdebug : AT(ADDR(.kdebug) - PHYS_VIRT_OFFSET) {
    KEEP(*(.kdebug.*))
  } :image

  . = ALIGN(4K);
  _edata = .;

  .bss (NOLOAD) : AT(ADDR(.bss) - PHYS_VIRT_OFFSET) {
    KEEP(*(.bss.boot_stack))
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4K);
  } :image
  _ekernel = .;

  /DISCARD/ : {
    *(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr)
  }
}
