// SpinLock for short critical sections that never sleep. On this one-processor kernel
// there is no lock word: holding a lock means the guard kind's condition (interrupts
// off, preemption off, or both) is in force, which excludes every other holder.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "kspin/checks.h"
#include "lib/fmt.h"
#include "lib/panic.h"

// Preemption control, implemented once by the task component and bound at link time.
extern "C" void __KernelGuardIf_disable_preempt();
extern "C" void __KernelGuardIf_enable_preempt();

namespace kspin {

// Clang thread-safety analysis attributes, for locks taken and released explicitly (the
// sleeping locks). A spin lock's guard is returned by value from lock(), which clang 14's
// analysis cannot follow, so spin locks rely on their guard objects instead.
#define KSPIN_CAPABILITY(x) __attribute__((capability(x)))
#define KSPIN_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define KSPIN_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define KSPIN_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define KSPIN_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KSPIN_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define KSPIN_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#define KSPIN_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define KSPIN_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#define KSPIN_RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))

namespace arch {
#if defined(TALVEX_KERNEL)
inline uint64_t save_disable() {
  uint64_t flags;
  asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
  return flags;
}
inline void restore(uint64_t flags) {
  if (flags & 0x200)
    asm volatile("sti" ::: "memory");
  else
    asm volatile("cli" ::: "memory");
}
#else
// Host builds model the interrupt flag in a variable so the guard rules can be tested.
extern thread_local uint64_t host_flags;
inline uint64_t save_disable() {
  uint64_t f = host_flags;
  host_flags &= ~uint64_t(0x200);
  return f;
}
inline void restore(uint64_t flags) {
  host_flags = (flags & 0x200) ? (host_flags | 0x200) : (host_flags & ~uint64_t(0x200));
}
#endif
}  // namespace arch

// Guard kinds: acquire() returns the state that release() needs.
struct NoOp {
  struct State {};
  static State acquire() { return {}; }
  static void release(State) {}
};
struct IrqSave {
  using State = uint64_t;
  static State acquire() { return arch::save_disable(); }
  static void release(State s) { arch::restore(s); }
};
struct NoPreempt {
  struct State {};
  static State acquire() {
    __KernelGuardIf_disable_preempt();
    return {};
  }
  static void release(State) { __KernelGuardIf_enable_preempt(); }
};
// Preemption off before interrupts off; on release the interrupt flag comes back before
// preemption is enabled, so a preemption that fell due is acted on with the flag restored.
struct NoPreemptIrqSave {
  using State = uint64_t;
  static State acquire() {
    __KernelGuardIf_disable_preempt();
    return arch::save_disable();
  }
  static void release(State s) {
    arch::restore(s);
    __KernelGuardIf_enable_preempt();
  }
};

// The lock validator of self-test images (kspin/checks.h): every spin lock held is
// recorded with the place it was taken. Taking a lock already held (re-entry), a
// `NoPreempt` lock inside an interrupt handler (the handler could interrupt its holder),
// or a ranked lock while a lock of a higher rank is held (an order inversion, see
// kspin/lock_rank.h) stops the kernel with both places.
namespace validator {
// A lock held, where it was taken.
struct Held {
  const void* lock;
  uint8_t rank;
  lib::SourceLocation where;
};
// A task's record of the ranked sleeping locks it holds (ksync keeps one per task).
class HeldSet {
 public:
  static constexpr size_t MAX = 8;
  // Stops the kernel when a lock of a higher rank than `rank` is held.
  void check(const void* lock, uint8_t rank, lib::SourceLocation where) const;
  // Locks taken beyond MAX are not recorded (nor checked on release).
  void push(const void* lock, uint8_t rank, lib::SourceLocation where);
  void remove(const void* lock);
  size_t len() const { return count_; }
  // Stops the kernel when a copy to or from user memory at code address `at` would resolve
  // its page faults while a lock that resolving takes (an address space's or a page
  // cache's, by rank) is held, as a sleeping lock of this set or as a spin lock.
  void check_user_copy(uintptr_t at) const;

