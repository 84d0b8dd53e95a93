#include "x86_peripherals/tsc_calibrate.h"

namespace x86_peripherals::tsc_calibrate {

namespace {

// Readings before the counter must have moved, and per window at most.
constexpr size_t MAX_IDLE_READS = 100000;
constexpr size_t MAX_WINDOW_READS = 4000000;
constexpr size_t WARM_UP_READS = 16;

// A reading of the counter: the middle of its TSC bracket, the bracket's width and the PIT
// ticks counted up to it since the start.
struct Mark {
  uint64_t tsc;
  uint64_t width;
  uint64_t pit;
};

class Reader {
 public:
  explicit Reader(Probe& probe) : probe_(probe) {}

  // Starts the counter and waits for it to move; sets the width of a narrow bracket from
  // the narrowest of a few readings. False when the counter stands still.
  bool start() {
    probe_.pit_start();
    uint64_t mid;
    read(&mid);
    const uint64_t first = pit_total_;
    size_t n = 0;
    while (pit_total_ == first) {
      if (++n > MAX_IDLE_READS) return false;
      read(&mid);
    }
    uint64_t narrowest = UINT64_MAX;
    for (size_t i = 0; i < WARM_UP_READS; ++i) {
      const uint64_t w = read(&mid);
      if (w < narrowest) narrowest = w;
    }
    narrow_ = narrowest * 4 + 16;
    return true;
  }

  // The next reading with a narrow bracket.
  bool mark(Mark* m) {
    for (size_t n = 0; n < MAX_WINDOW_READS; ++n) {
      uint64_t mid;
      const uint64_t w = read(&mid);
      if (w <= narrow_) {
        *m = Mark{mid, w, pit_total_};
        return true;
      }
    }
    return false;
  }

  // A window of at least `pit_ticks` from `from`, ending at a narrow reading whose bracket
  // and the start's together are at most 1/1000 of the span (so the window's own error is
  // at most 0.05 %): its frequency in kHz, or 0 when no such reading came.
  uint64_t window(const Mark& from, uint64_t pit_ticks, Mark* end) {
    for (size_t n = 0; n < MAX_WINDOW_READS; ++n) {
      uint64_t mid;
      const uint64_t w = read(&mid);
      if (pit_total_ - from.pit < pit_ticks || w > narrow_) continue;
      *end = Mark{mid, w, pit_total_};
      if ((from.width + w) * 1000 > mid - from.tsc) continue;
      return (mid - from.tsc) * PIT_HZ / ((pit_total_ - from.pit) * 1000);
    }
    *end = from;
    return 0;
  }

 private:
  // One reading bracketed by two TSC reads; returns the bracket's width.
  uint64_t read(uint64_t* mid) {
    const uint64_t before = probe_.tsc();
    const uint16_t count = probe_.pit_count();
    const uint64_t after = probe_.tsc();
    pit_total_ += uint16_t(last_count_ - count);
    last_count_ = count;
    *mid = before + (after - before) / 2;
    return after - before;
  }

  Probe& probe_;
  uint16_t last_count_ = 0xFFFF;
  uint64_t pit_total_ = 0;
  uint64_t narrow_ = 0;
};

// The lowest of the short windows in kHz, 0 when none ended.
uint64_t short_windows(Reader& r) {
  uint64_t best = 0;
  Mark m;
  if (!r.mark(&m)) return 0;
  for (size_t i = 0; i < SHORT_WINDOWS; ++i) {
    Mark end;
    const uint64_t f = r.window(m, SHORT_WINDOW, &end);
    if (f == 0) return best;
    if (best == 0 || f < best) best = f;
    m = end;
  }
  return best;
}

uint64_t long_window(Reader& r) {
  Mark m, end;
  if (!r.mark(&m)) return 0;
  return r.window(m, LONG_WINDOW, &end);
}

uint64_t lowest(uint64_t a, uint64_t b) { return a == 0 || (b != 0 && b < a) ? b : a; }

uint64_t khz_to_mhz(uint64_t khz) { return (khz + 500) / 1000; }

}  // namespace

Calibration calibrate(Probe& probe) {
  Calibration c;
  Reader r(probe);
  if (!r.start()) {
    probe.pit_stop();
    return c;
  }
  // Lowest figures over all attempts: a window can only come out too high (time the
  // counter's wrap hid), apart from its brackets' small error.
  uint64_t s = 0, l = 0;
  while (c.attempts < ATTEMPTS) {
    ++c.attempts;
    s = lowest(s, short_windows(r));
    l = lowest(l, long_window(r));
    if (s != 0 && l != 0) {
      const uint64_t diff = s > l ? s - l : l - s;
      if (diff * 1000000 <= AGREEMENT_PPM * s) {
        c.agreed = true;
        break;
      }
    }
  }
  c.short_mhz = khz_to_mhz(s);
  c.long_mhz = khz_to_mhz(l);
  c.mhz = c.agreed ? c.long_mhz : khz_to_mhz(lowest(s, l));
  probe.pit_stop();
  return c;
}

}  // namespace x86_peripherals::tsc_calibrate
