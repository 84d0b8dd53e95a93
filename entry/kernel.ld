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
    /* Coverage counters and their records (the coverage build only): written by the
       instrumented code from the first instruction on, so they belong in writable data. */
    . = ALIGN(8);
    __start___llvm_prf_cnts = .;
    KEEP(*(__llvm_prf_cnts))
    __stop___llvm_prf_cnts = .;
    . = ALIGN(8);
    __start___llvm_prf_data = .;
    KEEP(*(__llvm_prf_data))
    __stop___llvm_prf_data = .;
  } :image

  /* The function names of the coverage records. llvm-cov finds them in the image by this
     section name, so they get an output section of their own. */
  __llvm_prf_names : AT(ADDR(__llvm_prf_names) - PHYS_VIRT_OFFSET) {
    __start___llvm_prf_names = .;
    KEEP(*(__llvm_prf_names))
    __stop___llvm_prf_names = .;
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

  /* The coverage mapping stays in the file for llvm-cov and is not loaded. */
  __llvm_covfun 0 : { KEEP(*(__llvm_covfun)) }
  __llvm_covmap 0 : { KEEP(*(__llvm_covmap)) }

  /DISCARD/ : {
    *(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr)
  }
}
