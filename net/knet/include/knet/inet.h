// TCP and UDP sockets over the kernel's stack: the `Tcp` and `Udp` kinds of `Socket`.
#pragma once

#include "knet/socket.h"

namespace knet {

KResult<Socket> new_tcp_socket();
KResult<Socket> new_udp_socket();

// Linux error numbers the IP kinds answer with where no error kind has them.
inline constexpr int32_t ERRNO_NETUNREACH = 101;
inline constexpr int32_t ERRNO_ADDRNOTAVAIL = 99;
inline constexpr int32_t ERRNO_ALREADY = 114;
inline constexpr int32_t ERRNO_MSGSIZE = 90;
inline constexpr int32_t ERRNO_TIMEDOUT = 110;
inline constexpr int32_t ERRNO_CONNRESET = 104;
inline constexpr int32_t ERRNO_CONNREFUSED = 111;
inline constexpr int32_t ERRNO_DESTADDRREQ = 89;

}  // namespace knet
