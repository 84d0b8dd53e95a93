// TSC calibration against a simulated PIT on a virtual processor that the host deschedules.
#include "x86_peripherals/tsc_calibrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace x86_peripherals::tsc_calibrate {
namespace {

// Simulated time in nanoseconds. Every operation costs time (a PIT access is a trip into
// the device model); before any operation the processor may lose the host for a while.
class SimProbe final : public Probe {
 public:
  struct Load {
    double chance = 0;  // of a pause before an operation
    double min_ms = 0, max_ms = 0;
    double long_chance = 0;  // of a pause longer than the counter's period
    double long_min_ms = 0, long_max_ms = 0;
    double pit_max_us = 3;  // a PIT access takes 3 us up to this
  };
  SimProbe(double mhz, Load load, unsigned seed, bool pit_counts = true)
      : mhz_(mhz), load_(load), rng_(seed), pit_counts_(pit_counts) {}

  uint64_t tsc() override {
    step(20);
    return uint64_t(now_ * mhz_ / 1000) + 0x123456789;
  }
  void pit_start() override {
    step(3000);
    loaded_at_ = now_;
  }
  uint16_t pit_count() override {
    const double half = std::uniform_real_distribution<>(1500, load_.pit_max_us * 500)(rng_);
    step(half);
    const uint64_t ticks = pit_counts_ ? uint64_t((now_ - loaded_at_) * PIT_HZ / 1e9) : 0;
    step(half);
    return uint16_t(0xFFFF - ticks);
  }
  void pit_stop() override { stopped_ = true; }

  double elapsed_ms() const { return now_ / 1e6; }
  bool stopped() const { return stopped_; }

 private:
  void step(double ns) {
    const double dice = std::uniform_real_distribution<>(0, 1)(rng_);
    if (dice < load_.chance)
      now_ += std::uniform_real_distribution<>(load_.min_ms, load_.max_ms)(rng_) * 1e6;
    else if (dice < load_.chance + load_.long_chance)
      now_ += std::uniform_real_distribution<>(load_.long_min_ms, load_.long_max_ms)(rng_) * 1e6;
    now_ += ns;
  }

  double mhz_;
  Load load_;
  std::mt19937 rng_;
  bool pit_counts_;
  double now_ = 1e9;
  double loaded_at_ = 0;
  bool stopped_ = false;
};

// Idle; a loaded host (a pause of 1-20 ms every 1.5 ms of running on average); one that
// gives a third of the time (pauses of 1-16 ms every 4 ms) and now and then pauses longer
// than the counter's 55 ms period; one where such long pauses come every few ms; a device
// model whose accesses take 3 to 100 us (wide brackets): every run lands within 0.5 %.
TEST(TscCalibrate, HoldsUnderHostLoad) {
  struct Case {
    const char* what;
    SimProbe::Load load;
  } cases[] = {
      {"idle", {}},
      {"loaded", {0.002, 1, 20}},
      {"long pauses", {0.0002, 1, 16, 0.00001, 60, 120}},
      {"frequent long pauses", {0.0002, 1, 16, 0.0002, 55, 120}},
      {"slow device", {0.0002, 1, 16, 0.00001, 60, 120, 100}},
  };
  for (const auto& c : cases) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      for (double mhz : {2096.0, 3400.5}) {
        SCOPED_TRACE(testing::Message() << c.what << " seed " << seed << " at " << mhz);
        SimProbe probe(mhz, c.load, seed);
        const Calibration r = calibrate(probe);
        EXPECT_NEAR(double(r.mhz), mhz, mhz * 0.005);
        EXPECT_TRUE(probe.stopped());
        if (c.load.chance == 0) {
          EXPECT_TRUE(r.agreed);
          EXPECT_EQ(r.attempts, 1u);
          EXPECT_NEAR(double(r.mhz), mhz, 1.0);
          // Seven 10 ms windows and a 50 ms one, little more.
          EXPECT_LT(probe.elapsed_ms(), 1000 + 140.0);
        }
      }
    }
  }
}

TEST(TscCalibrate, StillCounterGivesNothing) {
  SimProbe probe(2096, {}, 1, /*pit_counts=*/false);
  const Calibration r = calibrate(probe);
  EXPECT_EQ(r.mhz, 0u);
  EXPECT_TRUE(probe.stopped());
}

}  // namespace
}  // namespace x86_peripherals::tsc_calibrate
