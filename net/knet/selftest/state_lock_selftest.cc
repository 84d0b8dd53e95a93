// Self-tests of the socket state lock: values, conversion, claiming and the transitions the
// socket kinds make.
#include <cstdint>

#include "kerrno/kerror.h"
#include "knet/state_lock.h"
#include "unittest/unittest.h"

// The tests claim a lock from an expected state, check that it reads Busy meanwhile, and then
// finish the claim. A claim ends either through transit, which runs an operation and commits the
// new state only if that succeeds, or through finish_with_set, which stores a given state
// directly. Each test has its own lock and runs on a single task, so contention is shown by
// claiming twice in a row.
#define UNITTEST_MODULE "knet::state_lock"

using kerrno::KErrorKind;
using kerrno::KResult;
using knet::State;
using knet::StateLock;
using unittest::TestResult;

namespace {

KResult<void> ok() { return lib::Ok(); }

// Lock with `from`, commit `to` through a succeeding operation.
bool step(StateLock& l, State from, State to) {
  // A lock in any state but `from` refuses the claim, and the step returns false without running
  // the operation.
  auto g = l.lock(from);
  if (g.is_err()) return false;
  return std::move(*g).transit(to, ok).is_ok() && l.get() == to;
}

}  // namespace

UNITTEST(test_state_enum_values) {
  // The numbers matter because state_try_from turns raw values back into states; 0 to 5 must stay
  // without gaps.
  UT_ASSERT_EQ(uint8_t(State::Idle), 0);
  UT_ASSERT_EQ(uint8_t(State::Busy), 1);
  UT_ASSERT_EQ(uint8_t(State::Connecting), 2);
  UT_ASSERT_EQ(uint8_t(State::Connected), 3);
  UT_ASSERT_EQ(uint8_t(State::Listening), 4);
  UT_ASSERT_EQ(uint8_t(State::Closed), 5);
  UT_ASSERT(knet::state_name(State::Connecting) == lib::StrView("Connecting"));
  return TestResult::Ok;
}

UNITTEST(test_state_try_from_valid) {
  for (uint8_t v = 0; v <= 5; ++v) {
    auto s = knet::state_try_from(v);
    UT_ASSERT(s.is_some() && uint8_t(*s) == v);
  }
  return TestResult::Ok;
}

UNITTEST(test_state_try_from_invalid) {
  // The counter is wider than uint8_t on purpose: an 8-bit one would wrap from 255 to 0 and the
  // loop would never end.
  for (unsigned v = 6; v <= 255; ++v) UT_ASSERT(knet::state_try_from(uint8_t(v)).is_none());
  return TestResult::Ok;
}

UNITTEST(test_state_lock_creation_and_get) {
  StateLock l(State::Idle);
  UT_ASSERT(l.get() == State::Idle);
  StateLock c(State::Closed);
  UT_ASSERT(c.get() == State::Closed);
  return TestResult::Ok;
}

UNITTEST(test_state_lock_set) {
  StateLock l(State::Idle);
  // set needs no claim and no expected state; it simply replaces the value.
  for (State s : {State::Connecting, State::Connected, State::Closed}) {
    l.set(s);
    UT_ASSERT(l.get() == s);
  }
  return TestResult::Ok;
}

UNITTEST(test_state_lock_successful) {
  StateLock l(State::Idle);
  auto g = l.lock(State::Idle);
  UT_ASSERT(g.is_ok());
  UT_ASSERT(l.get() == State::Busy);
  UT_ASSERT(g->from() == State::Idle);
  std::move(*g).finish_with_set(State::Idle);
  return TestResult::Ok;
}

UNITTEST(test_state_lock_failure) {
  StateLock l(State::Connected);
  auto g = l.lock(State::Idle);
  // The error carries the state actually found, here Connected, and the refused claim leaves it
  // unchanged.
  UT_ASSERT(g.is_err() && g.unwrap_err() == State::Connected);
  UT_ASSERT(l.get() == State::Connected);
  return TestResult::Ok;
}

UNITTEST(test_state_lock_concurrent_semantics) {
  StateLock l(State::Idle);
  auto first = l.lock(State::Idle);
  UT_ASSERT(first.is_ok());
  auto second = l.lock(State::Idle);
  UT_ASSERT(second.is_err() && second.unwrap_err() == State::Busy);
  // Busy over Busy succeeds and excludes nothing.
  auto busy = l.lock(State::Busy);
  UT_ASSERT(busy.is_ok());
  UT_ASSERT(l.get() == State::Busy);
  // The order counts: the inner claim puts back Busy, so the outer one still holds until it stores
  // Idle. Finished the other way round, the lock would be left at Busy.
  std::move(*busy).finish_with_set(State::Busy);
  std::move(*first).finish_with_set(State::Idle);
  UT_ASSERT(l.get() == State::Idle);
  return TestResult::Ok;
}

UNITTEST(test_state_transition_sequence) {
  StateLock l(State::Idle);
  // Each step starts from the state the previous one committed, so one wrong commit makes the next
  // claim fail.
  UT_ASSERT(step(l, State::Idle, State::Connecting));
  UT_ASSERT(step(l, State::Connecting, State::Connected));
  UT_ASSERT(step(l, State::Connected, State::Closed));
  return TestResult::Ok;
}

UNITTEST(test_state_guard_transit_success) {
  StateLock l(State::Idle);
  auto g = l.lock(State::Idle);
  UT_ASSERT(g.is_ok());
  // The operation's own value, 42, comes back through transit. Had the lock not been Busy, the
  // BadState error would fail the check on r.
  KResult<int> r = std::move(*g).transit(State::Listening, [&]() -> KResult<int> {
    // The operation runs while the lock holds Busy.
    if (l.get() != State::Busy) return lib::Err(KErrorKind::BadState);
    return 42;
  });
  UT_ASSERT(r.is_ok() && *r == 42);
  UT_ASSERT(l.get() == State::Listening);
  return TestResult::Ok;
}

UNITTEST(test_state_guard_transit_failure) {
  StateLock l(State::Connecting);
  auto g = l.lock(State::Connecting);
  UT_ASSERT(g.is_ok());
  // A failing operation hands its error on unchanged and the lock returns to Connecting, the state
  // it was claimed from, not to Connected.
  KResult<void> r = std::move(*g).transit(
      State::Connected, []() -> KResult<void> { return lib::Err(KErrorKind::ConnectionRefused); });
  UT_ASSERT(r.is_err() && r.unwrap_err() == kerrno::KError(KErrorKind::ConnectionRefused));
  UT_ASSERT(l.get() == State::Connecting);
  return TestResult::Ok;
}

UNITTEST(test_state_listening_transitions) {
  StateLock l(State::Idle);
  UT_ASSERT(step(l, State::Idle, State::Listening));
  UT_ASSERT(step(l, State::Listening, State::Closed));
  return TestResult::Ok;
}
