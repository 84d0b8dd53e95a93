// The ext4 engine's C runtime in the kernel: its memory on the kernel heap, each block
// carrying an 8-byte size header so that freeing needs no size, and its diagnostics on
// the kernel logger.
#include <cstdint>

#include "ext4/ext4_user.h"
#include "kalloc/kalloc.h"
#include "klogger/klogger.h"
#include "lib/panic.h"

namespace {

constexpr size_t HEADER = 8;

// The header in front of every block handed to the engine.
struct MemoryControlBlock {
  size_t size;
};

void* alloc_block(size_t size) {
  if (size > SIZE_MAX - HEADER) LIB_PANIC("ext4 allocation size overflows");
  auto r = kalloc::global_allocator().alloc(kalloc::Layout{size + HEADER, HEADER});
  if (r.is_err()) LIB_PANIC("malloc failed");
  auto* mcb = static_cast<MemoryControlBlock*>(r.unwrap());
  mcb->size = size;
  return reinterpret_cast<uint8_t*>(mcb) + HEADER;
}

}  // namespace

extern "C" {

void* ext4_user_malloc(size_t size) { return alloc_block(size); }

void* ext4_user_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) LIB_PANIC("ext4 allocation size overflows");
  void* p = alloc_block(count * size);
  __builtin_memset(p, 0, count * size);
  return p;
}

void ext4_user_free(void* ptr) {
  if (ptr == nullptr) {
    KLOG_WARN("ext4", "free a null pointer !");
    return;
  }
  if (reinterpret_cast<uintptr_t>(ptr) < HEADER + 1) LIB_PANIC("free a null pointer");
  auto* mcb = reinterpret_cast<MemoryControlBlock*>(static_cast<uint8_t*>(ptr) - HEADER);
  kalloc::global_allocator().dealloc(mcb, kalloc::Layout{mcb->size + HEADER, HEADER});
}

void ext4_user_bad_group(uint32_t group, const char* what) {
  KLOG_ERROR("ext4", "group {}: bad {}; the group is no longer used for allocation", group,
             lib::StrView(what));
}

// The engine's diagnostics: the format string itself, quoted, without its arguments.
int ext4_user_printf(const char* fmt, ...) {
  KLOG_INFO("ext4", "[ext4] {:?}", lib::StrView(fmt));
  return 0;
}
}
