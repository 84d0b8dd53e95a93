// Self-tests of the per-CPU block, trap handling, interrupt dispatch and the timer tick.
#include "kcpu/active_exception_context.h"
#include "kcpu/ctx.h"
#include "kcpu/excp.h"
#include "kcpu/idt.h"
#include "kcpu/instructions.h"
#include "kcpu/percpu.h"
#include "khal/irq.h"
#include "khal/khal.h"
#include "khal/percpu.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kruntime/tick.h"
#include "kspin/spin.h"
#include "page_walk.h"
#include "unittest/unittest.h"
#include "x86_peripherals/apic.h"

#define UNITTEST_MODULE "kcpu::tests"

using kcpu::x86_64::ctx::ExceptionContext;
using unittest::TestResult;

// ---- Per-CPU block ----

UNITTEST(test_this_cpu_id_consistent) {
  const size_t a = kplat::cpu::id();
  UT_ASSERT_EQ(kplat::cpu::id(), a);
  UT_ASSERT_EQ(a, size_t(0));
  return TestResult::Ok;
}

UNITTEST(test_current_task_ptr_consistent) {
  const uint64_t a = khal::percpu::current_task_ptr();
  UT_ASSERT_EQ(khal::percpu::current_task_ptr(), a);
  return TestResult::Ok;
}

// ---- Descriptor tables and system-call registers ----

namespace {
struct [[gnu::packed]] TablePointer {
  uint16_t limit;
  uint64_t base;
};
}  // namespace

extern "C" void syscall_entry();

UNITTEST(test_descriptor_tables_loaded) {
  uint16_t cs, tr;
  TablePointer gdtr{}, idtr{};
  asm volatile("mov %%cs, %0; str %1; sgdt %2; sidt %3"
               : "=r"(cs), "=r"(tr), "=m"(gdtr), "=m"(idtr));
  UT_ASSERT_EQ(cs, uint16_t(0x08));
  UT_ASSERT_EQ(tr, uint16_t(0x28));
  // Null, kernel code and data, user data and code, the two TSS slots.
  UT_ASSERT_EQ(gdtr.limit, uint16_t(7 * 8 - 1));
  UT_ASSERT_EQ(gdtr.base, reinterpret_cast<uint64_t>(kcpu::percpu::this_block()->gdt.table));
  UT_ASSERT_EQ(idtr.limit, uint16_t(256 * 16 - 1));
  const auto* gates = reinterpret_cast<const kcpu::x86_64::idt::IdtEntry*>(idtr.base);
  UT_ASSERT_EQ(gates[8].options, uint16_t(0x8E01));  // double fault on IST1
  UT_ASSERT_EQ(gates[0x80].options, uint16_t(0xEE00));
  UT_ASSERT_EQ(gates[14].options, uint16_t(0x8E00));
  // The double fault has a stack of its own.
  UT_ASSERT(kcpu::percpu::this_block()->tss.interrupt_stack_table[0] != 0);
  return TestResult::Ok;
}

UNITTEST(test_syscall_registers) {
  volatile uint64_t entry = reinterpret_cast<uint64_t>(&syscall_entry);
  UT_ASSERT_EQ(kcpu::rdmsr(0xC0000082), uint64_t(entry));               // LSTAR
  UT_ASSERT_EQ(kcpu::rdmsr(0xC0000081), uint64_t(0x0013000800000000));  // STAR
  UT_ASSERT_EQ(kcpu::rdmsr(0xC0000084), uint64_t(0x47700));             // SFMASK
  UT_ASSERT(kcpu::rdmsr(0xC0000080) & 1);                               // EFER.SCE
  return TestResult::Ok;
}

UNITTEST(test_gs_base_is_the_block) {
  const uint64_t gs = kcpu::rdmsr(0xC0000101);
  UT_ASSERT_EQ(gs, reinterpret_cast<uint64_t>(kcpu::percpu::this_block()));
  UT_ASSERT(kcpu::percpu::this_block()->kpcb_bsp);
  return TestResult::Ok;
}

// ---- Active exception context ----

UNITTEST(test_active_exception_context_none) {
  UT_ASSERT(kcpu::active_exception_context::active_exception_context().is_none());
  return TestResult::Ok;
}

