// Host fakes of the link-time hooks: preemption control, the clock and the alarm list.
#include "host_hooks.h"

extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}

namespace kcore::testing {
uint64_t fake_now = 0;
std::vector<ArmCall> arms;
}  // namespace kcore::testing

namespace kcore::time {
uint64_t clock_now_ns() { return testing::fake_now; }
void alarm_arm(TimeManager& tm, ITimerType kind, uint64_t ns) {
  testing::arms.push_back({&tm, kind, ns});
  tm.alarm_owner = &testing::fake_now;  // anything not null
}
void alarm_release(TimeManager&) {}
}  // namespace kcore::time
