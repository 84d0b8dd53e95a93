// Self-tests of faults taken inside an open accessor (which keeps interrupts off while it
// copies) whose resolution sleeps or takes long: the space's mutex held by another task, a
// file page read through a device wait, a 2 MiB page to zero. None may deadlock; every
// copy must end with the task's own interrupt state; a sleep with interrupts off stops
// the self-test image on its own.
#include <atomic>

#include "kcpu/instructions.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "memspace/backend.h"
#include "memspace/memspace.h"
#include "osvm/osvm.h"
#include "user_test_space.h"

#define UNITTEST_MODULE "osvm::fault_in_copy"

using kplat::Duration;
using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using osvm::MemError;
using osvm::VirtMutPtr;
using osvm::VirtPtr;
using page_table::PagingFlags;
using unittest::TestResult;
using namespace osvm::testing;

namespace {

constexpr size_t STACK = 0x10000;
constexpr uintptr_t FILE_AREA = 0x20000000;  // two pages from a slow file
constexpr uintptr_t HUGE_AREA = 0x40000000;  // one 2 MiB page, not populated

Duration ms(uint64_t v) { return Duration::from_nanos(v * 1000000ull); }

// A file whose reads wait for "the device" (a 20 ms sleep) and that records the
// interrupt state its reads ran with.
class SlowFile final : public memspace::FileSource {
 public:
  std::atomic<int> reads{0};
  std::atomic<bool> irqs_off_seen{false};
  kerrno::KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) override {
    if (!kcpu::irqs_enabled()) irqs_off_seen = true;
    ktask::block_on(ktask::sleep(ms(20)));
    for (size_t i = 0; i < buf.len(); ++i) buf.data()[i] = uint8_t((pos + i) * 7);
    reads.fetch_add(1);
    return buf.len();
  }
};

const PagingFlags URW = PagingFlags::USER | PagingFlags::READ | PagingFlags::WRITE;

}  // namespace

// The space's mutex is held by a task that sleeps: the faulting copy waits for it (with
// interrupts on) and completes once the holder lets go.
UNITTEST(test_fault_waits_for_the_space_mutex) {
  AddrSpaceRef space = make_test_space();
  std::atomic<int> phase{0};
  ktask::TaskRef holder = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        auto g = space->lock();
        phase = 1;
        ktask::block_on(ktask::sleep(ms(30)));
        phase = 2;
      },
      "space-holder", STACK));
  while (phase.load() == 0) ktask::api::yield_now();
  bool ok = false, irqs_after = false;
  int phase_at_end = 0;
  uint64_t value = 1;
  (void)run_in_space(space, [&] {
    auto r = VirtPtr<uint64_t>(LAZY + 0x1008).read_vm();
    irqs_after = kcpu::irqs_enabled();
    phase_at_end = phase.load();
    ok = r.is_ok();
    if (ok) value = *r;
  });
  UT_ASSERT_EQ(holder->join(), 0);
  UT_ASSERT(ok);
  UT_ASSERT_EQ(value, uint64_t(0));
  UT_ASSERT(irqs_after);
  UT_ASSERT_EQ(phase_at_end, 2);  // resolved only after the holder let go
  return TestResult::Ok;
}

// A private file page is read through a device wait while the copy is open; the read runs
// with interrupts on, and the copy sees the file's bytes.
UNITTEST(test_fault_reads_a_file_page_through_a_device_wait) {
  AddrSpaceRef space = make_test_space();
  auto file = lib::Arc<SlowFile>::make();
  {
    memspace::CowFile cf{lib::Arc<memspace::FileSource>(lib::Arc<SlowFile>(file)), 0x3000,
                         lib::None};
    auto s = space->lock();
    UT_ASSERT(s->map(VirtAddr(FILE_AREA), 0x2000, URW, false,
                     memspace::Backend::new_cow(VirtAddr(FILE_AREA), page_table::PageSize::Size4K,
                                                std::move(cf)))
                  .is_ok());
  }
  bool ok = false, irqs_after = false;
  uint8_t bytes[16] = {};
  (void)run_in_space(space, [&] {
    {
      osvm::MemImpl vm;
      ok = vm.read_mem(FILE_AREA + 0x1000 - 8, bytes, 16).is_ok();  // both pages
    }
    irqs_after = kcpu::irqs_enabled();
  });
  UT_ASSERT(ok);
  UT_ASSERT(irqs_after);
  UT_ASSERT(!file->irqs_off_seen.load());
  UT_ASSERT(file->reads.load() >= 2);
  for (size_t i = 0; i < 16; ++i) UT_ASSERT_EQ(bytes[i], uint8_t((0x3000 + 0x1000 - 8 + i) * 7));
  return TestResult::Ok;
}

// A write fault in a 2 MiB area zeroes a whole 2 MiB page; the copy completes and the
// rest of the page reads as zero. Where no free 2 MiB run of frames is left (the smallest
// machine, even after the kept file pages gave way, as for the fault's own frame) the
// fault maps the 4 KiB page instead.
UNITTEST(test_fault_fills_a_2m_page) {
  using page_table::PageSize;
  bool run_free = false;
  if (auto f = memspace::alloc_frame(false, PageSize::Size2M); f.is_ok()) {
    run_free = true;
    memspace::dealloc_frame(*f, PageSize::Size2M);
  }
  AddrSpaceRef space = make_test_space();
  {
    auto s = space->lock();
    UT_ASSERT(s->map(VirtAddr(HUGE_AREA), 0x200000, URW, false,
                     memspace::Backend::new_cow(VirtAddr(HUGE_AREA), page_table::PageSize::Size2M,
                                                lib::None))
                  .is_ok());
  }
  bool wrote = false, irqs_after = false;
  uint64_t back = 0, far = 1;
  (void)run_in_space(space, [&] {
    wrote = VirtMutPtr<uint64_t>(HUGE_AREA + 0x123408).write_vm(0x5a5a).is_ok();
    irqs_after = kcpu::irqs_enabled();
    back = VirtPtr<uint64_t>(HUGE_AREA + 0x123408).read_vm().unwrap_or(0);
    far = VirtPtr<uint64_t>(HUGE_AREA + 0x1ffff8).read_vm().unwrap_or(1);
  });
  UT_ASSERT(wrote);
  UT_ASSERT(irqs_after);
  UT_ASSERT_EQ(back, uint64_t(0x5a5a));
  UT_ASSERT_EQ(far, uint64_t(0));
  auto q = space->lock()->page_table().query(VirtAddr(HUGE_AREA + 0x123408));
  UT_ASSERT(q.is_ok());
  UT_ASSERT(q->size == (run_free ? PageSize::Size2M : PageSize::Size4K));
  return TestResult::Ok;
}

// An accessor opened with interrupts off (the caller cannot sleep) does not resolve a
// fault: the copy fails, and interrupts are still off afterwards.
UNITTEST(test_fault_with_interrupts_off_at_open_fails_the_copy) {
  AddrSpaceRef space = make_test_space();
  bool failed = false, irqs_after = true;
  (void)run_in_space(space, [&] {
    kcpu::cli();
    failed = VirtPtr<uint64_t>(LAZY + 0x2000).read_vm().unwrap_err() == MemError::NoAccess;
    irqs_after = kcpu::irqs_enabled();
    kcpu::sti();
  });
  UT_ASSERT(failed);
  UT_ASSERT(!irqs_after);
  return TestResult::Ok;
}