UNITTEST(test_guard_sets_and_restores) {
  namespace aec = kcpu::active_exception_context;
  ExceptionContext outer{}, inner{};
  {
    aec::ExceptionContextGuard g1(&outer);
    UT_ASSERT_EQ(&*aec::active_exception_context(), &outer);
    {
      aec::ExceptionContextGuard g2(&inner);
      UT_ASSERT_EQ(&*aec::active_exception_context(), &inner);
    }
    UT_ASSERT_EQ(&*aec::active_exception_context(), &outer);
  }
  UT_ASSERT(aec::active_exception_context().is_none());
  return TestResult::Ok;
}

UNITTEST(test_with_active_exception_context) {
  namespace aec = kcpu::active_exception_context;
  ExceptionContext frame{};
  frame.rip = 0x1234;
  aec::ExceptionContextGuard g(&frame);
  const uint64_t rip = aec::with_active_exception_context(
      [](lib::Option<ExceptionContext&> c) { return c.is_some() ? c->rip : 0; });
  UT_ASSERT_EQ(rip, uint64_t(0x1234));
  return TestResult::Ok;
}

// ---- Handler lists and page-fault codes ----

// A list with no member: the warning case, never handled.
UNITTEST(test_irq_slice_empty_by_default) {
  kcpu::excp::HandlerList<kcpu::excp::IrqHandler> list{"IRQ", {}};
  UT_ASSERT(list.handlers.empty());
  UT_ASSERT(!list.call("kcpu::tests", size_t(0x20)));
  return TestResult::Ok;
}

UNITTEST(test_page_fault_slice_empty_by_default) {
  kcpu::excp::HandlerList<kcpu::excp::PageFaultHandler> list{"PAGE_FAULT", {}};
  UT_ASSERT(list.handlers.empty());
  UT_ASSERT(!list.call("kcpu::tests", memaddr::VirtAddr(0x1000), page_table::PagingFlags::READ));
  return TestResult::Ok;
}

UNITTEST(test_page_fault_flags_bits) {
  using kcpu::x86_64::excp::err_code_to_flags;
  using page_table::PagingFlags;
  UT_ASSERT_EQ(err_code_to_flags(0x2).unwrap().bits(), PagingFlags::WRITE.bits());
  UT_ASSERT_EQ(err_code_to_flags(0x14).unwrap().bits(),
               (PagingFlags::READ | PagingFlags::USER | PagingFlags::EXECUTE).bits());
  UT_ASSERT_EQ(err_code_to_flags(0x9).unwrap_err(), uint64_t(0x9));
  return TestResult::Ok;
}

// The linked IRQ list holds the HAL's interrupt entry.
UNITTEST(test_irq_list_holds_the_interrupt_entry) {
  auto list = kcpu::excp::IRQ();
  UT_ASSERT_EQ(list.handlers.size(), size_t(1));
  // Through a volatile load: a direct comparison with the function's address would be
  // encoded against a 32-bit immediate, which a higher-half address does not fit.
  volatile kcpu::excp::IrqHandler entry = &khal::irq::irq_handler;
  UT_ASSERT(list.handlers[0] == entry);
  return TestResult::Ok;
}

// ---- Traps ----

namespace {
size_t HOOK_LOG[4];
size_t HOOK_CALLS = 0;
void first_hook(size_t irq) { HOOK_LOG[HOOK_CALLS++ % 4] = irq * 10 + 1; }
void second_hook(size_t irq) { HOOK_LOG[HOOK_CALLS++ % 4] = irq * 10 + 2; }
}  // namespace

UNITTEST(test_irq_hook_list_calls_every_subscriber) {
  // On a list of its own, so the kernel's subscribers are left alone.
  khal::irq::HookList list;
  UT_ASSERT(list.install(first_hook));
  UT_ASSERT(list.install(second_hook));
  UT_ASSERT(list.install(first_hook));  // already there: once
  UT_ASSERT_EQ(list.len(), 2u);
  HOOK_CALLS = 0;
  list.call_all(4);
  UT_ASSERT_EQ(HOOK_CALLS, 2u);
  UT_ASSERT_EQ(HOOK_LOG[0], 41u);
  UT_ASSERT_EQ(HOOK_LOG[1], 42u);
  return TestResult::Ok;
}

UNITTEST(test_irq_handler_returns_true) {
  // A vector below 0x20 is no interrupt: nothing is dispatched or acknowledged.
  UT_ASSERT(khal::irq::irq_handler(0x10));
  return TestResult::Ok;
}

