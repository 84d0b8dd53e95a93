/*
 * Writes the debug text of the driver enums and of vsock events. Each name table is indexed by the
 * enum's number, so its order must follow the enumerators in the header, and a new enumerator
 * needs its name here too.
 */
#include "driver_base/driver_base.h"

namespace driver_base {

lib::fmt::Result fmt_debug(const DeviceKind& k, lib::fmt::Formatter& f) {
  static constexpr const char* kNames[] = {"Block", "Char", "Net", "Display", "Input", "Vsock"};
  return f.write_str(kNames[size_t(k)]);
}

lib::fmt::Result fmt_debug(const DriverError& e, lib::fmt::Formatter& f) {
  static constexpr const char* kNames[] = {"AlreadyExists", "WouldBlock", "BadState",
                                           "InvalidInput",  "Io",         "NoMemory",
                                           "ResourceBusy",  "Unsupported"};
  return f.write_str(kNames[size_t(e)]);
}

lib::fmt::Result VsockDriverEvent::fmt_debug(lib::fmt::Formatter& f) const {
  static constexpr const char* kNames[] = {"ConnectionRequest", "Connected",    "Received",
                                           "Disconnected",      "CreditUpdate", "Unknown"};
  TRY(f.write_str(kNames[size_t(type)]));
  // Unknown ends after its bare name, although conn still holds its defaults. Only Received adds
  // the length, so 64 bytes end in ", 64)".
  if (type == Type::Unknown) return lib::Ok();
  if (type == Type::Received) return f.write_fmt("({:?}, {})", conn, length);
  return f.write_fmt("({:?})", conn);
}

}  // namespace driver_base
