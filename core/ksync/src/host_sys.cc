/*
 * Binds the sleeping locks' task hooks to one shared fake record, so a test can count waits and
 * play the other tasks through callbacks.
 */
#include "host_sys.h"

#include <cstdio>
#include <cstdlib>

#include "ksync/sys.h"

namespace ksync::host {

Fake& fake() {
  static Fake f;
  return f;
}
void reset() { fake() = Fake(); }

}  // namespace ksync::host

namespace ksync::sys {

using host::fake;

uint64_t current_id() { return fake().id; }
lib::fmt::Result fmt_current(lib::fmt::Formatter& f) {
  return f.write_fmt("Task({}, {:?})", fake().id, lib::StrView(fake().name.c_str()));
}
void yield_now() {
  ++fake().yields;
  if (fake().on_yield) fake().on_yield();
}
void yield_soon() { ++fake().yields_soon; }
// Nothing to carry out: yield_soon only counts.
void preempt_point() {}
void pause() { ++fake().pauses; }
kspin::validator::HeldSet& held_locks() { return fake().held_locks; }
void wait(ktask::Listener& l) {
  ++fake().sleeps;
  // A hook that unlocks another task's mutex must set fake().id to the owner meanwhile, since
  // unlock() compares them.
  if (fake().on_sleep) fake().on_sleep();
  if (!l.is_notified()) {
    std::fprintf(stderr, "host fake: a task sleeps and nothing will wake it\n");
    std::abort();
  }
}

}  // namespace ksync::sys