// INT3 in kernel mode goes through the stub, the common entry and the handler (which
// logs "#BP @ ..." at debug level) and comes back with every register as it was.
UNITTEST(test_int3_returns_with_registers_intact) {
  const uint8_t saved = klogger::MAX_LEVEL.load();
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
  uint64_t out[14];
  asm volatile(
      "pushq %%rbx\n\t"
      "pushq %%rbp\n\t"
      "pushq %%r12\n\t"
      "pushq %%r13\n\t"
      "pushq %%r14\n\t"
      "pushq %%r15\n\t"
      "pushq %%rdi\n\t"
      "movq $0x1111, %%rax\n\t"
      "movq $0x2222, %%rbx\n\t"
      "movq $0x3333, %%rcx\n\t"
      "movq $0x4444, %%rdx\n\t"
      "movq $0x5555, %%rsi\n\t"
      "movq $0x6666, %%rbp\n\t"
      "movq $0x8888, %%r8\n\t"
      "movq $0x9999, %%r9\n\t"
      "movq $0xaaaa, %%r10\n\t"
      "movq $0xbbbb, %%r11\n\t"
      "movq $0xcccc, %%r12\n\t"
      "movq $0xdddd, %%r13\n\t"
      "movq $0xeeee, %%r14\n\t"
      "movq $0xffff, %%r15\n\t"
      "int3\n\t"
      "movq (%%rsp), %%rdi\n\t"
      "movq %%rax, 0(%%rdi)\n\t"
      "movq %%rbx, 8(%%rdi)\n\t"
      "movq %%rcx, 16(%%rdi)\n\t"
      "movq %%rdx, 24(%%rdi)\n\t"
      "movq %%rsi, 32(%%rdi)\n\t"
      "movq %%rbp, 40(%%rdi)\n\t"
      "movq %%r8, 48(%%rdi)\n\t"
      "movq %%r9, 56(%%rdi)\n\t"
      "movq %%r10, 64(%%rdi)\n\t"
      "movq %%r11, 72(%%rdi)\n\t"
      "movq %%r12, 80(%%rdi)\n\t"
      "movq %%r13, 88(%%rdi)\n\t"
      "movq %%r14, 96(%%rdi)\n\t"
      "movq %%r15, 104(%%rdi)\n\t"
      "popq %%rdi\n\t"
      "popq %%r15\n\t"
      "popq %%r14\n\t"
      "popq %%r13\n\t"
      "popq %%r12\n\t"
      "popq %%rbp\n\t"
      "popq %%rbx\n\t"
      :
      : "D"(out)
      : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
  klogger::MAX_LEVEL.store(saved);
  const uint64_t want[14] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x8888,
                             0x9999, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xffff};
  for (size_t i = 0; i < 14; ++i) UT_ASSERT_EQ(out[i], want[i]);
  return TestResult::Ok;
}

namespace {
// A byte copy whose move instruction is registered in the exception table, like the
// user-copy routine's. Returns the bytes not copied.
size_t copy_with_fixup(void* dst, const void* src, size_t n) {
  asm volatile(
      "1: rep movsb\n"
      "2:\n"
      ".pushsection .ex_table, \"a\"\n"
      ".quad 1b, 2b\n"
      ".popsection"
      : "+D"(dst), "+S"(src), "+c"(n)
      :
      : "memory");
  return n;
}
}  // namespace

// A page fault on the registered instruction that no handler resolves resumes at the
// fix-up: the copy stops where the mapping ends and reports the bytes left.
UNITTEST(test_copy_fault_resumes_at_fixup) {
  auto boundary = kcpu::testing::mapped_unmapped_boundary();
  UT_ASSERT(boundary.is_some());
  uint8_t buf[32] = {};
  // Entirely unmapped: nothing is copied.
  UT_ASSERT_EQ(copy_with_fixup(buf, reinterpret_cast<const void*>(*boundary), 16), size_t(16));
  // Eight mapped bytes, then the unmapped page.
  UT_ASSERT_EQ(copy_with_fixup(buf, reinterpret_cast<const void*>(*boundary - 8), 16), size_t(8));
  // A fault-free copy through the same instruction copies everything.
  const uint8_t src[4] = {1, 2, 3, 4};
  UT_ASSERT_EQ(copy_with_fixup(buf, src, 4), size_t(0));
  UT_ASSERT_EQ(buf[3], uint8_t(4));
  UT_ASSERT(kcpu::active_exception_context::active_exception_context().is_none());
  return TestResult::Ok;
}

// ---- Interrupt controllers ----

namespace {
void test_irq_handler() {}
}  // namespace

