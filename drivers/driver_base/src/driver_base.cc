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

}  // namespace driver_base
