// The current task of the kpoll tests: a fake waiting task with signal state.
#pragma once

#include "../../ktask/test/fake_signal_task.h"

struct FakeCurrent {
  using Handle = FakeSignalTask*;
  static inline FakeSignalTask* task = nullptr;
  static FakeSignalTask* current() { return task; }
};
