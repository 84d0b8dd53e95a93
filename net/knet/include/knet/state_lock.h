// The life-cycle state of a connection-oriented socket (TCP, vsock stream), kept in one
// atomic byte that is also the lock over state-changing operations: an operation claims the
// socket by swapping the state it expects for Busy, works, and then commits the next state
// or restores the old one. Nothing sleeps and no other lock is taken.
//
//   auto g = sock.state.lock(State::Idle);         // Err(found) when not Idle
//   TRY(std::move(*g).transit(State::Listening, [&]() -> KResult<void> { ... }));
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "kspin/checks.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/str.h"

namespace knet {

enum class State : uint8_t {
  Idle = 0,
  Busy = 1,
  Connecting = 2,
  Connected = 3,
  Listening = 4,
  Closed = 5,
};

// The state of a byte: 0 to 5, else none.
constexpr lib::Option<State> state_try_from(uint8_t v) {
  if (v > uint8_t(State::Closed)) return lib::None;
  return State(v);
}

// The name of a state, as debug output writes it.
constexpr lib::StrView state_name(State s) {
  switch (s) {
    case State::Idle:
      return "Idle";
    case State::Busy:
      return "Busy";
    case State::Connecting:
      return "Connecting";
    case State::Connected:
      return "Connected";
    case State::Listening:
      return "Listening";
    case State::Closed:
      return "Closed";
  }
  return "?";
}

class StateLock;

// Proof of a claimed StateLock. Finish it with `transit` (or drop it after an explicit
// `set` on the lock); self-test images stop the kernel when a guard goes unfinished, since
// that would leave the socket Busy for ever.
class [[nodiscard]] StateGuard {
 public:
  StateGuard(StateGuard&& o) noexcept : lock_(o.lock_), from_(o.from_), done_(o.done_) {
    o.done_ = true;
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;
  ~StateGuard();

  // The state the guard replaced with Busy.
  State from() const { return State(from_); }

  // Runs `op` with the lock at Busy; stores `next` when it succeeds, else the state the
  // guard was taken from; returns what `op` returned.
  template <class Op>
  auto transit(State next, Op&& op) && -> decltype(op());

  // Ends the guard after the holder stored the next state with StateLock::set.
  void finish_with_set(State s) &&;

 private:
  friend class StateLock;
  StateGuard(StateLock& lock, uint8_t from) : lock_(&lock), from_(from) {}
  StateLock* lock_;
  uint8_t from_;
  bool done_ = false;
};

class StateLock {
 public:
  constexpr explicit StateLock(State s) : v_(uint8_t(s)) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  State get() const { return checked(v_.load(std::memory_order_acquire)); }
  void set(State s) { v_.store(uint8_t(s), std::memory_order_release); }

  // Swaps `expected` for Busy: a guard, or the state found (nothing changed).
  lib::Result<StateGuard, State> lock(State expected) {
    uint8_t cur = uint8_t(expected);
    if (v_.compare_exchange_strong(cur, uint8_t(State::Busy), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return StateGuard(*this, uint8_t(expected));
    }
    return lib::Err(checked(cur));
  }

 private:
  friend class StateGuard;
  static State checked(uint8_t v) {
    auto s = state_try_from(v);
    if (s.is_none()) LIB_PANIC("invalid state");
    return *s;
  }
  std::atomic<uint8_t> v_;
};

inline StateGuard::~StateGuard() {
  if (!done_ && kspin::checks::enabled()) LIB_PANIC("socket state guard dropped while Busy");
}

template <class Op>
auto StateGuard::transit(State next, Op&& op) && -> decltype(op()) {
  done_ = true;
  auto r = op();
  lock_->set(r.is_ok() ? next : State(from_));
  return r;
}

inline void StateGuard::finish_with_set(State s) && {
  done_ = true;
  lock_->set(s);
}

}  // namespace knet
