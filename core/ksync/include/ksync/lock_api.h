// The generic lock front end: a value behind a raw lock, reached through guards that
// release the lock when they go out of scope.
//
//   Raw mutex:   lock(), try_lock() -> bool, unlock()
//   Raw rwlock:  lock_shared(), try_lock_shared(), unlock_shared(),
//                lock_exclusive(), try_lock_exclusive(), unlock_exclusive()
//
// The guards returned by value from lock()/read()/write() are not seen by clang's analysis
// (clang 14 cannot follow a scoped capability out of a function). The scoped guards
// `LockMutexScope` (`ksync::MutexLock<T> g(m);`) and `LockRwReadScope`/`LockRwWriteScope`
// take the lock in their constructor, so the analysis sees the raw lock held for their
// scope and checks what requires it; the raw locks carry the capability annotations, so
// code that takes a raw lock itself is checked too.
#pragma once

#include <utility>

#include "kspin/spin.h"
#include "ksync/annotations.h"
#include "lib/option.h"

namespace ksync {

// Tag of the constructors that pass an argument to the raw lock.
struct RawInit {};
inline constexpr RawInit raw_init{};

template <class R, class T>
class LockMutexGuard;

template <class R, class T>
class LockMutexScope;

template <class R, class T>
class LockMutex {
 public:
  template <class... A>
  constexpr explicit LockMutex(A&&... a) : value_(std::forward<A>(a)...) {}
  // The raw lock built from `raw_arg` (another back-off configuration, say).
  template <class RA, class... A>
  constexpr LockMutex(RawInit, RA&& raw_arg, A&&... a)
      : raw_(std::forward<RA>(raw_arg)), value_(std::forward<A>(a)...) {}
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

  LockMutexGuard<R, T> lock(lib::SourceLocation where = KSPIN_HERE)
      KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock(where);
    return LockMutexGuard<R, T>(this);
  }
  lib::Option<LockMutexGuard<R, T>> try_lock(lib::SourceLocation where = KSPIN_HERE)
      KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock(where)) return lib::None;
    return LockMutexGuard<R, T>(this);
  }
  bool is_locked() const { return raw_.is_locked(); }
  // Access without locking, for a caller that has the value to itself.
  T& get_mut() KSPIN_NO_THREAD_SAFETY_ANALYSIS { return value_; }
  R& raw() KSPIN_RETURN_CAPABILITY(raw_) { return raw_; }

 private:
  friend class LockMutexGuard<R, T>;
  friend class LockMutexScope<R, T>;
  R raw_;
  T value_ KSPIN_GUARDED_BY(raw_);
};

// Holds a LockMutex for its scope, visibly to clang's analysis:
//   ksync::MutexLock<int> g(m);  *g += 1;   // m.raw() held until the end of the scope
template <class R, class T>
class [[nodiscard]] KSPIN_SCOPED_CAPABILITY LockMutexScope {
 public:
  explicit LockMutexScope(LockMutex<R, T>& m, lib::SourceLocation where = KSPIN_HERE)
      KSPIN_ACQUIRE(m.raw_)
      : m_(&m) {
    m.raw_.lock(where);
  }
  LockMutexScope(const LockMutexScope&) = delete;
  LockMutexScope& operator=(const LockMutexScope&) = delete;
  ~LockMutexScope() KSPIN_RELEASE() { m_->raw_.unlock(); }
  T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return m_->value_; }
  T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &m_->value_; }

 private:
  LockMutex<R, T>* m_;
};

template <class R, class T>
class [[nodiscard]] LockMutexGuard {
 public:
  LockMutexGuard(LockMutexGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  LockMutexGuard(const LockMutexGuard&) = delete;
  LockMutexGuard& operator=(const LockMutexGuard&) = delete;
  LockMutexGuard& operator=(LockMutexGuard&&) = delete;
  ~LockMutexGuard() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (m_) m_->raw_.unlock();
  }
  T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return m_->value_; }
  T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &m_->value_; }

 private:
  friend class LockMutex<R, T>;
  explicit LockMutexGuard(LockMutex<R, T>* m) : m_(m) {}
  LockMutex<R, T>* m_;
};

template <class R, class T>
class LockRwReadGuard;
template <class R, class T>
class LockRwWriteGuard;

template <class R, class T>
class LockRwReadScope;
template <class R, class T>
class LockRwWriteScope;

