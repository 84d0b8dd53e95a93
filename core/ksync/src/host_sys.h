// The host tests' stand-in for the running task: a settable id and name, counters of
// pauses, yields (now and soon) and sleeps, and hooks that play "the other tasks" while the task
// under test yields or sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kspin/spin.h"

namespace ksync::host {

struct Fake {
  uint64_t id = 1;
  std::string name = "main";
  int pauses = 0;
  int yields = 0;
  int yields_soon = 0;
  int sleeps = 0;
  kspin::validator::HeldSet held_locks;
  // Run when the task yields; and when it would sleep, after which the listener must have
  // been notified (otherwise the task would sleep for good and the fake aborts).
  std::function<void()> on_yield;
  std::function<void()> on_sleep;
};

Fake& fake();
// Back to a task 1 "main" with no hooks and zero counters.
void reset();

}  // namespace ksync::host
