// The lock validator (kspin/spin.h). On one processor spin locks are never held across a
// task switch, so one record of held locks serves every task; interrupt handlers push onto
// it above the code they interrupted.
#include <cstddef>

#include "kspin/lock_rank.h"
#include "kspin/spin.h"
#include "lib/string.h"

namespace kspin::validator {

namespace {

constexpr size_t MAX_HELD = 32;
constinit Held HELD[MAX_HELD] = {};
constinit size_t COUNT = 0;
// Locks taken while the record was full are not recorded (nor checked on release).
constinit size_t OVERFLOW = 0;

[[noreturn]] void report(const char* what, const void* lock, lib::SourceLocation now,
                         lib::SourceLocation before) {
  lib::ArrayString<384> msg;
  (void)lib::fmt::write(
      msg, "lock validator: {} (lock {:#x})\n  taken at {}:{}:{}\n  held since {}:{}:{}", what,
      uintptr_t(lock), now.file, now.line, now.column, before.file, before.line, before.column);
  msg.write_str(lib::StrView("\0", 1));
  panic_str(msg.data(), now);
}

[[noreturn]] void report_copy(const Held& held, uintptr_t at) {
  lib::ArrayString<384> msg;
  (void)lib::fmt::write(msg,
                        "lock validator: user-memory copy under a lock page faults take (lock "
                        "{:#x})\n  copied at {:#x}\n  held since {}:{}:{}",
                        uintptr_t(held.lock), at, held.where.file, held.where.line,
                        held.where.column);
  msg.write_str(lib::StrView("\0", 1));
  panic_str(msg.data(), held.where);
}

// Runs with the lock's guard condition in force (or, for unguarded kinds, on whatever the
// caller holds); the record itself is touched only with interrupts off.
template <class F>
auto with_irqs_off(F&& f) {
  const uint64_t flags = arch::save_disable();
  auto r = f();
  arch::restore(flags);
  return r;
}

void check_order(const Held* held, size_t n, const void* lock, uint8_t rank,
                 lib::SourceLocation where) {
  if (rank == 0) return;
  for (size_t i = 0; i < n; ++i) {
    if (held[i].rank > rank && held[i].lock != lock)
      report("lock order inversion", lock, where, held[i].where);
  }
}

}  // namespace

void HeldSet::check(const void* lock, uint8_t rank, lib::SourceLocation where) const {
  check_order(held_, count_, lock, rank, where);
}

void HeldSet::check_user_copy(uintptr_t at) const {
  if (faults_off_ != 0) return;
  for (size_t i = 0; i < count_; ++i)
    if (rank::taken_by_faults(held_[i].rank)) report_copy(held_[i], at);
  with_irqs_off([&] {
    for (size_t i = 0; i < COUNT; ++i)
      if (rank::taken_by_faults(HELD[i].rank)) report_copy(HELD[i], at);
    return 0;
  });
}

void HeldSet::push(const void* lock, uint8_t rank, lib::SourceLocation where) {
  if (count_ < MAX) held_[count_++] = Held{lock, rank, where};
}

void HeldSet::remove(const void* lock) {
  for (size_t i = count_; i-- > 0;) {
    if (held_[i].lock != lock) continue;
    for (size_t j = i; j + 1 < count_; ++j) held_[j] = held_[j + 1];
    --count_;
    return;
  }
}

void on_acquire(const void* lock, uint8_t rank, bool irq_unsafe, lib::SourceLocation where) {
  with_irqs_off([&] {
    for (size_t i = 0; i < COUNT; ++i)
      if (HELD[i].lock == lock) report("lock re-entered", lock, where, HELD[i].where);
    if (irq_unsafe && checks::in_irq())
      report("NoPreempt lock taken in an interrupt handler", lock, where, where);
    check_order(HELD, COUNT, lock, rank, where);
    if (COUNT == MAX_HELD) {
      ++OVERFLOW;
    } else {
      HELD[COUNT++] = Held{lock, rank, where};
    }
    return 0;
  });
}

void on_release(const void* lock) {
  with_irqs_off([&] {
    for (size_t i = COUNT; i-- > 0;) {
      if (HELD[i].lock != lock) continue;
      for (size_t j = i; j + 1 < COUNT; ++j) HELD[j] = HELD[j + 1];
      --COUNT;
      return 0;
    }
    if (OVERFLOW > 0) --OVERFLOW;
    return 0;
  });
}

size_t held_count() {
  return with_irqs_off([] { return COUNT; });
}

}  // namespace kspin::validator
