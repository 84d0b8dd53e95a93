// What `SOCKET_SET` guards: the stack's socket set, the TCP listen table and the orphans
// (stack TCP sockets whose owner let go before their close finished). The rules here are
// pure functions of that state, so host tests run them on real stack sockets:
//
//   bind_check(net, Proto::Tcp, ep)      // AddrInUse when `ep` collides within the protocol
//   ephemeral_port(net, Proto::Udp, ctr) // the next port from the counter nobody uses
//   reap_orphans(net, now)               // ended orphans leave the set, stale ones abort
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "knet/device.h"
#include "knet/listen_table.h"
#include "lib/vec.h"
#include "ostrel/iface/socket_set.h"

namespace knet {

enum class Proto : uint8_t { Tcp, Udp };

// An abandoned TCP connection finishing its close; aborted at `deadline`.
struct Orphan {
  ostrel::SocketHandle handle;
  Instant deadline;
};

struct NetSockets {
  ostrel::SocketSet set;
  ListenTable listen;
  lib::Vec<Orphan> orphans;
  // The next ephemeral port to try, one counter per protocol.
  uint16_t tcp_port_counter = 49152;
  uint16_t udp_port_counter = 49152;
};

// How long an orphan may take to finish its close.
inline constexpr int64_t ORPHAN_LIFETIME_US = 60'000'000;
// Ephemeral ports (ip(7)'s default range starts here).
inline constexpr uint16_t EPHEMERAL_FIRST = 49152;

// The local endpoint a socket of the protocol holds: a TCP socket's bound endpoint, a UDP
// socket's endpoint; none for other sockets and for sockets holding no port.
lib::Option<ostrel::wire::ip::ListenEndpoint> held_endpoint(ostrel::Item& it, Proto p);

// A bind of `ep` against every socket of the protocol: the same port with an equal address,
// or either address unspecified (ip(7)), is AddrInUse. Port 0 always passes.
kerrno::KResult<void> bind_check(NetSockets& net, Proto p,
                                 const ostrel::wire::ip::ListenEndpoint& ep);

// The next port from `counter` (49152..65535, wrapping) that no socket of the protocol holds
// and, for TCP, nobody listens on; the counter moves past it. AddrInUse when all are taken.
kerrno::KResult<uint16_t> ephemeral_port(NetSockets& net, Proto p, uint16_t& counter);

// Removes orphans that reached Closed and aborts (then removes) those past their deadline.
// True while orphans remain.
bool reap_orphans(NetSockets& net, Instant now);

}  // namespace knet
