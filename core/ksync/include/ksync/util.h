// The back-off of a contended sleeping lock: a few busy-wait steps of growing length, then
// voluntary yields, then the caller sleeps.
#pragma once

#include <cstdint>

namespace ksync {

struct SpinConfig {
  // Steps a contended lock makes before it sleeps.
  uint32_t max_spins = 10;
  // How many of those steps busy-wait; the later ones yield the processor.
  uint32_t spin_before_yield = 3;
};

class Spin {
 public:
  explicit Spin(SpinConfig config) : config_(config) {}
  // One step: false (doing nothing) once `max_spins` steps were made; otherwise step k
  // (from 0) pauses 2^(k+1) times (exponent modulo 32; none when it is 31) while k is below
  // `spin_before_yield`, and yields from then on.
  bool spin();
  uint32_t count() const { return count_; }

 private:
  SpinConfig config_;
  uint32_t count_ = 0;
};

}  // namespace ksync
