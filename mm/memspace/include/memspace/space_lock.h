// The lock around a process's address space. Page-cache eviction listeners must be able
// to try it without waiting, so it has a real lock word. Waiting spins with a pause hint;
// the sleeping mutex of the tasks subsystem replaces this type with the same lock and
// try_lock shape once it exists.
#pragma once

#include <atomic>
#include <utility>

#include "lib/option.h"

namespace memspace {

template <class T>
class SpaceMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->locked_.store(false, std::memory_order_release);
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class SpaceMutex;
    explicit Guard(SpaceMutex* m) : m_(m) {}
    SpaceMutex* m_;
  };

  template <class... Args>
  explicit SpaceMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SpaceMutex(const SpaceMutex&) = delete;
  SpaceMutex& operator=(const SpaceMutex&) = delete;

  Guard lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    return Guard(this);
  }
  lib::Option<Guard> try_lock() {
    if (locked_.exchange(true, std::memory_order_acquire)) return lib::None;
    return Guard(this);
  }
  bool is_locked() const { return locked_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> locked_{false};
  T value_;
};

}  // namespace memspace
