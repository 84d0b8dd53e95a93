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
#include "lib/vec_deque.h"
#include "ostrel/iface/socket_set.h"

namespace knet {

enum class Proto : uint8_t { Tcp, Udp };

// An abandoned TCP connection finishing its close; aborted at `deadline`. `tag` is the
// set's watch tag of the socket, telling it from a later socket in the same slot.
struct Orphan {
  ostrel::SocketHandle handle;
  Instant deadline;
  uint64_t tag = 0;
};

// The orphans in the order they were made, so by deadline; an entry whose socket already
// left the set stays until it reaches the front (or a compaction drops it). The set
// reports which orphans changed (`SocketSet::watch`), so reaping never walks them all.
struct Orphans {
  lib::VecDeque<Orphan> queue;
  size_t live = 0;
  uint64_t next_tag = 1;
  size_t len() const { return live; }
  bool is_empty() const { return live == 0; }
};

// The ephemeral ports some TCP socket may hold, so a connect finds a free port without a
// walk over every socket (closed connections wait in TIME-WAIT by the thousand): a walk
// marks the ports held, and every port handed out or bound since is marked too
// (`note_tcp_port`); a port freed stays marked until the next walk, which comes when the
// counter wraps or every port looks taken. A superset of the ports held, never less.
struct TcpPortMap {
  uint64_t used[(65536u - 49152u) / 64] = {};
  bool valid = false;
};

// A connection whose handshake runs over a card while no call of its owner drives the
// stack (a non-blocking connect): the driver task takes its frames in (the ARP reply, the
// SYN-ACK) as they arrive, until the handshake ends or `deadline` passes.
struct Handshake {
  ostrel::SocketHandle handle;
  Instant deadline;
};

struct NetSockets {
  ostrel::SocketSet set;
  ListenTable listen;
  Orphans orphans;
  lib::Vec<Handshake> handshakes;
  TcpPortMap tcp_ports;
  // The next ephemeral port to try, one counter per protocol.
  uint16_t tcp_port_counter = 49152;
  uint16_t udp_port_counter = 49152;
};

// How long an orphan may take to finish its close.
inline constexpr int64_t ORPHAN_LIFETIME_US = 60'000'000;
// How long the driver task drives a handshake at most: past the last SYN retransmission.
inline constexpr int64_t HANDSHAKE_DRIVE_US = 75'000'000;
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

// For a loopback connect finding every ephemeral port held (Linux's tcp_tw_reuse 2): the
// port of a connection from `local` in TIME-WAIT, whose four-tuple with `remote` is free
// (a connection in TIME-WAIT on it ends). AddrInUse when none.
kerrno::KResult<uint16_t> time_wait_port(NetSockets& net, const ostrel::wire::ip::Address& local,
                                         const ostrel::wire::ip::Endpoint& remote);

// Notes that a TCP socket now holds `port` (bind, connect, accept), for `ephemeral_port`.
void note_tcp_port(NetSockets& net, uint16_t port);

// Makes the set's TCP socket `h` an orphan until `deadline` (no earlier than any orphan's
// before); false (nothing changed) when there is no room to remember it.
bool add_orphan(NetSockets& net, ostrel::SocketHandle h, Instant deadline);
// The earliest deadline of the orphans; none without orphans.
lib::Option<Instant> first_orphan_deadline(NetSockets& net);

// Has the stack driven for the TCP socket `h` while it is in its handshake, until
// `deadline` at the latest (a later call for the same socket moves the deadline); false
// (nothing changed) when there is no room to remember it.
bool add_handshake(NetSockets& net, ostrel::SocketHandle h, Instant deadline);
// Forgets the handshakes that ended, whose socket left the set and those past their
// deadline; the earliest deadline of those left, none when none is left.
lib::Option<Instant> handshakes_left(NetSockets& net, Instant now);

// Frees the rings of orphans that reached TIME-WAIT, removes those that reached Closed and
// aborts (then removes) those past their deadline; looks only at orphans that changed since
// and at the deadlines due. True while orphans remain.
bool reap_orphans(NetSockets& net, Instant now);

}  // namespace knet
