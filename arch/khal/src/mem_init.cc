// Start-up's physical memory-region list.
#include "khal/mem.h"
#include "klogger/klogger.h"
#include "lib/kpanic.h"
#include "lib/once.h"

extern "C" {
extern char _stext[], _etext[], _srodata[], _erodata[], _sdata[], boot_stack[], boot_stack_top[],
    _ekernel[];
}

namespace khal::mem {

namespace {
constinit lib::Once<RegionList> ALL_MEM_REGIONS;

PhysAddr phys(const char* sym) { return kplat::memory::v2p(memaddr::VirtAddr::from_ptr(sym)); }
}  // namespace

void init() {
  const KernelImage image{phys(_stext), phys(_etext),     phys(_srodata),       phys(_erodata),
                          phys(_sdata), phys(boot_stack), phys(boot_stack_top), phys(_ekernel)};
  bool fresh = false;
  ALL_MEM_REGIONS.call_once([&] {
    fresh = true;
    RegionList list;
    auto r = build_region_list(platform_sources(image), list);
    if (r.is_err()) {
      if (r.error().kind != RegionError::Kind::TooManyRegions)
        KLOG_ERROR("khal::mem", "{}", r.error());
      KPANIC("{}", r.error());
    }
    return list;
  });
  if (!fresh) LIB_PANIC("Already initialized");
}

const RegionList& memory_regions() {
  auto list = ALL_MEM_REGIONS.get();
  if (list.is_none()) LIB_PANIC("memory regions are not initialized");
  return *list;
}

}  // namespace khal::mem
