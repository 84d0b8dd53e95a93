// The interface of every waitable kernel object.
#pragma once

#include "kpoll/io_events.h"
#include "ktask/future.h"

namespace kpoll {

class Pollable {
 public:
  virtual ~Pollable() = default;
  // The object's current readiness; never blocks, never registers anything.
  virtual IoEvents poll() = 0;
  // Stores the context's waker in the poll set(s) the object wakes when one of `events`
  // may have become true. Must not block. A waiter registers first and then tests its
  // condition again, so an event between the test and the registration is not lost.
  virtual void register_waker(ktask::Context& cx, IoEvents events) = 0;
};

}  // namespace kpoll
