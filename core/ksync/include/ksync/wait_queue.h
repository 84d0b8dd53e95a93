// A place where tasks sleep until another task notifies them, with a time limit. A waiter
// listens on the queue's event from the start of its wait, so a notification between the
// start and the sleep is not lost; a notification with nobody waiting is not remembered.
#pragma once

#include "ktask/event.h"
#include "ktask/timer_list.h"

namespace ksync {

class WaitQueue {
 public:
  constexpr WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Wakes every waiter; with `resched` the caller then yields so they run first.
  void notify_all(bool resched);
  // Sleeps until notified or until `duration` has passed; true when the time ran out. A
  // deadline beyond the clock's range means no limit. Task context, preemption enabled.
  bool wait_timeout(ktask::Duration duration);
  // Registered waiters.
  size_t waiters() { return event_.len(); }

 private:
  ktask::Event event_;
};

}  // namespace ksync
