/* One read-and-execute segment from address 0 holding the headers, the dynamic tables and
   the code; no writable data, no relocations. The time page is the page below it. */
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  dynamic PT_DYNAMIC FLAGS(4);
}
SECTIONS {
  . = SIZEOF_HEADERS;
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_d : { *(.gnu.version_d) }
  .gnu.version_r : { *(.gnu.version_r) }
  .dynamic : { *(.dynamic) } :text :dynamic
  .rodata : { *(.rodata .rodata.*) } :text
  .text : { *(.text .text.*) } :text
  /DISCARD/ : { *(.data .data.* .bss .bss.* .comment .note.* .eh_frame*) }
}
