// The sleeping locks on the kernel's tasks.
#include "ksync/sys.h"
#include "ktask/api.h"

namespace ksync::sys {

uint64_t current_id() { return ktask::current().id(); }
lib::fmt::Result fmt_current(lib::fmt::Formatter& f) {
  return ktask::current().id_name().fmt_display(f);
}
void yield_now() { ktask::api::yield_now(); }
// Returns without switching; the slice ends at the next preemption point.
void yield_soon() { ktask::api::yield_soon(); }
void preempt_point() { ktask::current_check_preempt_pending(); }
void pause() { asm volatile("pause"); }
// Can switch away, so callers need task context with preemption enabled, and no spin lock held.
void wait(ktask::Listener& l) { ktask::block_on(l); }
kspin::validator::HeldSet& held_locks() { return ktask::current().held_locks(); }

}  // namespace ksync::sys
