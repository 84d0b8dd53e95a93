/*
 * Serves variable-size blocks from pools, keeping free blocks in lists by size class, with two
 * levels of bitmaps marking the lists that hold something. An allocation finds a class through the
 * bitmaps, unlinks a block, splits off an aligned front and a spare tail, and returns the address
 * just past the header. A free steps back to that header and merges the block with free physical
 * neighbours before listing it. Each header's flags describe both its own block and the one before
 * it, so a state change must also update the following header.
 */
#include "alloc_engine/tlsf.h"

#include <bit>

#include "lib/panic.h"

namespace alloc_engine {

namespace {
// Largest block size the classes cover: first level 27 holds sizes below 2^36.
constexpr size_t kSizeLimit = size_t{1} << (Tlsf::kFlCount + 8);
}  // namespace

void Tlsf::mapping(size_t size, size_t* fl, size_t* sl) {
  if (size < kSmallLimit) {
    *fl = 0;
    *sl = size / kAlign;
    return;
  }
  // For 5000 bytes msb is 12, so the first level is 4, spanning 4096 to 8191. The bits below the
  // top one pick the slice; subtracting kSlCount drops the top bit.
  size_t msb = std::bit_width(size) - 1;
  *fl = msb - 8;
  *sl = (size >> (msb - kSlLog2)) - kSlCount;
}

void Tlsf::insert(Block* b) {
  size_t fl, sl;
  mapping(size_of(b), &fl, &sl);
  Block* head = heads_[fl][sl];
  b->prev_free = nullptr;
  b->next_free = head;
  if (head) head->prev_free = b;
  heads_[fl][sl] = b;
  fl_bitmap_ |= 1u << fl;
  sl_bitmap_[fl] |= 1u << sl;
}

// The list is found from the size in the header, so a block must be removed before its size
// changes.
void Tlsf::remove(Block* b) {
  size_t fl, sl;
  mapping(size_of(b), &fl, &sl);
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  if (b->prev_free) {
    b->prev_free->next_free = b->next_free;
  } else {
    heads_[fl][sl] = b->next_free;
    if (!b->next_free) {
      sl_bitmap_[fl] &= ~(1u << sl);
      if (!sl_bitmap_[fl]) fl_bitmap_ &= ~(1u << fl);
    }
  }
}

Tlsf::Block* Tlsf::find_suitable(size_t size) {
  if (size >= kSizeLimit) return nullptr;
  // Round the request up to the start of the next class so that every block of the class
  // found is large enough.
  size_t rounded = size;
  if (size >= kSmallLimit) rounded += (size_t{1} << (std::bit_width(size) - 1 - kSlLog2)) - 1;
  size_t fl, sl;
  if (rounded < kSizeLimit) {
    mapping(rounded, &fl, &sl);
    uint32_t sl_map = sl_bitmap_[fl] & (~uint32_t{0} << sl);
    if (!sl_map) {
      uint32_t fl_map = fl + 1 < 32 ? fl_bitmap_ & (~uint32_t{0} << (fl + 1)) : 0;
      if (fl_map) {
        fl = std::countr_zero(fl_map);
        sl_map = sl_bitmap_[fl];
      }
    }
    if (sl_map) return heads_[fl][std::countr_zero(sl_map)];
  }
  // No class above holds a block: a block of the request's own class may still fit.
  mapping(size, &fl, &sl);
  for (Block* b = heads_[fl][sl]; b; b = b->next_free)
    if (size_of(b) >= size) return b;
  return nullptr;
}

bool Tlsf::add_pool(uintptr_t start, size_t size) {
  uintptr_t end = start + size;
  if (end < start) return false;
  uintptr_t s = align_up(start, kAlign);
  uintptr_t e = align_down(end, kAlign);
  if (s < start || e <= s || e - s < kMinBlock + kHeader) return false;
  size_t bsize = e - s - kHeader;
  if (bsize >= kSizeLimit) return false;
  auto* b = reinterpret_cast<Block*>(s);
  b->prev_phys = nullptr;
  b->size_flags = bsize | kFree;
  // The sentinel has size zero and is not marked free, so merging stops at the pool's end.
  auto* sentinel = reinterpret_cast<Block*>(e - kHeader);
  sentinel->prev_phys = b;
  sentinel->size_flags = kPrevFree;
  insert(b);
  return true;
}

void Tlsf::trim(Block* b, size_t size) {
  size_t total = size_of(b);
  // A remainder too small to be a block stays with the allocation.
  if (total - size < kMinBlock) return;
  auto* rest = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(b) + size);
  rest->size_flags = (total - size) | kFree;
  b->size_flags = size | (b->size_flags & (kFree | kPrevFree));
  Block* next = next_phys(rest);
  next->prev_phys = rest;
  next->size_flags |= kPrevFree;
  insert(rest);
}

