/*
 * Implements the accessor's C entry points over host byte vectors, so osvm code runs in an
 * ordinary process. Tests fill regions through map; reads and writes then apply the range rule and
 * look up each byte with find. One shared State holds the regions, the access log and the accessor
 * counts, so a test starts with reset.
 */
#include "fake_vm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "osvm/osvm.h"

namespace fakevm {

State& state() {
  static State s;
  return s;
}

// Call with no accessor open: a later drop would take the zeroed count to -1.
void reset() { state() = State{}; }

void map(uintptr_t start, std::vector<uint8_t> bytes) {
  // Whole pages, as a real mapping: the bytes around the given ones are non-zero filler.
  const uintptr_t first = start & ~uintptr_t(0xfff);
  // Rounds up: 2 bytes at 0x10005 give the region 0x10000 to 0x11000.
  const uintptr_t end = (start + bytes.size() + 0xfff) & ~uintptr_t(0xfff);
  std::vector<uint8_t> page(end - first, 0xee);
  std::copy(bytes.begin(), bytes.end(), page.begin() + (start - first));
  state().regions.push_back({first, std::move(page)});
}

namespace {
uint8_t* find(uintptr_t addr) {
  for (auto& r : state().regions)
    if (addr >= r.start && addr - r.start < r.bytes.size()) return &r.bytes[addr - r.start];
  return nullptr;
}
}  // namespace

uint8_t& at(uintptr_t addr) {
  uint8_t* p = find(addr);
  if (!p) throw std::out_of_range("unmapped");
  return *p;
}

}  // namespace fakevm

using fakevm::state;

extern "C" {
void __VirtMemIo_new(osvm::MemImplState* vm) {
  vm->words[0] = 0x5157;
  ++state().open;
  ++state().opened;
}
void __VirtMemIo_drop(osvm::MemImplState* vm) {
  if (vm->words[0] != 0x5157) std::abort();
  --state().open;
}
bool __VirtMemIo_can_access(uintptr_t start, size_t len, bool) {
  if (osvm::check_access(start, len).is_err()) return false;
  // Regions are whole pages, so one probe per page is enough. From 0x10ff0 with len 0x20 the loop
  // probes only 0x10ff0; the final test covers 0x1100f on the next page.
  for (size_t i = 0; i < len; i = (i | 0xfff) + 1)
    if (!fakevm::find(start + i)) return false;
  return len == 0 || fakevm::find(start + len - 1) != nullptr;
}
bool __VirtMemIo_read_mem(osvm::MemImplState*, uintptr_t start, void* dst, size_t len,
                          osvm::MemError* err) {
  // Logged before the range check, so refused reads are recorded too.
  state().reads.push_back({start, len});
  if (osvm::check_access(start, len).is_err()) {
    *err = osvm::MemError::NoAccess;
    return false;
  }
  // A fault midway leaves the earlier bytes already in dst.
  for (size_t i = 0; i < len; ++i) {
    const uint8_t* p = fakevm::find(start + i);
    if (!p) {
      *err = osvm::MemError::NoAccess;
      return false;
    }
    static_cast<uint8_t*>(dst)[i] = *p;
  }
  return true;
}
// Every write goes through the accessor here, so the tests see each one.
bool __VirtMemIo_write_nofault(uintptr_t, const void*, size_t) { return false; }
bool __VirtMemIo_write_mem(osvm::MemImplState*, uintptr_t start, const void* src, size_t len,
                           osvm::MemError* err) {
  state().writes.push_back({start, len});
  if (osvm::check_access(start, len).is_err()) {
    *err = osvm::MemError::NoAccess;
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    uint8_t* p = fakevm::find(start + i);
    if (!p) {
      *err = osvm::MemError::NoAccess;
      return false;
    }
    *p = static_cast<const uint8_t*>(src)[i];
  }
  return true;
}
}
