#include "linux_sysno/errno.h"

namespace linux_sysno {

lib::fmt::Result Errno::fmt_display(lib::fmt::Formatter& f) const {
  // Negated in 64 bits: the negation of INT32_MIN does not fit in 32.
  int64_t negated = -static_cast<int64_t>(number_);
  if (lib::Option<ErrnoText> row = name_and_description())
    return f.write_fmt("{} {} ({})", negated, row->name, row->description);
  if (number_ >= 4096) return f.write_fmt("Invalid errno {:#x}", number_);
  return f.write_fmt("{}", negated);
}

lib::fmt::Result Errno::fmt_debug(lib::fmt::Formatter& f) const {
  if (lib::Option<lib::StrView> n = name()) return f.write_str(*n);
  return f.write_fmt("Errno({})", number_);
}

}  // namespace linux_sysno
