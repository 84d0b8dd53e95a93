/*
 * Turns one reading of the CMOS clock registers into seconds since 1970: status B chooses the
 * number and hour formats, the fields are decoded, and a day count supplies the date part.
 */
#include "x86_peripherals/tsc_timer.h"

namespace x86_peripherals::rtc {

namespace {
uint8_t from_bcd(uint8_t v) { return uint8_t((v >> 4) * 10 + (v & 0x0F)); }
}  // namespace

// Days from 1970-01-01 to the given proleptic Gregorian date.
uint64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, so a leap day comes last: for 29 February, doy is (153 * 11 + 2) / 5 +
  // 28 = 365.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return uint64_t(era * 146097 + int64_t(doe) - 719468);
}

uint64_t decode_epoch_seconds(const CmosTime& t) {
  const bool bcd = (t.status_b & 0x04) == 0;
  const bool twelve_hour = (t.status_b & 0x02) == 0;
  auto dec = [&](uint8_t v) { return bcd ? from_bcd(v) : v; };
  uint8_t sec = dec(t.seconds), min = dec(t.minutes);
  const bool pm = twelve_hour && (t.hours & 0x80);
  // The PM flag is masked off first; otherwise BCD 0x92, 12 PM, would decode as 92.
  uint8_t hour = dec(uint8_t(t.hours & 0x7F));
  if (twelve_hour) {
    // 12 AM is midnight, 12 PM is noon.
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
  }
  unsigned day = dec(t.day), month = dec(t.month);
  int64_t year = 2000 + dec(t.year);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  return days_from_civil(year, month, day) * 86400 + uint64_t(hour) * 3600 + uint64_t(min) * 60 +
         sec;
}

}  // namespace x86_peripherals::rtc
