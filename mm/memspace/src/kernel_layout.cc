// Memory start-up: the kernel address space and the switch to it.
#include <atomic>

#include "kcpu/instructions.h"
#include "khal/mem.h"
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "lib/kpanic.h"
#include "lib/once.h"
#include "memspace/memspace.h"
#include "page_table/x86_64.h"

namespace memspace {

namespace {

constexpr const char* kTarget = "memspace";

// Built once at start-up and never destroyed.
constinit lib::Once<KernelAddrSpace*> KERNEL_ASPACE;

}  // namespace

lib::Result<AddrSpace, linux_sysno::Errno> new_kernel_layout_from(
    lib::Slice<const kplat::memory::MemoryRegion> regions) {
  auto made = AddrSpace::new_empty(VirtAddr(KERNEL_ASPACE_BASE), KERNEL_ASPACE_SIZE);
  if (made.is_err()) return lib::Err(made.error().to_errno());
  AddrSpace space = std::move(*made);
  for (const auto& r : regions) {
    const size_t start = memaddr::floor_4k(r.paddr.raw());
    const size_t end = memaddr::ceil_4k(r.paddr.raw() + r.size);
    auto m = space.map_linear(VirtAddr(__HwMemory_p2v(start)), PhysAddr(start), end - start,
                              mem_to_mapping_flags(r.flags));
    // Dropping the space unmaps the areas mapped so far.
    if (m.is_err()) return lib::Err(m.error().to_errno());
  }
  return space;
}

lib::Result<AddrSpace, linux_sysno::Errno> new_kernel_layout() {
  return new_kernel_layout_from(khal::mem::memory_regions().regions());
}

void init_memory_management() {
  KLOG_INFO(kTarget, "Initialize virtual memory management...");
  // The encryption bit comes from the platform's probe: none without memory encryption.
  const uint64_t mask = __MemEncryption_cbit_mask();
  const unsigned position = mask == 0 ? 0 : unsigned(__builtin_ctzll(mask));
  KLOG_DEBUG(kTarget, "SEV C-Bit position = {}", position);
  if (mask != 0) page_table::init_sev_cbit(position);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  KLOG_DEBUG(kTarget, "SEV C-Bit initialized: mask = {:#x}", page_table::get_sev_cbit_mask());

  if (KERNEL_ASPACE.is_completed()) LIB_PANIC("Already initialized");
  auto made = new_kernel_layout();
  if (made.is_err()) KPANIC("failed to initialize kernel address space: {:?}", made.error());
  KLOG_DEBUG(kTarget, "kernel address space init OK: {:?}", *made);
  bool fresh = false;
  KernelAddrSpace* kspace = KERNEL_ASPACE.call_once([&] {
    fresh = true;
    return new KernelAddrSpace(std::move(*made));
  });
  if (!fresh) LIB_PANIC("Already initialized");

  // The copy-on-write counts, one per frame of RAM, before the first fault needs them.
  init_frame_counts();

  const PhysAddr root = kspace->lock()->page_table_root();
  KLOG_DEBUG(kTarget, "root: {:?}", root);
  kcpu::write_cr3(root.raw() | page_table::get_sev_cbit_mask());
  kcpu::write_cr3(kcpu::read_cr3());
}

KernelAddrSpace& kernel_layout() {
  auto cell = KERNEL_ASPACE.get();
  if (cell.is_none()) LIB_PANIC("kernel address space is not initialized");
  return **cell;
}

}  // namespace memspace
