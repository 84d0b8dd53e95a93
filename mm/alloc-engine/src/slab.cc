#include "alloc_engine/slab.h"

#include <bit>

namespace alloc_engine {

const char* alloc_error_name(AllocError e) {
  switch (e) {
    case AllocError::InvalidInput:
      return "InvalidInput";
    case AllocError::MemoryOverlap:
      return "MemoryOverlap";
    case AllocError::NoMemory:
      return "NoMemory";
    case AllocError::NotAllocated:
      return "NotAllocated";
  }
  return "?";
}

size_t SlabHeap::class_of(Layout layout) {
  if (layout.size > kMaxClass || layout.align > kMaxClass) return kNumClasses;
  size_t sz = layout.size > layout.align ? layout.size : layout.align;
  if (sz < kMinClass) sz = kMinClass;
  // log2 of the class size, counted from 64 = 2^6.
  return static_cast<size_t>(std::bit_width(sz - 1)) - 6;
}

size_t SlabHeap::block_size(Layout layout) {
  size_t cls = class_of(layout);
  if (cls < kNumClasses) return kMinClass << cls;
  return align_up(layout.size == 0 ? 1 : layout.size, kGranule);
}

void SlabHeap::add_region(uintptr_t start, size_t size) {
  uintptr_t end = start + size;
  if (end < start) end = UINTPTR_MAX;
  uintptr_t s = align_up(start, kGranule);
  uintptr_t e = align_down(end, kGranule);
  if (s < start || e <= s) return;  // no whole granule
  total_ += e - s;
  available_ += e - s;
  general_free(s, e - s);
}

void SlabHeap::carve(uintptr_t p, uintptr_t end) {
  p = align_up(p, kMinClass);
  while (p < end && end - p >= kMinClass) {
    size_t size = kMaxClass;
    while (size > kMinClass && (p % size != 0 || end - p < size)) size /= 2;
    auto* b = reinterpret_cast<FreeBlock*>(p);
    const size_t cls = static_cast<size_t>(std::bit_width(size - 1)) - 6;
    b->next = classes_[cls];
    classes_[cls] = b;
    p += size;
  }
}

void SlabHeap::general_free(uintptr_t addr, size_t size) {
  // Find the runs just before and just after `addr`; frees in rising address order (a
  // batch of records released in the order they were made) start at the last one's run.
  FreeRun* prev = nullptr;
  FreeRun* next = runs_;
  if (hint_ != nullptr && reinterpret_cast<uintptr_t>(hint_) < addr) {
    prev = hint_;
    next = hint_->next;
  }
  while (next && reinterpret_cast<uintptr_t>(next) < addr) {
    prev = next;
    next = next->next;
  }
  auto* run = reinterpret_cast<FreeRun*>(addr);
  run->size = size;
  run->next = next;
  if (next && addr + size == reinterpret_cast<uintptr_t>(next)) {
    run->size += next->size;
    run->next = next->next;
  }
  if (prev && reinterpret_cast<uintptr_t>(prev) + prev->size == addr) {
    prev->size += run->size;
    prev->next = run->next;
    hint_ = prev;
  } else if (prev) {
    prev->next = run;
    hint_ = run;
  } else {
    runs_ = run;
    hint_ = run;
  }
}

void* SlabHeap::general_alloc(size_t size, size_t align) {
  if (align < kGranule) align = kGranule;
  FreeRun** link = &runs_;
  for (FreeRun* run = runs_; run; link = &run->next, run = run->next) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(run);
    uintptr_t end = begin + run->size;
    uintptr_t at = align_up(begin, align);
    if (at < begin || at > end || end - at < size) continue;
    FreeRun* after = run->next;
    // What stays free: [begin, at) and [at + size, end), both whole granules. A piece
    // smaller than the largest class becomes class blocks instead of a run, so the list
    // keeps only runs that can serve a large block or a whole chunk and its walks stay
    // short however many blocks are cut from it.
    if (at + size < end) {
      const uintptr_t tail_at = at + size;
      if (end - tail_at < kMaxClass) {
        carve(tail_at, end);
      } else {
        auto* tail = reinterpret_cast<FreeRun*>(tail_at);
        tail->size = end - tail_at;
        tail->next = after;
        after = tail;
      }
    }
    if (at > begin && at - begin >= kMaxClass) {
      run->size = at - begin;
      run->next = after;
    } else {
      if (at > begin) carve(begin, at);
      if (hint_ == run) hint_ = nullptr;
      *link = after;
    }
    return reinterpret_cast<void*>(at);
  }
  return nullptr;
}

bool SlabHeap::refill(size_t cls) {
  size_t bsize = kMinClass << cls;
  for (size_t chunk = kChunk; chunk >= bsize; chunk /= 2) {
    void* mem = general_alloc(chunk, bsize);
    if (!mem) continue;
    // Thread the blocks so the lowest address is handed out first.
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    FreeBlock* head = classes_[cls];
    for (size_t off = chunk; off > 0; off -= bsize) {
      auto* b = reinterpret_cast<FreeBlock*>(base + off - bsize);
      b->next = head;
      head = b;
    }
    classes_[cls] = head;
    return true;
  }
  return false;
}

void* SlabHeap::allocate(Layout layout) {
  size_t cls = class_of(layout);
  if (cls == kNumClasses) {
    size_t bytes = block_size(layout);
    void* p = general_alloc(bytes, layout.align);
    if (p) available_ -= bytes;
    return p;
  }
  if (!classes_[cls] && !refill(cls)) return nullptr;
  FreeBlock* b = classes_[cls];
  classes_[cls] = b->next;
  available_ -= kMinClass << cls;
  return b;
}

void SlabHeap::deallocate(void* ptr, Layout layout) {
  size_t cls = class_of(layout);
  if (cls == kNumClasses) {
    size_t bytes = block_size(layout);
    general_free(reinterpret_cast<uintptr_t>(ptr), bytes);
    available_ += bytes;
    return;
  }
  auto* b = static_cast<FreeBlock*>(ptr);
  b->next = classes_[cls];
  classes_[cls] = b;
  available_ += kMinClass << cls;
}

void SlabByteAllocator::init_region(uintptr_t start, size_t size) {
  heap.emplace();
  heap->add_region(start, size);
}

AllocResult<void> SlabByteAllocator::add_region(uintptr_t start, size_t size) {
  heap.unwrap().add_region(start, size);
  return lib::Ok();
}

AllocResult<void*> SlabByteAllocator::allocate(Layout layout) {
  void* p = heap.unwrap().allocate(layout);
  if (!p) return lib::Err(AllocError::NoMemory);
  return p;
}

void SlabByteAllocator::deallocate(void* ptr, Layout layout) {
  heap.unwrap().deallocate(ptr, layout);
}

size_t SlabByteAllocator::total_bytes() const { return heap.unwrap().total_bytes(); }
size_t SlabByteAllocator::used_bytes() const { return heap.unwrap().used_bytes(); }
size_t SlabByteAllocator::available_bytes() const { return heap.unwrap().available_bytes(); }

}  // namespace alloc_engine
