// The signal state of a fake waiting task, as the interruptible waits see it.
#pragma once

#include <atomic>

#include "ktask/waker_cell.h"

struct FakeSignalTask {
  std::atomic<bool> flag{false};
  ktask::AtomicWaker waker;
  // Delivers a signal the next time the wait reaches for the waker cell.
  bool signal_at_cell = false;
  std::atomic<bool>& interrupted() { return flag; }
  ktask::AtomicWaker& interrupt_waker() {
    if (signal_at_cell) {
      signal_at_cell = false;
      signal();
    }
    return waker;
  }
  // Signal delivery: the flag first, then the wake.
  void signal() {
    flag.store(true);
    (void)waker.wake();
  }
};
