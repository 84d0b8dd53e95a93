/*
 * Holds one shared set of fake memory bytes and range tables, which tests fill and the HwMemory
 * fakes read through state().
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kplat/memory.h"

namespace fake_hw {

struct State {
  std::vector<uint8_t> phys = std::vector<uint8_t>(0x4000);  // physical 0 .. 16 KiB
  std::vector<kplat::memory::MemRange> ram, rsvd, mmio, dma;
};
State& state();

template <class T>
void poke(size_t paddr, T v) {
  // memcpy allows unaligned targets, such as a 64-bit field at offset 4; paddr is not
  // bounds-checked.
  std::memcpy(state().phys.data() + paddr, &v, sizeof v);
}

}  // namespace fake_hw
