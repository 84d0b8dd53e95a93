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
}  // namespace kcore::testing
