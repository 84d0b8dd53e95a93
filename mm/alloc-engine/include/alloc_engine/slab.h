// Slab byte allocator: power-of-two size classes from 64 to 4096 bytes over a general
// area that serves larger (or more strictly aligned) blocks and feeds the classes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"
#include "lib/option.h"

namespace alloc_engine {

// The slab heap proper. Small requests are served from per-class free lists; an empty
// class takes a chunk of up to one page (aligned to the class size) from the general area
// and cuts it into blocks. Blocks given back to a class stay in that class until a sweep
// (sweep_classes) hands them back to the general area. The general area holds free runs
// of 64-byte granules in a treap ordered by address (the tree lives in the runs
// themselves; each node knows the largest run below it), so a free finds and merges its
// neighbours and an allocation finds the lowest run that fits in O(log runs), however
// many processes' records the heap holds. What an allocation leaves of a run below the
// largest class is cut into class blocks rather than kept as a run. Nothing is stored in
// front of a block: the caller's layout says which class or how many granules it occupies.
//
// Giving memory back: a sweep takes every free class block out of the classes
// (take_class_blocks), sorts them by address and joins neighbours into spans without the
// heap (sort_blocks, a radix sort: no tree operation per block, so a heap with hundreds of
// thousands of free blocks sweeps in a few dozen instructions per block), and hands the spans back
// (return_spans): a span that may hold or complete a page joins the runs, the rest go
// straight back to the classes. Then release_pages cuts the whole pages out of the runs
// for the caller to return to where the regions came from. trim_due says when the free bytes have
// grown by trim_step() since the last trim (or the lowest point since), so a heap whose use goes up
// and down by less never trims.
class SlabHeap {
 public:
  static constexpr size_t kMinClass = 64;
  static constexpr size_t kMaxClass = 4096;
  static constexpr size_t kNumClasses = 7;  // 64, 128, ..., 4096
  static constexpr size_t kGranule = 64;
  static constexpr size_t kChunk = 4096;  // largest chunk a class takes at once
  static constexpr size_t kPage = 4096;
  // Free bytes gained that make a trim due: this much, or 1/16 of the heap if more.
  static constexpr size_t kTrimStep = size_t(4) << 20;

  struct PageRun {
    uintptr_t start;
    size_t size;
  };
  struct Released {
    size_t count;  // entries of the caller's array filled
    bool more;     // runs past the cursor remain to look at
  };
  struct FreeRun;  // a node of the run tree, kept inside the free run (slab.cc)

  constexpr SlabHeap() = default;

  // Hands [start, start + size) to the heap; the part outside whole granules is unused.
  void add_region(uintptr_t start, size_t size);
  // A block for `layout`, or null when no free memory fits it.
  void* allocate(Layout layout);
  void deallocate(void* ptr, Layout layout);

  size_t total_bytes() const { return total_; }
  size_t available_bytes() const { return available_; }
  size_t used_bytes() const { return total_ - available_; }

  // Bytes a block of `layout` occupies (its class size, or whole granules).
  static size_t block_size(Layout layout);

