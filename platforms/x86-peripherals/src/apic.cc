// Local APIC, IO-APIC and the interrupt-handler table.
#include "x86_peripherals/apic.h"

#include <atomic>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "kspin/spin.h"
#include "lib/once.h"
#include "lib/panic.h"

namespace x86_peripherals::apic {

namespace {

constexpr const char* TARGET = "x86_peripherals::apic";

// ---- Local APIC ----

constexpr uint32_t MSR_APIC_BASE = 0x1B;
constexpr uint64_t APIC_BASE_ENABLE = 1u << 11;
constexpr uint64_t APIC_BASE_X2APIC = 1u << 10;
constexpr uint64_t APIC_BASE_ADDR_MASK = 0xFFFFFF000;

// Register offsets of the memory-mapped (xAPIC) layout; the x2APIC register is the
// model-specific register 0x800 + offset / 16.
constexpr uint32_t LAPIC_EOI = 0xB0;
constexpr uint32_t LAPIC_SVR = 0xF0;
constexpr uint32_t LAPIC_LVT_TIMER = 0x320;
constexpr uint32_t LAPIC_LVT_ERROR = 0x370;
constexpr uint32_t LAPIC_TIMER_INIT_COUNT = 0x380;
constexpr uint32_t LAPIC_TIMER_DIVIDE = 0x3E0;

constexpr uint32_t SVR_SOFTWARE_ENABLE = 0x100;
constexpr uint32_t LVT_TIMER_PERIODIC = 1u << 17;
constexpr uint32_t TIMER_DIVIDE_BY_1 = 0xB;
constexpr uint32_t FIRST_TICK_COUNT = 10000000;

struct LocalApic {
  bool x2apic = false;
  uintptr_t base = 0;  // kernel virtual address of the xAPIC registers

  void write(uint32_t reg, uint32_t v) const {
    // In x2APIC mode each 16-byte register step is one MSR: EOI at 0xB0 becomes 0x80B.
    if (x2apic)
      kcpu::wrmsr(0x800 + (reg >> 4), v);
    else
      *reinterpret_cast<volatile uint32_t*>(base + reg) = v;
  }
  uint32_t read(uint32_t reg) const {
    if (x2apic) return uint32_t(kcpu::rdmsr(0x800 + (reg >> 4)));
    return *reinterpret_cast<volatile uint32_t*>(base + reg);
  }
  // The value has to be 0: in x2APIC mode writing anything else to this register faults.
  void eoi() const { write(LAPIC_EOI, 0); }
};

constinit lib::Once<LocalApic> LOCAL_APIC;
// Kept outside LOCAL_APIC so that is_x2apic can be asked before initialisation, when it answers
// false instead of panicking.
constinit std::atomic<bool> IS_X2APIC{false};

const LocalApic& local_apic() {
  auto a = LOCAL_APIC.get();
  if (a.is_none()) LIB_PANIC("local APIC used before its initialisation");
  return *a;
}

// ---- IO-APIC ----

struct IoApic {
  uintptr_t base = 0;  // kernel virtual address: index register +0x00, data window +0x10
  unsigned max_entry = 0;

