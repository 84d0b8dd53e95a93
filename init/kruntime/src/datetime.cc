/*
 * Turns signed nanoseconds since the epoch into UTC calendar text in a caller's buffer. format_utc
 * splits the count into days, seconds of the day and nanoseconds; civil_from_days dates the days;
 * Out appends the pieces within the buffer's bound.
 */
#include "kruntime/datetime.h"

namespace kruntime {

CivilDate civil_from_days(int64_t z) {
  // Counts from 1 March of year 0, so a leap day ends its year. Day 0 gives era 4, doe 135080, yoe
  // 369, doy 306, mp 10: 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2), m, d};
}

namespace {

struct Out {
  char* p;
  size_t cap;
  size_t n = 0;
  void put(char c) {
    // Keeps one byte for the NUL; n also counts dropped characters.
    if (n + 1 < cap) p[n] = c;
    n++;
  }
  void num(uint64_t v, int width) {
    char tmp[20];
    int len = 0;
    do {
      tmp[len++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    for (int i = len; i < width; i++) put('0');
    while (len) put(tmp[--len]);
  }
  void str(const char* s) {
    while (*s) put(*s++);
  }
};

}  // namespace

size_t format_utc(int64_t wall_ns, char* out, size_t cap) {
  constexpr int64_t NS = 1000000000;
  int64_t secs = wall_ns / NS;
  int64_t nanos = wall_ns % NS;
  // Division truncates toward zero, so a negative remainder borrows: -1 ns becomes second -1 plus
  // 999999999 ns.
  if (nanos < 0) {
    nanos += NS;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const CivilDate d = civil_from_days(days);
  Out o{out, cap};
  if (d.year < 0) {
    o.put('-');
    o.num(uint64_t(-d.year), 4);
  } else {
    o.num(uint64_t(d.year), 4);
  }
  o.put('-');
  o.num(d.month, 2);
  o.put('-');
  o.num(d.day, 2);
  o.put(' ');
  o.num(uint64_t(sod / 3600), 2);
  o.put(':');
  o.num(uint64_t(sod / 60 % 60), 2);
  o.put(':');
  o.num(uint64_t(sod % 60), 2);
  if (nanos != 0) {
    o.put('.');
    if (nanos % 1000000 == 0)
      o.num(uint64_t(nanos / 1000000), 3);
    else if (nanos % 1000 == 0)
      o.num(uint64_t(nanos / 1000), 6);
    else
      o.num(uint64_t(nanos), 9);
  }
  o.str(" UTC");
  if (cap) out[o.n < cap ? o.n : cap - 1] = '\0';
  return o.n;
}

}  // namespace kruntime
