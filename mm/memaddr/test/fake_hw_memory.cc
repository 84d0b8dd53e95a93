// Host fakes of the HwMemory interface for the memory-region tests: "physical" memory
// is a buffer owned by the test, and the range tables are whatever the test sets.
#include "fake_hw_memory.h"

namespace fake_hw {

State& state() {
  static State s;
  return s;
}

}  // namespace fake_hw

using kplat::memory::MemRange;

extern "C" {
const MemRange* __HwMemory_ram_regions(size_t* n) {
  *n = fake_hw::state().ram.size();
  return fake_hw::state().ram.data();
}
const MemRange* __HwMemory_rsvd_regions(size_t* n) {
  *n = fake_hw::state().rsvd.size();
  return fake_hw::state().rsvd.data();
}
const MemRange* __HwMemory_mmio_regions(size_t* n) {
  *n = fake_hw::state().mmio.size();
  return fake_hw::state().mmio.data();
}
const MemRange* __HwMemory_dma_regions(size_t* n) {
  *n = fake_hw::state().dma.size();
  return fake_hw::state().dma.data();
}
size_t __HwMemory_p2v(size_t paddr) {
  auto& mem = fake_hw::state().phys;
  if (paddr >= mem.size()) {  // the code under test must only read what the map covers
    std::fprintf(stderr, "read of physical %#zx outside the fake memory\n", paddr);
    std::abort();
  }
  return reinterpret_cast<size_t>(mem.data()) + paddr;
}
size_t __HwMemory_v2p(size_t vaddr) {
  return vaddr - reinterpret_cast<size_t>(fake_hw::state().phys.data());
}
}
