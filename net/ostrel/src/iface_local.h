// What the interface's IPv4 and IPv6 halves (interface.cc, ipv6.cc) share: their log
// target, the hop limit of the replies they make and the trace line of a malformed packet.
#pragma once

#include <cstdint>

#include "klogger/klogger.h"

namespace ostrel::iface_local {

inline constexpr const char* T = "ostrel";
inline constexpr uint8_t REPLY_HOP_LIMIT = 64;

}  // namespace ostrel::iface_local

#define MALFORMED(what) KLOG_TRACE(::ostrel::iface_local::T, "iface: malformed " what)
