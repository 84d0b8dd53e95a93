/*
 * Renders kinds and errors as display or debug text. A KError is first split by data() into a kind
 * or a raw Linux error, which decides the wording.
 */
#include "kerrno/kerror.h"

namespace kerrno {

lib::fmt::Result fmt_display(KErrorKind kind, lib::fmt::Formatter& f) {
  // pad applies the caller's width and alignment.
  return f.pad(as_str(kind));
}

lib::fmt::Result fmt_debug(KErrorKind kind, lib::fmt::Formatter& f) { return f.pad(name(kind)); }

lib::fmt::Result KError::fmt_display(lib::fmt::Formatter& f) const {
  KErrorData d = data();
  if (d.is_kind()) return kerrno::fmt_display(d.kind, f);
  return d.linux_error.fmt_display(f);
}

lib::fmt::Result KError::fmt_debug(lib::fmt::Formatter& f) const {
  KErrorData d = data();
  if (d.is_kind()) return f.write_fmt("KErrorKind::{}", name(d.kind));
  TRY(f.write_str("LinuxError::"));
  return d.linux_error.fmt_debug(f);
}

}  // namespace kerrno
