// Measuring the TSC's frequency against PIT channel 2 when the processor does not report
// it. A virtual processor can be descheduled at any moment, for tens of milliseconds on a
// loaded host, so no interval is timed by waiting for an event: every reading of the PIT
// counter is bracketed by two TSC reads and only a reading with a narrow bracket opens or
// closes a window. Time lost between readings then stretches both clocks alike, except
// when a pause hides a wrap of the 16-bit counter (55 ms): that makes a window come out
// too high, never too low. So the lowest window counts, and the lowest 10 ms window must
// agree with the lowest 50 ms window.
//
//   PortProbe probe;                      // the hardware, or a simulation in tests
//   Calibration c = calibrate(probe);     // c.mhz == 0: the PIT does not count
#pragma once

#include <cstddef>
#include <cstdint>

namespace x86_peripherals::tsc_calibrate {

inline constexpr uint64_t PIT_HZ = 1193182;
// Short windows of 10 ms, the lowest of which is taken, and a 50 ms window to check it.
inline constexpr uint64_t SHORT_WINDOW = PIT_HZ / 100;
inline constexpr uint64_t LONG_WINDOW = PIT_HZ / 20;
inline constexpr size_t SHORT_WINDOWS = 7;
// The two measurements must agree within this many parts per million.
inline constexpr uint64_t AGREEMENT_PPM = 5000;
inline constexpr size_t ATTEMPTS = 4;

// What the calibration reads. `pit_start` loads channel 2 with 0xFFFF in mode 0, where it
// counts down at PIT_HZ and wraps from 0 to 0xFFFF; `pit_count` latches and reads it.
class Probe {
 public:
  virtual uint64_t tsc() = 0;
  virtual void pit_start() = 0;
  virtual uint16_t pit_count() = 0;
  virtual void pit_stop() = 0;

 protected:
  ~Probe() = default;
};

struct Calibration {
  uint64_t mhz = 0;        // the result; 0 when no window ended
  uint64_t short_mhz = 0;  // lowest 10 ms window
  uint64_t long_mhz = 0;   // lowest 50 ms window
  size_t attempts = 0;     // attempts made (a disagreement starts another)
  bool agreed = false;     // the two agreed within AGREEMENT_PPM
};

// Runs up to ATTEMPTS rounds of SHORT_WINDOWS short windows and one long window, keeping
// the lowest of each kind, until the two agree; the result is then the long window's
// figure (the more precise). When they never agree, the lower of the two is taken. A PIT
// that does not count gives mhz == 0.
Calibration calibrate(Probe& probe);

}  // namespace x86_peripherals::tsc_calibrate
