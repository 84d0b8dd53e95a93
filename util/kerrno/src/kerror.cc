#include "kerrno/kerror.h"

namespace kerrno {

linux_sysno::ShortText KError::display_text() const {
  KErrorData d = data();
  if (d.is_linux_error()) return d.linux_error.display_text();
  linux_sysno::ShortText t;
  t.push(as_str(d.kind));
  return t;
}

linux_sysno::ShortText KError::debug_text() const {
  KErrorData d = data();
  linux_sysno::ShortText t;
  if (d.is_kind()) {
    t.push("KErrorKind::");
    t.push(name(d.kind));
  } else {
    t.push("LinuxError::");
    t.push(d.linux_error.debug_text().view());
  }
  return t;
}

}  // namespace kerrno