  // A sweep's pieces: free memory outside the heap's lists while it is sorted, each piece
  // a list node kept in the memory itself.
  struct Span {
    Span* next;
    size_t size;
  };
  struct ClassLists {
    void* heads[kNumClasses];
  };
  // Takes the free class blocks out of the classes (constant time). Until they are handed
  // back they serve no allocation, though still counted as free.
  ClassLists take_class_blocks();
  // Buckets for sort_blocks, kept by its caller (128 KiB: not for a kernel stack). Digits
  // of up to 13 bits: the granules of 2 GiB of RAM sort in two passes.
  struct SortScratch {
    static constexpr size_t kDigitBits = 13;
    static constexpr size_t kBuckets = size_t(1) << kDigitBits;
    Span* heads[kBuckets] = {};
    Span* tails[kBuckets] = {};
  };
  // The taken blocks as spans in address order, neighbours joined. Touches only the
  // blocks and `scratch`, so it runs without the heap's lock. One walk over the blocks to
  // gather them, then one per radix pass, the last of which joins the neighbours.
  static Span* sort_blocks(ClassLists taken, SortScratch& scratch);
  // Hands back up to `max_spans` spans from the front of `*spans`: a span of the largest
  // class or more, or one next to a run, joins the runs (merging); a smaller one alone
  // goes back to the classes. Returns how many.
  size_t return_spans(Span** spans, size_t max_spans);
  // Takes whole free pages out of the runs that start at or above `*cursor`, at most
  // `max_out` pieces, while more than `keep` bytes stay free; moves the cursor past the
  // runs it looked at. The pages leave the heap (total and free bytes shrink). Runs below
  // the largest class met on the way become class blocks again.
  Released release_pages(uintptr_t* cursor, size_t keep, PageRun* out, size_t max_out);
  // At least half the free bytes the last trim left (blocks in pages that still hold live
  // ones, which every trim sorts again): a heap shrinking by a great many frees (thousands
  // of processes reaped) then sorts each block a bounded number of times, not once per step.
  size_t trim_step() const {
    const size_t s = total_ / 16 > kTrimStep ? total_ / 16 : kTrimStep;
    return s > kept_ / 2 ? s : kept_ / 2;
  }
  bool trim_due() const { return available_ > low_ + trim_step(); }
  // Whether the free bytes have grown by more than `bytes` since the last trim or the lowest
  // point since, and by half of what the last trim left or the live bytes have halved since
  // (so such trims, each of which sorts what the last one left, come a bounded number of
  // times while the heap shrinks).
  bool freed_since_trim(size_t bytes) const {
    return available_ > low_ + bytes &&
           (available_ > low_ + kept_ / 2 || used_bytes() * 2 <= used_at_trim_);
  }
  // Whether the free bytes have grown by more than `bytes` since the last trim or the lowest
  // point since, whatever the last trim left (the end of a burst of frees).
  bool freed_since_low(size_t bytes) const { return available_ > low_ + bytes; }
  // Starts the next trim's count from the free bytes now, or from `low` if less (frees that
  // came while the trim ran, which it did not see, stay due).
  void note_trimmed(size_t low = SIZE_MAX) {
    kept_ = available_;
    low_ = low < available_ ? low : available_;
    used_at_trim_ = used_bytes();
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  // Class index for `layout`, or kNumClasses when the general area serves it.
  static size_t class_of(Layout layout);
  void* general_alloc(size_t size, size_t align);
  void general_free(uintptr_t addr, size_t size);
  bool refill(size_t cls);
  // Hands [p, end) to the classes as the largest aligned blocks that fit.
  void carve(uintptr_t p, uintptr_t end);
  // [p, end) back to the heap: a run when it can serve the largest class, else classes.
  void give_back(uintptr_t p, uintptr_t end);
  void note_alloc() {
    if (available_ < low_) low_ = available_;
  }

  FreeBlock* classes_[kNumClasses] = {};
  FreeRun* runs_ = nullptr;
  size_t total_ = 0;
  size_t available_ = 0;
  // The fewest free bytes since the last trim.
  size_t low_ = 0;
  // The free bytes the last trim left, and the live bytes then.
  size_t kept_ = 0;
  size_t used_at_trim_ = 0;
};

class SlabByteAllocator {
 public:
  constexpr SlabByteAllocator() = default;

  void init_region(uintptr_t start, size_t size);
  AllocResult<void> add_region(uintptr_t start, size_t size);
  AllocResult<void*> allocate(Layout layout);
  void deallocate(void* ptr, Layout layout);
  size_t total_bytes() const;
  size_t used_bytes() const;
  size_t available_bytes() const;
  // See SlabHeap.
  SlabHeap::ClassLists take_class_blocks() { return heap.unwrap().take_class_blocks(); }
  size_t return_spans(SlabHeap::Span** spans, size_t max_spans) {
    return heap.unwrap().return_spans(spans, max_spans);
  }
  SlabHeap::Released release_pages(uintptr_t* cursor, size_t keep, SlabHeap::PageRun* out,
                                   size_t max_out) {
    return heap.unwrap().release_pages(cursor, keep, out, max_out);
  }
  bool trim_due() const { return heap.unwrap().trim_due(); }
  bool freed_since_trim(size_t bytes) const { return heap.unwrap().freed_since_trim(bytes); }
  bool freed_since_low(size_t bytes) const { return heap.unwrap().freed_since_low(bytes); }
  void note_trimmed(size_t low = SIZE_MAX) { heap.unwrap().note_trimmed(low); }

 private:
  lib::Option<SlabHeap> heap;
};

static_assert(ByteAllocator<SlabByteAllocator>);

}  // namespace alloc_engine
