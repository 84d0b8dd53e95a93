// Until the process layer provides the user-memory accessor, nothing can reach user
// memory; its definitions replace these.
#include "lib/panic.h"
#include "osvm/osvm.h"

extern "C" {
__attribute__((weak)) void __VirtMemIo_new(osvm::MemImplState*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
__attribute__((weak)) bool __VirtMemIo_read_mem(osvm::MemImplState*, uintptr_t, void*, size_t,
                                                osvm::MemError*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
__attribute__((weak)) bool __VirtMemIo_write_mem(osvm::MemImplState*, uintptr_t, const void*,
                                                 size_t, osvm::MemError*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
__attribute__((weak)) void __VirtMemIo_drop(osvm::MemImplState*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
}