void* Tlsf::allocate(size_t size, size_t align) {
  if (size >= kSizeLimit || align >= kSizeLimit) return nullptr;
  size_t need = (size < kAlign ? kAlign : align_up(size, kAlign)) + kHeader;
  // The extra room covers the worst front gap. With align 64 and a payload at 0x1030 the gap is
  // 16; if that is below kMinBlock it grows to 80.
  size_t search = align > kAlign ? need + align + kMinBlock : need;
  Block* b = find_suitable(search);
  if (!b) return nullptr;
  remove(b);
  if (align > kAlign) {
    uintptr_t payload = reinterpret_cast<uintptr_t>(b) + kHeader;
    size_t gap = align_up(payload, align) - payload;
    if (gap != 0 && gap < kMinBlock) gap += align;  // the front part must hold a free block
    if (gap != 0) {
      auto* nb = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(b) + gap);
      nb->size_flags = (size_of(b) - gap) | kPrevFree;
      nb->prev_phys = b;
      b->size_flags = gap | kFree | (b->size_flags & kPrevFree);
      insert(b);
      b = nb;
    }
  }
  b->size_flags &= ~kFree;
  next_phys(b)->size_flags &= ~kPrevFree;
  trim(b, need);
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(b) + kHeader);
}

void Tlsf::release(Block* b) {
  if (b->size_flags & kPrevFree) {
    Block* prev = b->prev_phys;
    remove(prev);
    // Adding a bare size keeps prev's own flags, including kFree.
    prev->size_flags += size_of(b);
    b = prev;
  }
  Block* next = next_phys(b);
  if (next->size_flags & kFree) {
    remove(next);
    b->size_flags += size_of(next);
  }
  // Merging moved the block's end, so the header now following it must learn where its free
  // predecessor starts.
  next = next_phys(b);
  next->prev_phys = b;
  next->size_flags |= kPrevFree;
  insert(b);
}

void Tlsf::deallocate(void* ptr) {
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(ptr) - kHeader);
  b->size_flags |= kFree;
  release(b);
}

void TlsfByteAllocator::init_region(uintptr_t start, size_t size) {
  if (!inner_.add_pool(start, size)) LIB_PANIC("region unusable for the TLSF allocator");
  pool_bytes_ += size;
}

AllocResult<void> TlsfByteAllocator::add_region(uintptr_t start, size_t size) {
  init_region(start, size);
  return lib::Ok();
}

AllocResult<void*> TlsfByteAllocator::allocate(Layout layout) {
  void* p = inner_.allocate(layout.size, layout.align);
  if (!p) return lib::Err(AllocError::NoMemory);
  // Counts the requested bytes, without header or rounding, so deallocate needs the same
  // layout.size to balance it.
  used_bytes_ += layout.size;
  return p;
}

void TlsfByteAllocator::deallocate(void* ptr, Layout layout) {
  inner_.deallocate(ptr);
  used_bytes_ -= layout.size;
}

}  // namespace alloc_engine
