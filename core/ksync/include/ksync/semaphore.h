// A counting semaphore for kernel tasks: permits that tasks take and give back, sleeping
// while none is left. No upper bound: releasing more often than acquiring adds permits.
#pragma once

#include <atomic>
#include <cstddef>

#include "ktask/event.h"

namespace ksync {

class SemaphoreGuard;

class Semaphore {
 public:
  constexpr explicit Semaphore(size_t permits) : count_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one permit, sleeping while there is none. Task context, preemption enabled.
  void acquire();
  // Takes one permit if one is available (at most 10 attempts under contention); never
  // sleeps.
  bool try_acquire();
  SemaphoreGuard acquire_guard();
  // Gives one permit back and wakes one waiter.
  void release();
  size_t available_permits() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> count_;
  ktask::Event event_;
};

// Gives its permit back when dropped.
class [[nodiscard]] SemaphoreGuard {
 public:
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(SemaphoreGuard&&) = delete;
  ~SemaphoreGuard() {
    if (sem_) sem_->release();
  }

 private:
  friend class Semaphore;
  explicit SemaphoreGuard(Semaphore* s) : sem_(s) {}
  Semaphore* sem_;
};

inline SemaphoreGuard Semaphore::acquire_guard() {
  acquire();
  return SemaphoreGuard(this);
}

}  // namespace ksync
