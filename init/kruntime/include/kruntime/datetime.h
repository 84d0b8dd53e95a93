// UTC date and time text for the boot banner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kruntime {

struct CivilDate {
  int64_t year;
  unsigned month, day;
};
CivilDate civil_from_days(int64_t days_since_epoch);

// Writes "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC" for nanoseconds since
// 1970-01-01 00:00:00 UTC (negative values are before it). The fraction appears only when
// not zero: three digits for whole milliseconds, six for whole microseconds, else nine.
// Returns the length written (at most 48 bytes are needed; the text is NUL-terminated).
size_t format_utc(int64_t wall_ns, char* out, size_t cap);

}  // namespace kruntime
