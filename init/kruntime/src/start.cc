// Start-up: from the platform entry to `main` and, when it returns, to power-off.
#include <atomic>
#include <cstdint>
#include <utility>

#include "backtrace/backtrace.h"
#include "fbdevice/fbdevice.h"
#include "inputdev/inputdev.h"
#include "kalloc/kalloc.h"
#include "kcpu/instructions.h"
#include "kdriver/kdriver.h"
#include "kfs/root_fs.h"
#include "knet/network.h"
#include "khal/khal.h"
#include "khal/mem.h"
#include "kinit_setup/kinit_setup.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "krandom/chacha20.h"
#include "kruntime/datetime.h"
#include "kruntime/kruntime.h"
#include "kruntime/tick.h"
#include "ktask/api.h"
#include "memspace/memspace.h"

extern "C" {
extern char _sbss[], _ekernel[], _stext[], _etext[];
}

// The log level set at start-up: the build option, unless an image links its own choice
// (the test images that check the info-level start-up lines do).
extern "C" __attribute__((weak)) const char* talvex_log_level() { return TALVEX_LOG_LEVEL; }

namespace kruntime {

std::atomic<size_t> INITED_CPUS{0};

namespace {

constexpr const char* LOGO = R"(
  _        _
 | |_ __ _| |_   _______  __
 | __/ _` | \ \ / / _ \ \/ /
 | || (_| | |\ V /  __/>  <
  \__\__,_|_| \_/ \___/_/\_\
)";

// The zero-initialised data is cleared byte by byte through a volatile pointer, so the
// compiler cannot turn the loop into a call before anything is set up.
void clear_bss() {
  for (volatile char* p = _sbss; p < _ekernel; ++p) *p = 0;
}

// The heap's first region: the first FREE region at or above the kernel's end, else the
// largest FREE region (the later one on a tie). Every other FREE region joins the page
// allocator after it, so pages and heap growth come from all RAM (above 4 GiB too); the
// UNCACHED region becomes the DMA page allocator's.
void init_allocator() {
  using kplat::memory::MemFlags;
  KLOG_INFO("kruntime", "Initialize global memory allocator...");
  KLOG_INFO("kruntime", "  use {} allocator.", "slab");
  const auto& regions = khal::mem::memory_regions();
  const size_t ekernel = kplat::memory::v2p(memaddr::VirtAddr::from_ptr(_ekernel)).as_usize();
  const kplat::memory::MemoryRegion* first = nullptr;
  for (const auto& r : regions)
    if (r.flags.contains(MemFlags::FREE) && r.paddr.as_usize() >= ekernel) {
      first = &r;
      break;
    }
  if (first == nullptr)
    for (const auto& r : regions)
      if (r.flags.contains(MemFlags::FREE) && (first == nullptr || r.size >= first->size))
        first = &r;
  if (first == nullptr) LIB_PANIC("no free memory region found!!");
  kalloc::global_init(__HwMemory_p2v(first->paddr.as_usize()), first->size);
  for (const auto& r : regions) {
    if (!r.flags.contains(MemFlags::FREE) || r.paddr == first->paddr) continue;
    auto added = kalloc::global_add_memory(__HwMemory_p2v(r.paddr.as_usize()), r.size);
    if (added.is_err()) KPANIC("add heap memory region failed: {:?}", added.error());
  }
  for (const auto& r : regions)
    if (r.flags.contains(MemFlags::UNCACHED))
      kalloc::global_init_dma_page_allocator(__HwMemory_p2v(r.paddr.as_usize()), r.size);
}

void print_banner() {
  kplat::io::_sys_log("{}\n", LOGO);
  kplat::io::_sys_log(
      "arch = {}\n"
      "platform = {}\n"
      "target = {}\n"
      "build_mode = {}\n"
      "log_level = {}\n"
      "backtrace = {}\n"
      "smp = {}\n\n",
      "x86_64", "x86-csv", "x86_64-unknown-none", "release", talvex_log_level(), "true", "1");
  char when[64];
  format_utc(int64_t(kplat::timer::wall_ns()), when, sizeof when);
  kplat::io::_sys_log("Boot at {}\n\n", static_cast<const char*>(when));
}

}  // namespace

}  // namespace kruntime

extern "C" [[noreturn]] void __kplat_main(size_t cpu_id, size_t boot_arg) {
  using namespace kruntime;
  // 1. Zero-initialised data.
  clear_bss();
  // 2. Per-CPU block and GS base.
  kplat::cpu::boot_cpu_init(cpu_id);
  // 3. Boot argument, descriptor tables, console, clock, RAM list.
  khal::early_init(cpu_id, boot_arg);
  // 4-5. Banner and boot time.
  print_banner();
  // 6-7. Logging.
  klogger::init_klogger();
  klogger::set_log_level(talvex_log_level());
  KLOG_INFO("kruntime", "Logging is enabled.");
  KLOG_INFO("kruntime", "Primary CPU {} started, arg = {:#x}.", cpu_id, boot_arg);
  // 8. Physical memory regions.
  khal::mem::init();
  KLOG_INFO("kruntime", "{}", khal::mem::kRegionListHeader);
  for (const auto& r : khal::mem::memory_regions())
    KLOG_INFO("kruntime", "{}", khal::mem::RegionLine{r});
  // 9-11. Kernel heap and DMA page allocator.
  init_allocator();
  // 12. Back traces.
  // Frame pointers are accepted anywhere in the kernel's half; every walk is narrowed to the
  // stack it runs on (task stacks come from the heap, below or above the boot stack).
  backtrace::init({reinterpret_cast<uintptr_t>(_stext), reinterpret_cast<uintptr_t>(_etext)},
                  {__HwMemory_p2v(0), UINTPTR_MAX});
  // The kernel's random generator, seeded from RDSEED or RDRAND (a machine with neither
  // stops here).
  krandom::init();
  KLOG_DEBUG("kruntime", "Random generator seeded by {}.", krandom::EntropySource::kind());
  // 13. Kernel address space.
  memspace::init_memory_management();
  // 14. Interrupt controllers and the one-shot timer.
  KLOG_INFO("kruntime", "Initialize platform devices...");
  kplat::boot::final_init(cpu_id, boot_arg);
  // 15. Scheduler: from here on this code runs as the task "main".
  ktask::api::init_scheduler();
  // 16. Devices: one PCI scan.
  kdriver::AllDevices devices = kdriver::init_drivers();
  // 17. The root file system takes the block devices, the network its cards; the frame
  // buffer and input front ends take theirs, and vsock binds its device.
  kfs::init_filesystems(std::move(devices.block));
  kdriver::DeviceContainer<kdriver::NetDev> nics;
  std::swap(nics, devices.net);
  knet::init_network(std::move(nics));
  kdriver::DeviceContainer<kdriver::VsockDev> vsocks;
  std::swap(vsocks, devices.vsock);
  knet::init_vsock(std::move(vsocks));
  auto displays = std::move(devices.display);
  auto inputs = std::move(devices.input);
  kdriver::park_devices(std::move(devices));
  fbdevice::fb_init(std::move(displays));
  inputdev::init_input(std::move(inputs));
  // 18. Timer interrupt handler.
  KLOG_INFO("kruntime", "Initialize interrupt handlers...");
  init_interrupt();
  // 19.
  kcpu::sti();
  // 20.
  kinit_setup::init_cb();
  // 21.
  KLOG_INFO("kruntime", "Primary CPU {} init OK.", cpu_id);
  INITED_CPUS.fetch_add(1, std::memory_order_acq_rel);
  while (INITED_CPUS.load(std::memory_order_acquire) != 1) kcpu::pause();
  // 22. The first task; its exit powers the machine off.
  main();
  ktask::api::exit(0);
}
