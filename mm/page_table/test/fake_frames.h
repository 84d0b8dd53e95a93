// Host stand-ins for the page table's parameters: a frame provider whose frames are
// separate heap blocks (so ASan reports leaks, double frees and use after free), and
// an architecture description that records TLB invalidations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "page_table/table64.h"
#include "page_table/x86_64.h"

namespace page_table::testing {

class FrameArena {
 public:
  // Physical frame numbers start at 1 so that no frame has address 0.
  static lib::Option<PhysAddr> alloc_frame() {
    if (budget_ == 0) return lib::None;
    if (budget_ > 0) --budget_;
    void* block = std::aligned_alloc(4096, 4096);
    std::memset(block, 0xA5, 4096);  // table code must zero what it uses
    frames_.push_back(block);
    ++live_;
    return PhysAddr(frames_.size() << 12);
  }
  static void dealloc_frame(PhysAddr pa) {
    size_t idx = (pa.raw() >> 12) - 1;
    std::free(frames_.at(idx));  // a double free is reported by ASan
    --live_;
  }
  static VirtAddr p2v(PhysAddr pa) {
    size_t idx = (pa.raw() >> 12) - 1;
    return VirtAddr::from_ptr(static_cast<uint8_t*>(frames_.at(idx)) + (pa.raw() & 0xfff));
  }

  static void reset() {
    frames_.clear();
    live_ = 0;
    budget_ = -1;
  }
  static long live() { return live_; }
  static size_t allocated() { return frames_.size(); }
  // At most n more frames (-1: unlimited).
  static void set_budget(long n) { budget_ = n; }

 private:
  static inline std::vector<void*> frames_;
  static inline long live_ = 0;
  static inline long budget_ = -1;
};

struct RecordingMetaData : PhysWidth<52> {
  static constexpr size_t LEVELS = 4;
  static constexpr size_t PA_MAX_BITS = 52;
  static constexpr size_t VA_MAX_BITS = 48;
  static void flush_tlb(lib::Option<VirtAddr> va) {
    if (va.is_some())
      singles.push_back(*va);
    else
      ++full;
  }
  // The loaded root; 0: every table counts as loaded.
  static bool is_loaded(PhysAddr root) { return loaded == 0 || loaded == root.raw(); }
  static void flush_tlb_global() { ++global; }
  static inline std::vector<VirtAddr> singles;
  static inline int full = 0;
  static inline int global = 0;
  static inline uint64_t loaded = 0;
  static void reset() {
    singles.clear();
    full = 0;
    global = 0;
    loaded = 0;
  }
};

using TestTable = PageTable64<RecordingMetaData, X64PageEntry, FrameArena>;

}  // namespace page_table::testing
