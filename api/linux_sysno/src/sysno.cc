/*
 * Converts raw numbers to members, panicking when there is none, and cuts each name out of one
 * shared text by offset and length.
 */
#include "linux_sysno/sysno.h"

#include "lib/kpanic.h"

namespace linux_sysno {
namespace {

#include "sysno_tables.inc"

// count() is a literal in the header, so the build must stop when the tables disagree with it.
static_assert(kSysnoMemberCount == Sysno::count());

}  // namespace

Sysno Sysno::from_u32(uint32_t n) {
  lib::Option<Sysno> s = new_(n);
  if (!s) KPANIC("invalid syscall: {}", n);
  return *s;
}

Sysno Sysno::from_i32(int32_t n) {
  if (n < 0) KPANIC("invalid syscall: {}", n);
  lib::Option<Sysno> s = new_(static_cast<uint32_t>(n));
  if (!s) KPANIC("invalid syscall: {}", n);
  return *s;
}

lib::StrView Sysno::name() const {
  return lib::StrView(kSysnoNameText + kSysnoNameOffset[number_], kSysnoNameLength[number_]);
}

lib::fmt::Result Sysno::fmt_debug(lib::fmt::Formatter& f) const { return f.write_str(name()); }

}  // namespace linux_sysno