  // Scopes in which the task's user-memory copies fail at a missing page instead of
  // resolving it (ksync::UserFaultsOff): copies made under such a lock.
  uint32_t user_faults_off() const { return faults_off_; }
  void set_user_faults_off(uint32_t n) { faults_off_ = n; }

 private:
  Held held_[MAX] = {};
  size_t count_ = 0;
  uint32_t faults_off_ = 0;
};

void on_acquire(const void* lock, uint8_t rank, bool irq_unsafe, lib::SourceLocation where);
void on_release(const void* lock);
// Locks recorded as held now.
size_t held_count();
}  // namespace validator

#define KSPIN_HERE \
  ::lib::SourceLocation { __builtin_FILE(), __builtin_LINE(), __builtin_COLUMN() }

// A guard kind used on its own as a scope guard: `kspin::ScopeGuard<IrqSave> g;`.
template <class G>
class [[nodiscard]] ScopeGuard {
 public:
  ScopeGuard() : state_(G::acquire()) {}
  ~ScopeGuard() { G::release(state_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  typename G::State state_;
};

template <class G, class T>
class SpinLockGuard;

// A spin lock; `Rank` (kspin/lock_rank.h) orders it against other ranked locks, 0 leaves
// it unordered.
template <class G, class T, uint8_t Rank = 0>
class KSPIN_CAPABILITY("spinlock") SpinLock {
 public:
  constexpr SpinLock() requires std::is_default_constructible_v<T> : value_() {}
  constexpr explicit SpinLock(T v) : value_(std::move(v)) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  SpinLockGuard<G, T> lock(lib::SourceLocation where = KSPIN_HERE) {
    return SpinLockGuard<G, T>(&value_, this, Rank, where);
  }
  // Always succeeds on one processor.
  lib::Option<SpinLockGuard<G, T>> try_lock(lib::SourceLocation where = KSPIN_HERE) {
    return lib::Option<SpinLockGuard<G, T>>(SpinLockGuard<G, T>(&value_, this, Rank, where));
  }
  // For a lock whose guard was leaked. There is no lock word, so nothing changes; the
  // leaked guard's effect (preemption or interrupts off) is not undone.
  void force_unlock() {
    if (checks::enabled()) validator::on_release(this);
  }
  T into_inner() && { return std::move(value_); }

  // Access without the lock, for state whose caller provides the exclusion itself.
  T& get_mut_unchecked() { return value_; }

  friend lib::fmt::Result fmt_debug(const SpinLock& l, lib::fmt::Formatter& f) {
    auto g = const_cast<SpinLock&>(l).lock();
    return f.debug_struct("SpinLock").field("data", *g).finish();
  }

 private:
  T value_;
};

template <class G, class T>
class [[nodiscard]] SpinLockGuard {
 public:
  SpinLockGuard(T* value, const void* lock, uint8_t rank, lib::SourceLocation where)
      : state_(G::acquire()), value_(value), lock_(lock) {
    if (checks::enabled()) {
      validator::on_acquire(lock, rank, std::is_same_v<G, NoPreempt>, where);
      tracked_ = true;
    }
  }
  SpinLockGuard(SpinLockGuard&& o) noexcept
      : state_(o.state_), value_(o.value_), lock_(o.lock_), armed_(o.armed_), tracked_(o.tracked_) {
    o.armed_ = false;
    o.tracked_ = false;
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;
  ~SpinLockGuard() {
    if (tracked_) validator::on_release(lock_);
    if (armed_) G::release(state_);
  }
  // Keeps the guard kind's condition in force for good (see force_unlock).
  void leak() {
    armed_ = false;
    tracked_ = false;
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  typename G::State state_;
  T* value_;
  const void* lock_;
  bool armed_ = true;
  bool tracked_ = false;
};

template <class T>
using SpinNoIrq = SpinLock<NoPreemptIrqSave, T>;
template <class T>
using SpinNoPreempt = SpinLock<NoPreempt, T>;
template <class T>
using SpinRaw = SpinLock<NoOp, T>;

}  // namespace kspin
