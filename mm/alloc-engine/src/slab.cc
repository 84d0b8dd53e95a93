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

// A free run, and its node in the run tree: a treap keyed by address whose priorities are
// a hash of the address, so no random source is needed and the same runs give the same
// shape.
struct SlabHeap::FreeRun {
  size_t size;
  size_t max;  // the largest size in this node's subtree
  FreeRun* left;
  FreeRun* right;
};

namespace {

using Run = SlabHeap::FreeRun;
static_assert(sizeof(SlabHeap::FreeRun) <= SlabHeap::kGranule);

uintptr_t at(const Run* r) { return reinterpret_cast<uintptr_t>(r); }
uint64_t prio(const Run* r) {
  uint64_t x = at(r);
  x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdull;
  x = (x ^ (x >> 33)) * 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

void pull(Run* n) {
  size_t m = n->size;
  if (n->left && n->left->max > m) m = n->left->max;
  if (n->right && n->right->max > m) m = n->right->max;
  n->max = m;
}

// Splits `t` into the runs below `key` and those at or above it.
void split(Run* t, uintptr_t key, Run** lo, Run** hi) {
  if (t == nullptr) {
    *lo = *hi = nullptr;
  } else if (at(t) < key) {
    split(t->right, key, &t->right, hi);
    *lo = t;
    pull(t);
  } else {
    split(t->left, key, lo, &t->left);
    *hi = t;
    pull(t);
  }
}

// Joins two trees, every run of `a` below every run of `b`.
Run* join(Run* a, Run* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (prio(a) > prio(b)) {
    a->right = join(a->right, b);
    pull(a);
    return a;
  }
  b->left = join(a, b->left);
  pull(b);
  return b;
}

Run* pop_lowest(Run** t) {
  Run* n = *t;
  if (n->left == nullptr) {
    *t = n->right;
    return n;
  }
  Run* m = pop_lowest(&n->left);
  pull(n);
  return m;
}

Run* pop_highest(Run** t) {
  Run* n = *t;
  if (n->right == nullptr) {
    *t = n->left;
    return n;
  }
  Run* m = pop_highest(&n->right);
  pull(n);
  return m;
}

Run* make_run(uintptr_t addr, size_t size) {
  auto* r = reinterpret_cast<Run*>(addr);
  r->size = r->max = size;
  r->left = r->right = nullptr;
  return r;
}

// Where a block of `size` bytes aligned to `align` starts in `r`, or 0 when it does not fit.
uintptr_t fit(const Run* r, size_t size, size_t align) {
  const uintptr_t begin = at(r), end = begin + r->size;
  const uintptr_t a = align_up(begin, align);
  if (a < begin || a > end || end - a < size) return 0;
  return a;
}

// The lowest run that holds the block; subtrees whose largest run is too small are skipped.
Run* lowest_fit(Run* t, size_t size, size_t align) {
  if (t == nullptr || t->max < size) return nullptr;
  if (Run* r = lowest_fit(t->left, size, align)) return r;
  if (fit(t, size, align) != 0) return t;
  return lowest_fit(t->right, size, align);
}

// The lowest run starting at or above `key`.
Run* lower_bound(Run* t, uintptr_t key) {
  Run* best = nullptr;
  while (t != nullptr) {
    if (at(t) >= key) {
      best = t;
      t = t->left;
    } else {
      t = t->right;
    }
  }
  return best;
}

}  // namespace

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
  // New room is not a reason to trim.
  low_ += e - s;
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

void SlabHeap::give_back(uintptr_t p, uintptr_t end) {
  if (end <= p) return;
  if (end - p < kMaxClass) {
    carve(p, end);
  } else {
    Run *lo, *hi;
    split(runs_, p, &lo, &hi);
    runs_ = join(join(lo, make_run(p, end - p)), hi);
  }
}

void SlabHeap::general_free(uintptr_t addr, size_t size) {
  Run *lo, *hi;
  split(runs_, addr, &lo, &hi);
  if (lo != nullptr) {
    Run* prev = lo;
    while (prev->right) prev = prev->right;
    if (at(prev) + prev->size == addr) {
      (void)pop_highest(&lo);
      addr = at(prev);
      size += prev->size;
    }
  }
  if (hi != nullptr) {
    Run* next = hi;
    while (next->left) next = next->left;
    if (addr + size == at(next)) {
      (void)pop_lowest(&hi);
      size += next->size;
    }
  }
  runs_ = join(join(lo, make_run(addr, size)), hi);
}

void* SlabHeap::general_alloc(size_t size, size_t align) {
  if (align < kGranule) align = kGranule;
  Run* run = lowest_fit(runs_, size, align);
  if (run == nullptr) return nullptr;
  const uintptr_t begin = at(run), end = begin + run->size, a = fit(run, size, align);
  Run *lo, *hi;
  split(runs_, begin, &lo, &hi);
  (void)pop_lowest(&hi);  // the run itself
  runs_ = join(lo, hi);
  // What stays free: [begin, a) and [a + size, end), both whole granules. A piece
  // smaller than the largest class becomes class blocks instead of a run, so the tree
  // keeps only runs that can serve a large block or a whole chunk.
  give_back(begin, a);
  give_back(a + size, end);
  return reinterpret_cast<void*>(a);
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
    if (p) {
      available_ -= bytes;
      note_alloc();
    }
    return p;
  }
  if (!classes_[cls] && !refill(cls)) return nullptr;
  FreeBlock* b = classes_[cls];
  classes_[cls] = b->next;
  available_ -= kMinClass << cls;
  note_alloc();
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

SlabHeap::ClassLists SlabHeap::take_class_blocks() {
  ClassLists out;
  for (size_t cls = 0; cls < kNumClasses; ++cls) {
    out.heads[cls] = classes_[cls];
    classes_[cls] = nullptr;
  }
  return out;
}

namespace {

using Span = SlabHeap::Span;

// The closest run below `key`, or null.
Run* below(Run* t, uintptr_t key) {
  Run* best = nullptr;
  while (t != nullptr) {
    if (at(t) < key) {
      best = t;
      t = t->right;
    } else {
      t = t->left;
    }
  }
  return best;
}

}  // namespace

SlabHeap::Span* SlabHeap::sort_blocks(ClassLists taken, SortScratch& scratch) {
  Span* all = nullptr;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  size_t count = 0;
  for (size_t cls = 0; cls < kNumClasses; ++cls) {
    for (auto* b = static_cast<FreeBlock*>(taken.heads[cls]); b != nullptr; ++count) {
      auto* s = reinterpret_cast<Span*>(b);
      b = b->next;
      s->size = kMinClass << cls;
      s->next = all;
      all = s;
      const uintptr_t p = reinterpret_cast<uintptr_t>(s);
      if (p < lo) lo = p;
      if (p > hi) hi = p;
    }
  }
  // A least-significant-digit radix sort on the granule index above the lowest block:
  // each pass deals the list into buckets in order and strings them together again. The
  // digits are as wide as the buckets allow, but not much wider than the count of blocks
  // (emptying and stringing the buckets costs a step each), and of equal width.
  const size_t bits = static_cast<size_t>(std::bit_width((hi - lo) / kGranule));
  if (bits == 0) return all;  // no block, or one
  size_t cap = static_cast<size_t>(std::bit_width(count));
  if (cap < 8) cap = 8;
  if (cap > SortScratch::kDigitBits) cap = SortScratch::kDigitBits;
  const size_t passes = (bits + cap - 1) / cap;
  const size_t width = (bits + passes - 1) / passes;
  const size_t buckets = size_t(1) << width;
  auto end_of = [](const Span* s) { return reinterpret_cast<uintptr_t>(s) + s->size; };
  for (size_t pass = 0; pass < passes; ++pass) {
    // Blocks next to each other in a bucket of the last pass are neighbours in the sorted
    // order: joined as they are dealt.
    const bool last = pass + 1 == passes;
    const size_t shift = pass * width;
    for (size_t d = 0; d < buckets; ++d) scratch.heads[d] = nullptr;
    for (Span* s = all; s != nullptr;) {
      Span* const next = s->next;
      const size_t d = ((reinterpret_cast<uintptr_t>(s) - lo) / kGranule >> shift) & (buckets - 1);
      Span* const t = scratch.tails[d];
      if (scratch.heads[d] == nullptr) {
        scratch.heads[d] = s;
        scratch.tails[d] = s;
      } else if (last && end_of(t) == reinterpret_cast<uintptr_t>(s)) {
        t->size += s->size;
      } else {
        t->next = s;
        scratch.tails[d] = s;
      }
      s = next;
    }
    // A bucket's tail has a stale link until the next bucket is strung to it. In the last
    // pass a bucket's first span may continue the previous bucket's last.
    Span** link = &all;
    Span* prev = nullptr;
    for (size_t d = 0; d < buckets; ++d) {
      Span* h = scratch.heads[d];
      if (h == nullptr) continue;
      if (last && prev != nullptr && end_of(prev) == reinterpret_cast<uintptr_t>(h)) {
        prev->size += h->size;
        if (h == scratch.tails[d]) continue;
        h = h->next;
      }
      *link = h;
      prev = scratch.tails[d];
      link = &prev->next;
    }
    *link = nullptr;
  }
  return all;
}

size_t SlabHeap::return_spans(Span** spans, size_t max_spans) {
  size_t n = 0;
  for (; n < max_spans && *spans != nullptr; ++n) {
    Span* s = *spans;
    *spans = s->next;
    const uintptr_t p = reinterpret_cast<uintptr_t>(s), end = p + s->size;
    // Only a span that holds a page, or one a run completes, can give pages back; the
    // rest would be cut into class blocks again by the release.
    auto touches_run = [&] {
      const Run* prev = below(runs_, p);
      const Run* next = lower_bound(runs_, end);
      return (prev != nullptr && at(prev) + prev->size == p) ||
             (next != nullptr && at(next) == end);
    };
    if (end - p >= kMaxClass || touches_run())
      general_free(p, end - p);
    else
      carve(p, end);
  }
  return n;
}

SlabHeap::Released SlabHeap::release_pages(uintptr_t* cursor, size_t keep, PageRun* out,
                                           size_t max_out) {
  Released r{0, true};
  while (r.count < max_out) {
    if (available_ <= keep) return Released{r.count, false};
    Run* run = lower_bound(runs_, *cursor);
    if (run == nullptr) return Released{r.count, false};
    const uintptr_t begin = at(run), end = begin + run->size;
    *cursor = end;
    uintptr_t pb = align_up(begin, kPage), pe = align_down(end, kPage);
    if (pe > pb && (pe - pb) > available_ - keep) pe = pb + align_down(available_ - keep, kPage);
    if (pe <= pb && run->size >= kMaxClass) continue;
    Run *lo, *hi;
    split(runs_, begin, &lo, &hi);
    (void)pop_lowest(&hi);
    runs_ = join(lo, hi);
    if (pe <= pb) {
      carve(begin, end);
      continue;
    }
    give_back(begin, pb);
    give_back(pe, end);
    total_ -= pe - pb;
    available_ -= pe - pb;
    out[r.count++] = PageRun{pb, pe - pb};
  }
  return r;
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
