// The platform's memory interface: the RAM list from the Multiboot memory map, the fixed
// reserved, device and DMA tables, and the kernel's direct map.
#include "kplat/kplat.h"
#include "kplat/memory.h"
#include "lib/kpanic.h"
#include "lib/once.h"
#include "lib/stage_profile.h"
#include "x86_csv/multiboot.h"

extern "C" {
extern char _stext[], _ekernel[];
}

namespace x86_csv::mem {

namespace {
// Set once by init and not changed afterwards; __HwMemory_ram_regions panics until then.
constinit lib::Once<RamRanges> RAM_REGIONS;
constexpr size_t PHYS_VIRT_OFFSET = 0xffff800000000000;
// Copied at start-up: the memory holding the boot loader's string becomes heap.
constinit char BOOT_CMDLINE[256] = {};
constinit size_t BOOT_CMDLINE_LEN = 0;
}  // namespace

lib::StrView boot_command_line() { return lib::StrView(BOOT_CMDLINE, BOOT_CMDLINE_LEN); }

// Gives the value of the first word of the form key=value. With key "profile", the word
// profile=stages leaves "=stages" and then "stages"; a longer name such as profiler=1 leaves
// "r=1", fails the second test and the search goes on. A bare key without "=" counts as absent.
lib::Option<lib::StrView> boot_option(lib::StrView key) {
  for (lib::StrView word : boot_command_line().split_ascii_whitespace()) {
    auto rest = word.strip_prefix(key);
    if (rest.is_some()) {
      auto value = rest->strip_prefix("=");
      if (value.is_some()) return *value;
    }
  }
  return lib::None;
}

void init(size_t info_paddr) {
  // Physical extent of the image, so that the collector does not drop the RAM range the kernel
  // sits in.
  const PhysAddrRange kernel(kplat::memory::v2p(memaddr::VirtAddr::from_ptr(_stext)),
                             kplat::memory::v2p(memaddr::VirtAddr::from_ptr(_ekernel)));
  // The copy comes first because boot_option reads BOOT_CMDLINE, not the loader's memory.
  BOOT_CMDLINE_LEN =
      read_multiboot_cmdline(PhysAddr(info_paddr), BOOT_CMDLINE, sizeof BOOT_CMDLINE);
  if (auto p = boot_option("profile"); p.is_some() && *p == "stages")
    lib::prof::g_enabled.store(true, std::memory_order_relaxed);
  auto scan = read_multiboot_ram(PhysAddr(info_paddr), kernel);
  if (scan.is_err()) KPANIC("{}", scan.error());
  kplat::io::_sys_log("{}", RamReport{*scan});
  // The closure runs on the first call alone, so a second init leaves fresh false and panics.
  bool fresh = false;
  RAM_REGIONS.call_once([&] {
    fresh = true;
    return scan->ram;
  });
  if (!fresh) LIB_PANIC("Already initialized");
}

}  // namespace x86_csv::mem

using kplat::memory::MemRange;

extern "C" {

const MemRange* __HwMemory_ram_regions(size_t* count) {
  auto ram = x86_csv::mem::RAM_REGIONS.get();
  if (ram.is_none()) LIB_PANIC("RAM regions are not initialized");
  *count = ram->len();
  return ram->ranges().data();
}
const MemRange* __HwMemory_rsvd_regions(size_t* count) {
  *count = sizeof(x86_csv::mem::RSVD_REGIONS) / sizeof(MemRange);
  return x86_csv::mem::RSVD_REGIONS;
}
const MemRange* __HwMemory_mmio_regions(size_t* count) {
  *count = sizeof(x86_csv::mem::MMIO_REGIONS) / sizeof(MemRange);
  return x86_csv::mem::MMIO_REGIONS;
}
const MemRange* __HwMemory_dma_regions(size_t* count) {
  *count = sizeof(x86_csv::mem::DMA_REGIONS) / sizeof(MemRange);
  return x86_csv::mem::DMA_REGIONS;
}
// Fixed offset without a range check: physical 0x100000 is virtual 0xffff800000100000, and v2p
// undoes this for direct-map addresses.
size_t __HwMemory_p2v(size_t paddr) { return paddr + x86_csv::mem::PHYS_VIRT_OFFSET; }
size_t __HwMemory_v2p(size_t vaddr) { return vaddr - x86_csv::mem::PHYS_VIRT_OFFSET; }
}
