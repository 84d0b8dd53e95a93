#pragma once

#include <cstdint>
#include <vector>

#include "kcore/time.h"

namespace kcore::testing {
extern uint64_t fake_now;
struct ArmCall {
  time::TimeManager* tm;
  time::ITimerType kind;
  uint64_t ns;
};
extern std::vector<ArmCall> arms;
// alarm_arm answers NoMemory while set.
extern bool arm_fails;
}  // namespace kcore::testing
