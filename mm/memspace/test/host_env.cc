/*
 * Backs the kernel heap with one anonymous host mapping and implements the platform hooks as plain
 * arithmetic on its base. The usage counters and HeapExhaust work on the same global allocator, so
 * ensure_heap has to run before them. Logger output collects in one process-wide string until
 * clear_log empties it.
 */
#include "host_env.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "klogger/klogger.h"
#include "kplat/memory.h"

namespace {

uint8_t* g_phys = nullptr;  // byte 0 of the fake physical memory
std::string g_log;

uint8_t* phys_block() {
  if (g_phys == nullptr) {
    // Aligned to 2 MiB so that large frames are aligned physically as well.
    const size_t total = memspace_test::kPhysBase + memspace_test::kPhysSize + (2 << 20);
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    // Rounds up to a 2 MiB boundary, e.g. 0x7f0000001000 becomes 0x7f0000200000. This skips less
    // than 2 MiB, which the extra 2 MiB in the total covers.
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + (2 << 20) - 1) & ~uintptr_t((2 << 20) - 1);
    g_phys = reinterpret_cast<uint8_t*>(a);
  }
  return g_phys;
}

}  // namespace

extern "C" {
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}

bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }

// The fake physical memory as the one RAM region (it sizes the frame counts).
const kplat::memory::MemRange* __HwMemory_ram_regions(size_t* count) {
  static const kplat::memory::MemRange ram{memspace_test::kPhysBase, memspace_test::kPhysSize};
  *count = 1;
  return &ram;
}
// Physical 0x200000 is base + 0x200000; v2p subtracts the same base, so the two are inverses.
size_t __HwMemory_p2v(size_t paddr) { return reinterpret_cast<size_t>(phys_block()) + paddr; }
size_t __HwMemory_v2p(size_t vaddr) { return vaddr - reinterpret_cast<size_t>(phys_block()); }
}

namespace memspace_test {

void ensure_heap() {
  static bool done = false;
  if (done) return;
  done = true;
  klogger::init_klogger();
  klogger::set_log_level("debug");
  kalloc::global_init(__HwMemory_p2v(kPhysBase), kPhysSize);
}

size_t usage(kalloc::UsageKind kind) { return kalloc::global_allocator().usages().get(kind); }
const std::string& log_text() { return g_log; }
void clear_log() { g_log.clear(); }

HeapExhaust::HeapExhaust(size_t leave) {
  auto& heap = kalloc::global_allocator();
  for (;;) {
    auto r = heap.alloc_pages(1, 4096, kalloc::UsageKind::Global);
    if (r.is_err()) break;
    pages_.push_back(*r);
  }
  // Gives back the pages taken last, and stops early if fewer than leave were taken.
  for (size_t i = 0; i < leave && !pages_.empty(); ++i) {
    heap.dealloc_pages(pages_.back(), 1, kalloc::UsageKind::Global);
    pages_.pop_back();
  }
}

// Pages handed back by the constructor have already left pages_, so none is freed twice.
HeapExhaust::~HeapExhaust() {
  for (uintptr_t p : pages_)
    kalloc::global_allocator().dealloc_pages(p, 1, kalloc::UsageKind::Global);
}

}  // namespace memspace_test