  // Selecting and accessing are two steps on one shared index register. An interrupt that used the
  // IO-APIC in between would redirect the second step, so the run-time callers hold a
  // NoPreemptIrqSave guard.
  uint32_t read(uint32_t reg) const {
    *reinterpret_cast<volatile uint32_t*>(base) = reg;
    return *reinterpret_cast<volatile uint32_t*>(base + 0x10);
  }
  void write(uint32_t reg, uint32_t v) const {
    *reinterpret_cast<volatile uint32_t*>(base) = reg;
    *reinterpret_cast<volatile uint32_t*>(base + 0x10) = v;
  }
  void set_masked(unsigned input, bool masked) const {
    // Read, change, write back: vector, trigger mode and polarity in the low dword survive.
    const uint32_t reg = ioapic_redirection_reg(input);
    write(reg, ioapic_set_masked(read(reg), masked));
  }
};

constinit lib::Once<IoApic> IO_APIC;

const IoApic& io_apic() {
  auto a = IO_APIC.get();
  if (a.is_none()) LIB_PANIC("IO-APIC used before its initialisation");
  return *a;
}

// ---- Handler table ----

constinit std::atomic<Handler> IRQ_HANDLER_TABLE[256] = {};

void mask_input(size_t irq) {
  // Register sequences run with preemption and interrupts off (the IO-APIC's lock on
  // this single processor).
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> lock;
  const IoApic& io = io_apic();
  // The chip may have fewer inputs than the 32 legacy vectors; with max_entry 23, numbers 24 to 31
  // have no entry to write.
  if (irq <= io.max_entry) io.set_masked(unsigned(irq), true);
}

LocalApic init_local_apic() {
  LocalApic lapic;
  const bool x2 = (kcpu::cpuid(1).ecx & (1u << 21)) != 0;
  uint64_t base_msr = kcpu::rdmsr(MSR_APIC_BASE);
  if (x2) {
    KLOG_INFO(TARGET, "Using x2APIC.");
    IS_X2APIC.store(true, std::memory_order_release);
    lapic.x2apic = true;
    // The mode switch precedes the register writes below, which already go through the MSRs that
    // respond in x2APIC mode.
    kcpu::wrmsr(MSR_APIC_BASE, base_msr | APIC_BASE_ENABLE | APIC_BASE_X2APIC);
  } else {
    KLOG_INFO(TARGET, "Using xAPIC.");
    lapic.base = kplat::memory::p2v(memaddr::PhysAddr(base_msr & APIC_BASE_ADDR_MASK)).raw();
    if (lapic.base == 0) LIB_PANIC("failed to build the local APIC");
    kcpu::wrmsr(MSR_APIC_BASE, base_msr | APIC_BASE_ENABLE);
  }
  lapic.write(LAPIC_LVT_ERROR, APIC_ERROR_VECTOR);
  lapic.write(LAPIC_TIMER_DIVIDE, TIMER_DIVIDE_BY_1);
  lapic.write(LAPIC_LVT_TIMER, APIC_TIMER_VECTOR | LVT_TIMER_PERIODIC);
  // A write to the initial count starts the countdown, so divider, vector and periodic mode are in
  // place first.
  lapic.write(LAPIC_TIMER_INIT_COUNT, FIRST_TICK_COUNT);
  // One register holds both the enable bit and the spurious vector: 0x100 | 0xF1 = 0x1F1.
  lapic.write(LAPIC_SVR, SVR_SOFTWARE_ENABLE | APIC_SPURIOUS_VECTOR);
  return lapic;
}

}  // namespace

void init_primary(uint64_t ioapic_paddr) {
  KLOG_INFO(TARGET, "Initialize Local APIC...");
  // Both 8259s masked for good: every device interrupt comes through the IO-APIC.
  kcpu::outb(0x21, 0xFF);
  kcpu::outb(0xA1, 0xFF);

  LOCAL_APIC.call_once([] { return init_local_apic(); });

  IoApic io;
  io.base = kplat::memory::p2v(memaddr::PhysAddr(ioapic_paddr)).raw();
  // A version register of 0x00170011 gives 23, so 24 inputs.
  io.max_entry = ioapic_max_entry(io.read(1));
  KLOG_INFO(TARGET, "  IO-APIC supports {} IRQ inputs (0-{})", io.max_entry + 1, io.max_entry);
  for (unsigned i = 0; i <= io.max_entry; ++i) {
    // The masked low dword goes in before the destination, so the entry cannot fire half-written.
    // Input 10 uses registers 0x24 and 0x25 and gets vector 0x2A.
    io.write(ioapic_redirection_reg(i), ioapic_redirection_low(i));
    io.write(ioapic_redirection_reg(i) + 1, 0);
  }
  KLOG_INFO(TARGET, "IO-APIC initialized and masked");
  // Published after the entries are masked; until then io_apic panics. fresh stays false on a
  // second call, because call_once skips the closure.
  bool fresh = false;
  IO_APIC.call_once([&] {
    fresh = true;
    return io;
  });
  if (!fresh) LIB_PANIC("Already initialized");
}

void enable(size_t irq, bool enabled) {
  if (irq > 0x3F) return;  // local-APIC and message-signalled: no IO-APIC input
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> lock;
  const IoApic& io = io_apic();
  if (irq <= io.max_entry) io.set_masked(unsigned(irq), !enabled);
}

bool ioapic_input_masked(size_t irq) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> lock;
  const IoApic& io = io_apic();
  if (irq > io.max_entry) return true;
  return (io.read(ioapic_redirection_reg(unsigned(irq))) & IOAPIC_MASKED) != 0;
}

// Exchanging against null lets the first registration win: a second one for the same number
// returns false and leaves the handler alone.
bool set_handler(size_t number, Handler h) {
  if (number > 0xFF) return false;
  Handler expected = nullptr;
  return IRQ_HANDLER_TABLE[number].compare_exchange_strong(expected, h, std::memory_order_acq_rel);
}

// Handler or mask first, end of interrupt last. A level-triggered input that is still asserted
// would be delivered again right after the EOI if neither the handler had quieted the device nor
// the line been masked. An empty slot for vector 0x23 masks input 3.
lib::Option<size_t> dispatch_irq(size_t vector) {
  auto plan = plan_dispatch(vector);
  if (plan.is_none()) return lib::None;
  switch (plan->kind) {
    case DispatchPlan::Kind::Local:
      KLOG_TRACE(TARGET, "LAPIC IRQ {}", vector);
      break;
    case DispatchPlan::Kind::Msi:
      KLOG_TRACE(TARGET, "MSI-X IRQ {}", vector);
      break;
    case DispatchPlan::Kind::Legacy:
      KLOG_TRACE(TARGET, "IRQ {}", plan->number);
      break;
  }
  // Acquire pairs with the release in set_handler, so the handler sees what was written before its
  // registration.
  if (Handler h = IRQ_HANDLER_TABLE[plan->slot].load(std::memory_order_acquire))
    h();
  else if (plan->mask_if_unhandled)
    mask_input(plan->number);
  if (plan->eoi) local_apic().eoi();
  return plan->number;
}

void lapic_timer_set_oneshot(uint8_t vector) {
  const LocalApic& lapic = local_apic();
  lapic.write(LAPIC_TIMER_DIVIDE, TIMER_DIVIDE_BY_1);
  lapic.write(LAPIC_LVT_TIMER, vector);  // one-shot mode, unmasked
}

// A nonzero count starts or restarts the timer and 0 stops it, so a deadline already past needs a
// count of 1, not 0.
void lapic_timer_set_initial_count(uint32_t count) {
  local_apic().write(LAPIC_TIMER_INIT_COUNT, count);
}

bool is_x2apic() { return IS_X2APIC.load(std::memory_order_acquire); }

}  // namespace x86_peripherals::apic
