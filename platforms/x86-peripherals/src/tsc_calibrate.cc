#include "x86_peripherals/tsc_calibrate.h"

namespace x86_peripherals::tsc_calibrate {

namespace {

// Readings before the counter must have moved, and per window at most.
constexpr size_t MAX_IDLE_READS = 100000;
constexpr size_t MAX_WINDOW_READS = 4000000;
constexpr size_t WARM_UP_READS = 16;

// A reading of the counter: the middle of its TSC bracket and the PIT ticks counted up to
// it since the start.
struct Mark {
  uint64_t tsc;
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
      if (read(&mid) <= narrow_) {
        *m = Mark{mid, pit_total_};
        return true;
      }
    }
    return false;
  }

  // A window of at least `pit_ticks` from `from`, ending at a narrow reading; its frequency
  // in kHz, or 0 when the window is not trustworthy. The 16-bit counter wraps every 65536
  // ticks (55 ms): a wrap goes unseen only when two readings lie that far apart, and then
  // that gap is at least 65536 / (counted + 65536) of the window's TSC span. A window with
  // a gap near that share is dropped.
  uint64_t window(const Mark& from, uint64_t pit_ticks, Mark* end) {
    max_gap_ = 0;
    for (size_t n = 0; n < MAX_WINDOW_READS; ++n) {
      uint64_t mid;
      const uint64_t w = read(&mid);
      if (pit_total_ - from.pit < pit_ticks || w > narrow_) continue;
      *end = Mark{mid, pit_total_};
      const uint64_t dt = mid - from.tsc;
      const uint64_t counted = pit_total_ - from.pit;
      if (max_gap_ * (counted + 65536) * 10 > dt * 65536 * 9) return 0;
      return dt * PIT_HZ / (counted * 1000);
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
    // Time between this latch and the previous one, at most.
    if (started_ && after - prev_before_ > max_gap_) max_gap_ = after - prev_before_;
    started_ = true;
    prev_before_ = before;
    *mid = before + (after - before) / 2;
    return after - before;
  }

  Probe& probe_;
  uint16_t last_count_ = 0xFFFF;
  uint64_t pit_total_ = 0;
  uint64_t narrow_ = 0;
  uint64_t prev_before_ = 0;
  uint64_t max_gap_ = 0;
  bool started_ = false;
};

void sort(uint64_t* v, size_t n) {
  for (size_t i = 1; i < n; ++i)
    for (size_t j = i; j > 0 && v[j - 1] > v[j]; --j) {
      const uint64_t t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
}

// The median of the short windows in kHz, 0 when fewer than three were trustworthy.
uint64_t short_windows(Reader& r) {
  uint64_t khz[SHORT_WINDOWS];
  size_t n = 0;
  Mark m;
  if (!r.mark(&m)) return 0;
  for (size_t tries = 0; tries < 3 * SHORT_WINDOWS && n < SHORT_WINDOWS; ++tries) {
    Mark end;
    const uint64_t f = r.window(m, SHORT_WINDOW, &end);
    if (f != 0) khz[n++] = f;
    m = end;
  }
  if (n < 3) return 0;
  sort(khz, n);
  return khz[n / 2];
}

uint64_t long_window(Reader& r) {
  for (size_t tries = 0; tries < 3; ++tries) {
    Mark m, end;
    if (!r.mark(&m)) return 0;
    const uint64_t f = r.window(m, LONG_WINDOW, &end);
    if (f != 0) return f;
  }
  return 0;
}

uint64_t khz_to_mhz(uint64_t khz) { return (khz + 500) / 1000; }

}  // namespace

Calibration calibrate(Probe& probe) {
  Calibration c;
  Reader r(probe);
  if (!r.start()) {
    probe.pit_stop();
    return c;
  }
  uint64_t fallback = 0;
  while (c.attempts < ATTEMPTS) {
    ++c.attempts;
    const uint64_t s = short_windows(r);
    const uint64_t l = long_window(r);
    c.short_mhz = khz_to_mhz(s);
    c.long_mhz = khz_to_mhz(l);
    if (l != 0) fallback = l;
    if (s != 0 && l != 0) {
      const uint64_t diff = s > l ? s - l : l - s;
      if (diff * 1000000 <= AGREEMENT_PPM * s) {
        c.agreed = true;
        c.mhz = khz_to_mhz(l);
        break;
      }
    }
  }
  if (!c.agreed) c.mhz = khz_to_mhz(fallback);
  probe.pit_stop();
  return c;
}

}  // namespace x86_peripherals::tsc_calibrate
