// The TCP listen table. The stack's TCP socket in the listen state takes one connection and
// becomes it, so the socket layer keeps its own queues: when a connection request (SYN
// without ACK) arrives for a port somebody listens on, `incoming_tcp_packet` (the router's
// receive hook, run inside the stack's poll) adds a fresh listening stack socket just
// before the stack processes the segment, and queues its handle; `accept` takes the first
// established connection from the port's queue.
//
// The table has no lock of its own: it lives beside the stack's socket set and is only
// reached with `SOCKET_SET` held, which the stack's poll holds anyway, so one lock order
// (`SERVICE`, `SOCKET_SET`) covers every path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/box.h"
#include "lib/vec.h"
#include "lib/vec_deque.h"
#include "ostrel/iface/socket_set.h"

namespace knet {

// What the listen table needs of a segment: a SYN (without ACK) or a bare ACK, its sequence
// number and the timestamp a SYN carries.
struct ListenSegment {
  bool syn = true;
  uint32_t seq = 0;
  lib::Option<uint32_t> tsval;
};

class ListenTable {
 public:
  // The largest backlog (Linux's somaxconn): at most this many connections of a port in
  // the handshake, and this many + 1 established and waiting to be accepted.
  static constexpr size_t BACKLOG_MAX = 4096;
  // Rings of a connection's stack socket; AUTO_RING as a size asks for
  // `automatic_ring_bytes()`.
  static constexpr size_t RING_BYTES = 65536;
  static constexpr size_t AUTO_RING = 0;

  constexpr ListenTable() = default;

  // True when nobody listens on `port`.
  bool can_listen(uint16_t port) const { return find(port) == nullptr; }
  // Port 0: InvalidInput; a port already listened on: AddrInUse. At most `backlog` + 1
  // connections wait to be accepted (listen(2) as Linux counts it) and at most that many
  // more are in the handshake, the backlog taken at most BACKLOG_MAX.
  // Connections get a receive ring of `rx_bytes` (the listener's); until accepted, their
  // rings' storage is counted in `account` (the listener's holder's charge).
  kerrno::KResult<void> listen(const ostrel::wire::ip::ListenEndpoint& ep, size_t backlog,
                               size_t rx_bytes = RING_BYTES,
                               std::atomic<size_t>* account = nullptr);
  // A second listen(2) on the port: the new backlog.
  void set_backlog(uint16_t port, size_t backlog);
  // Empties the port's entry and aborts its queued connections: those with a reset to send
  // stay in `set` and are returned (the caller lets them go once it has left), the others
  // leave `set`.
  [[nodiscard]] lib::VecDeque<ostrel::SocketHandle> unlisten(uint16_t port, ostrel::SocketSet& set);
  // True when a queued connection has completed its handshake (or was reset since). A
  // handshake that never completed is never offered: it leaves the queue unseen.
  kerrno::KResult<bool> can_accept(uint16_t port, ostrel::SocketSet& set) const;
  // The first established connection of the port's queue; WouldBlock when none. Queued
  // connections have no transmit ring: the caller gives it one.
  kerrno::KResult<ostrel::SocketHandle> accept(uint16_t port, ostrel::SocketSet& set);
  using Head = ListenSegment;
  // A connection request from `src` to `dst`: a new listening stack socket for it. A SYN
  // on a four-tuple in TIME-WAIT with a later sequence number or timestamp ends the wait
  // (RFC 6191). With the port's handshakes all in use, the socket answers SYNs with cookies
  // (RFC 4987) and takes the ACKs that return them. True when the request is to be dropped
  // unanswered (the accept queue is full, or memory is short: the peer retransmits its
  // SYN, as with Linux).
  bool incoming_tcp_packet(const ostrel::wire::ip::Endpoint& src,
                           const ostrel::wire::ip::Endpoint& dst, ostrel::SocketSet& set,
                           const Head& head = {});

  size_t queued(uint16_t port) const {
    const Entry* e = find(port);
    return e ? e->syn_queue.len() : 0;
  }

 private:
  struct Entry {
    ostrel::wire::ip::ListenEndpoint listen_endpoint;
    lib::VecDeque<ostrel::SocketHandle> syn_queue;
    size_t limit = BACKLOG_MAX + 1;
    size_t rx_bytes = RING_BYTES;
    // The socket added for the latest request (it may still wait in the listen state).
    lib::Option<ostrel::SocketHandle> fresh;
    std::atomic<size_t>* account = nullptr;
    // Cookies were sent: bare ACKs to the port may bring one back.
    bool cookies_sent = false;
  };
  const Entry* find(uint16_t port) const;
  Entry* find(uint16_t port) {
    return const_cast<Entry*>(static_cast<const ListenTable*>(this)->find(port));
  }

  lib::Vec<lib::Box<Entry>> entries_;
};

// The ring size of a connection without SO_RCVBUF/SO_SNDBUF: what `automatic_ring_hook`
// answers (the kernel's follows free memory), RING_BYTES without a hook.
inline size_t (*automatic_ring_hook)() = nullptr;
inline size_t automatic_ring_bytes() {
  return automatic_ring_hook ? automatic_ring_hook() : ListenTable::RING_BYTES;
}
inline size_t resolve_ring(size_t bytes) {
  return bytes == ListenTable::AUTO_RING ? automatic_ring_bytes() : bytes;
}
// The ring a connection starts with: an automatic one starts at RING_BYTES and grows to
// `resolve_ring` when its stream needs it (the socket layer moves it into a larger ring),
// so connections that carry little never take (or touch) a MiB; a set size is taken whole.
inline size_t first_ring(size_t bytes) {
  const size_t full = resolve_ring(bytes);
  return bytes == ListenTable::AUTO_RING && full > ListenTable::RING_BYTES ? ListenTable::RING_BYTES
                                                                           : full;
}

// A new stack TCP socket with rings of `bytes` each (or `rx` and `tx` bytes); none when
// memory is short.
lib::Option<ostrel::tcp::Socket> try_new_tcp_socket(size_t rx, size_t tx);
inline lib::Option<ostrel::tcp::Socket> try_new_tcp_socket(size_t bytes) {
  return try_new_tcp_socket(bytes, bytes);
}
// Every TCP ring's storage, under one bound (like Linux's tcp_mem).
ostrel::storage::RingMemory& tcp_memory();
// A ring of `bytes` whose storage follows what it holds (see storage::OnDemand).
lib::Option<ostrel::tcp::SocketBuffer> try_new_ring(size_t bytes);

}  // namespace knet
