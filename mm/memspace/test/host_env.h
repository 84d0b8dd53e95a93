// Host environment of the address-space tests: a block of fake physical memory (physical
// address p is byte p of the block) that the kernel heap manages, the platform hooks that
// reach it, and a captured log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kalloc/kalloc.h"
#include "memaddr/addr.h"

namespace memspace_test {

// Fake physical memory: [kPhysBase, kPhysBase + kPhysSize) is the heap.
inline constexpr size_t kPhysBase = 0x200000;
inline constexpr size_t kPhysSize = 64 << 20;

// Sets the heap up on first use.
void ensure_heap();
size_t usage(kalloc::UsageKind kind);
const std::string& log_text();
void clear_log();
// Takes every free page of the heap but `leave` while it lives.
class HeapExhaust {
 public:
  explicit HeapExhaust(size_t leave = 0);
  ~HeapExhaust();
  HeapExhaust(const HeapExhaust&) = delete;
  HeapExhaust& operator=(const HeapExhaust&) = delete;

 private:
  std::vector<uintptr_t> pages_;
};

}  // namespace memspace_test