template <class R, class T>
class LockRw {
 public:
  template <class... A>
  constexpr explicit LockRw(A&&... a) : value_(std::forward<A>(a)...) {}
  LockRw(const LockRw&) = delete;
  LockRw& operator=(const LockRw&) = delete;

  LockRwReadGuard<R, T> read() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock_shared();
    return LockRwReadGuard<R, T>(this);
  }
  lib::Option<LockRwReadGuard<R, T>> try_read() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock_shared()) return lib::None;
    return LockRwReadGuard<R, T>(this);
  }
  LockRwWriteGuard<R, T> write() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    raw_.lock_exclusive();
    return LockRwWriteGuard<R, T>(this);
  }
  lib::Option<LockRwWriteGuard<R, T>> try_write() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (!raw_.try_lock_exclusive()) return lib::None;
    return LockRwWriteGuard<R, T>(this);
  }
  T& get_mut() KSPIN_NO_THREAD_SAFETY_ANALYSIS { return value_; }
  R& raw() KSPIN_RETURN_CAPABILITY(raw_) { return raw_; }

 private:
  friend class LockRwReadGuard<R, T>;
  friend class LockRwWriteGuard<R, T>;
  friend class LockRwReadScope<R, T>;
  friend class LockRwWriteScope<R, T>;
  R raw_;
  T value_ KSPIN_GUARDED_BY(raw_);
};

// Shared and exclusive holds of a LockRw for a scope, visibly to clang's analysis.
template <class R, class T>
class [[nodiscard]] KSPIN_SCOPED_CAPABILITY LockRwReadScope {
 public:
  explicit LockRwReadScope(LockRw<R, T>& l) KSYNC_ACQUIRE_SHARED(l.raw_) : l_(&l) {
    l.raw_.lock_shared();
  }
  LockRwReadScope(const LockRwReadScope&) = delete;
  LockRwReadScope& operator=(const LockRwReadScope&) = delete;
  ~LockRwReadScope() KSPIN_RELEASE() { l_->raw_.unlock_shared(); }
  const T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return l_->value_; }
  const T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &l_->value_; }

 private:
  LockRw<R, T>* l_;
};
template <class R, class T>
class [[nodiscard]] KSPIN_SCOPED_CAPABILITY LockRwWriteScope {
 public:
  explicit LockRwWriteScope(LockRw<R, T>& l) KSPIN_ACQUIRE(l.raw_) : l_(&l) {
    l.raw_.lock_exclusive();
  }
  LockRwWriteScope(const LockRwWriteScope&) = delete;
  LockRwWriteScope& operator=(const LockRwWriteScope&) = delete;
  ~LockRwWriteScope() KSPIN_RELEASE() { l_->raw_.unlock_exclusive(); }
  T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return l_->value_; }
  T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &l_->value_; }

 private:
  LockRw<R, T>* l_;
};

template <class R, class T>
class [[nodiscard]] LockRwReadGuard {
 public:
  LockRwReadGuard(LockRwReadGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
  LockRwReadGuard(const LockRwReadGuard&) = delete;
  LockRwReadGuard& operator=(const LockRwReadGuard&) = delete;
  LockRwReadGuard& operator=(LockRwReadGuard&&) = delete;
  ~LockRwReadGuard() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (l_) l_->raw_.unlock_shared();
  }
  const T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return l_->value_; }
  const T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &l_->value_; }

 private:
  friend class LockRw<R, T>;
  explicit LockRwReadGuard(LockRw<R, T>* l) : l_(l) {}
  LockRw<R, T>* l_;
};

template <class R, class T>
class [[nodiscard]] LockRwWriteGuard {
 public:
  LockRwWriteGuard(LockRwWriteGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
  LockRwWriteGuard(const LockRwWriteGuard&) = delete;
  LockRwWriteGuard& operator=(const LockRwWriteGuard&) = delete;
  LockRwWriteGuard& operator=(LockRwWriteGuard&&) = delete;
  ~LockRwWriteGuard() KSPIN_NO_THREAD_SAFETY_ANALYSIS {
    if (l_) l_->raw_.unlock_exclusive();
  }
  T& operator*() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return l_->value_; }
  T* operator->() const KSPIN_NO_THREAD_SAFETY_ANALYSIS { return &l_->value_; }

 private:
  friend class LockRw<R, T>;
  explicit LockRwWriteGuard(LockRw<R, T>* l) : l_(l) {}
  LockRw<R, T>* l_;
};

}  // namespace ksync
