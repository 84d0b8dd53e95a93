// Host fakes of the link-time hooks: preemption control, the clock and the alarm list.
#include "host_hooks.h"

extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}

namespace kcore::testing {
uint64_t fake_now = 0;
std::vector<ArmCall> arms;
bool arm_fails = false;
}  // namespace kcore::testing

namespace kcore::time {
uint64_t clock_now_ns() { return testing::fake_now; }
kerrno::KResult<void> alarm_arm(TimeManager& tm, ITimerType kind, uint64_t ns) {
  if (testing::arm_fails) return lib::Err(kerrno::KErrorKind::NoMemory);
  testing::arms.push_back({&tm, kind, ns});
  tm.alarm_owner = &testing::fake_now;  // anything not null
  return lib::Ok();
}
void alarm_release(TimeManager&) {}
}  // namespace kcore::time
