// Host stand-in for the engine's C runtime: the C heap with the same 8-byte size header
// the kernel runtime uses, and diagnostics on stderr.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext4/ext4_user.h"

namespace {

struct MemoryControlBlock {
  size_t size;
};
static_assert(sizeof(MemoryControlBlock) == 8);

}  // namespace

extern "C" void* ext4_user_malloc(size_t size) {
  // Without this check the sum could wrap: SIZE_MAX - 7 plus 8 gives 0, too small even for the
  // header written below.
  if (size > SIZE_MAX - sizeof(MemoryControlBlock)) return nullptr;
  auto* mcb = static_cast<MemoryControlBlock*>(std::malloc(size + sizeof(MemoryControlBlock)));
  if (!mcb) return nullptr;
  mcb->size = size;
  // The caller's pointer lies just past the header, so it must be released through ext4_user_free,
  // not std::free.
  return mcb + 1;
}

extern "C" void* ext4_user_calloc(size_t count, size_t size) {
  // Rejects a product that would wrap; testing size first avoids dividing by zero.
  if (size && count > SIZE_MAX / size) return nullptr;
  void* p = ext4_user_malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

extern "C" void ext4_user_free(void* ptr) {
  // Stepping back from null would hand std::free a bogus address, so null is reported and
  // otherwise ignored.
  if (!ptr) {
    std::fprintf(stderr, "[ext4] free a null pointer !\n");
    return;
  }
  std::free(static_cast<MemoryControlBlock*>(ptr) - 1);
}

extern "C" int ext4_user_printf(const char* fmt, ...) {
  std::fputs("[ext4] ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 0;
}

extern "C" void ext4_user_bad_group(uint32_t group, const char* what) {
  std::fprintf(stderr, "[ext4] group %u: bad %s; the group is no longer used for allocation\n",
               group, what);
}