UNITTEST(test_reg_handler_refusals) {
  // Past the table, the system-call vector, and a slot already taken.
  UT_ASSERT(!kplat::interrupts::reg_handler(0x100, test_irq_handler));
  UT_ASSERT(!kplat::interrupts::reg_handler(0x80, test_irq_handler));
  UT_ASSERT(!kplat::interrupts::reg_handler(kplat::timer::interrupt_id(), test_irq_handler));
  // Numbers with no IO-APIC input are ignored by enable.
  kplat::interrupts::enable(0xF0, true);
  return TestResult::Ok;
}

// A legacy interrupt without a handler masks its input and still reports the number.
UNITTEST(test_unhandled_legacy_irq_masks_input) {
  kspin::ScopeGuard<kspin::IrqSave> irq_off;
  kplat::interrupts::enable(5, true);
  UT_ASSERT(!x86_peripherals::apic::ioapic_input_masked(5));
  auto n = kplat::interrupts::dispatch_irq(0x25);
  UT_ASSERT(n.is_some());
  UT_ASSERT_EQ(*n, size_t(5));
  UT_ASSERT(x86_peripherals::apic::ioapic_input_masked(5));
  UT_ASSERT(kplat::interrupts::dispatch_irq(0x1F).is_none());
  return TestResult::Ok;
}

// ---- Clock and tick ----

UNITTEST(test_duration_ordering) {
  const kplat::Duration a{1, 999999999}, b{2, 0}, c{2, 1};
  UT_ASSERT(a < b && b < c && a < c);
  UT_ASSERT(kplat::Duration::from_nanos(2000000001) == c);
  const kplat::Duration t0 = kplat::timer::now();
  const kplat::Duration t1 = kplat::timer::now();
  UT_ASSERT(t0 <= t1);
  return TestResult::Ok;
}

// About 100 ticks in one second of TSC time (QEMU's TCG clocks jitter: 80 to 120). A host
// too busy to run the machine delays ticks, and a tick a whole period late moves the grid
// on, so such a second counts fewer: it is measured again. Every tick's lateness is seen
// against the deadline the previous tick armed (the per-CPU next deadline less a period). A
// second whose ticks were never a period late must hold 80 to 120; when every second was
// disturbed, what still holds is that no more than 120 came and some came within 2 ms of
// their deadlines (a slow or stopped timer is late every time).
UNITTEST(test_timer_ticks_per_second) {
  UT_ASSERT(kcpu::irqs_enabled());
  constexpr uint64_t P = kruntime::TICK_PERIOD_NS;
  auto next_deadline = [] { return kcpu::percpu::read_u64<PERCPU_NEXT_DEADLINE>(); };
  uint64_t ticks = 0, min_late = ~uint64_t(0);
  bool in_band = false, all_disturbed = true;
  for (int attempt = 0; attempt < 5 && !in_band; attempt++) {
    const uint64_t t0 = kplat::timer::now_ns();
    const uint64_t c0 = kruntime::timer_ticks();
    uint64_t seen = c0, armed = next_deadline() - P, max_late = 0;
    while (kplat::timer::now_ns() - t0 < 1000000000) {
      kcpu::hlt();
      const uint64_t c = kruntime::timer_ticks();
      if (c == seen) continue;
      const uint64_t t = kplat::timer::now_ns(), next = next_deadline();
      const bool one = c == seen + 1 && kruntime::timer_ticks() == c;
      if (one) {
        const uint64_t late = t > armed ? t - armed : 0;
        if (late < min_late) min_late = late;
        if (late > max_late) max_late = late;
      } else {
        max_late = P;  // ticks the loop did not see one by one: a stalled machine
      }
      seen = kruntime::timer_ticks();
      armed = next - P;
    }
    ticks = seen - c0;
    (void)klogger::print_fmt(
        "timer ticks in 1 s of TSC time: {} (latest {} us after its deadline; TSC {} MHz)\n", ticks,
        max_late / 1000, kplat::timer::ns2t(1000));
    in_band = ticks >= 80 && ticks <= 120;
    if (!in_band && max_late < P) {
      all_disturbed = false;  // undisturbed, yet out of the band
      break;
    }
  }
  if (!in_band) {
    (void)klogger::print_fmt("timer ticks: {} (earliest {} us after its deadline)\n",
                             all_disturbed ? "every second disturbed by the host" : "undisturbed",
                             min_late / 1000);
    UT_ASSERT(all_disturbed);
    UT_ASSERT(ticks <= 120);
    UT_ASSERT(min_late < 2000000);
  }
  return TestResult::Ok;
}
