// The user-memory accessor of images without a process layer (linked only into those):
// nothing can reach user memory there. An image with the process layer links its
// definitions instead, and one with neither fails to link.
#include "lib/panic.h"
#include "osvm/osvm.h"

extern "C" {
void __VirtMemIo_new(osvm::MemImplState*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
bool __VirtMemIo_read_mem(osvm::MemImplState*, uintptr_t, void*, size_t,
                                                osvm::MemError*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
bool __VirtMemIo_write_mem(osvm::MemImplState*, uintptr_t, const void*,
                                                 size_t, osvm::MemError*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
void __VirtMemIo_drop(osvm::MemImplState*) {
  LIB_PANIC("no VirtMemIo implementation in this image");
}
}
