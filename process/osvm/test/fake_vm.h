// A fake user-memory accessor for host tests: mapped user ranges over host buffers, the
// range rule of osvm::check_access, a fault (NoAccess) on any unmapped byte, and a record
// of every access and of open accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakevm {

struct Access {
  uintptr_t start;
  size_t len;
};

struct State {
  struct Region {
    uintptr_t start;
    std::vector<uint8_t> bytes;
  };
  std::vector<Region> regions;
  std::vector<Access> reads, writes;
  int open = 0;    // accessors open now
  int opened = 0;  // accessors opened in all
};

State& state();
// Forgets every region and record.
void reset();
// Maps bytes at start, in whole 4 KiB pages (the rest of them filled with 0xee).
void map(uintptr_t start, std::vector<uint8_t> bytes);
// The mapped byte at addr (the test's view of user memory).
uint8_t& at(uintptr_t addr);

}  // namespace fakevm
