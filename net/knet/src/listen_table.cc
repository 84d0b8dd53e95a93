#include "knet/listen_table.h"

#include "kcpu/bulk.h"
#include "klogger/klogger.h"

namespace knet {

namespace {

constexpr const char* T = "knet::listen_table";

using kerrno::KErrorKind;
using ostrel::SocketHandle;
using ostrel::SocketSet;
using ostrel::tcp::State;
using ostrel::wire::ip::Endpoint;
using ostrel::wire::ip::ListenEndpoint;

ostrel::tcp::Socket& tcp_of(SocketSet& set, SocketHandle h) {
  return set.get<ostrel::tcp::Socket>(h);
}

// Past the handshake: established, finished since, or reset.
bool is_connected(const ostrel::tcp::Socket& s) {
  const State st = s.state();
  return st != State::Listen && st != State::SynReceived &&
         (st != State::Closed || s.was_established());
}
// A handshake that ended without a connection (it expired, or was reset).
bool is_stillborn(const ostrel::tcp::Socket& s) {
  return s.state() == State::Closed && !s.was_established();
}

}  // namespace

ostrel::storage::RingMemory& tcp_memory() {
  static ostrel::storage::RingMemory memory;
  return memory;
}

lib::Option<ostrel::tcp::SocketBuffer> try_new_ring(size_t bytes) {
  // Storage comes as bytes are queued and goes when the ring empties, so an idle
  // connection holds none; it is not zeroed (the ring zeroes only what it hands out
  // unwritten).
  return ostrel::tcp::SocketBuffer(ostrel::storage::OnDemand{bytes, &tcp_memory()});
}

lib::Option<ostrel::tcp::Socket> try_new_tcp_socket(size_t rx_bytes, size_t tx_bytes) {
  auto rx = try_new_ring(rx_bytes);
  auto tx = try_new_ring(tx_bytes);
  if (rx.is_none() || tx.is_none()) return lib::None;
  return ostrel::tcp::Socket(std::move(*rx), std::move(*tx));
}

const ListenTable::Entry* ListenTable::find(uint16_t port) const {
  for (const auto& e : entries_)
    if (e->listen_endpoint.port == port) return &*e;
  return nullptr;
}

namespace {
size_t queue_limit(size_t backlog) {
  return (backlog > ListenTable::BACKLOG_MAX ? ListenTable::BACKLOG_MAX : backlog) + 1;
}
}  // namespace

void ListenTable::set_backlog(uint16_t port, size_t backlog) {
  if (Entry* e = find(port)) e->limit = queue_limit(backlog);
}

kerrno::KResult<void> ListenTable::listen(const ListenEndpoint& ep, size_t backlog, size_t rx_bytes,
                                          std::atomic<size_t>* account) {
  if (ep.port == 0) return lib::Err(KErrorKind::InvalidInput);
  if (find(ep.port)) {
    KLOG_DEBUG_RATELIMITED(T, "socket already listening on port {}", ep.port);
    return lib::Err(KErrorKind::AddrInUse);
  }
  // The queue grows with the connections it holds, so a large backlog costs nothing idle.
  auto q = lib::VecDeque<SocketHandle>::try_with_capacity(
      queue_limit(backlog) < 64 ? queue_limit(backlog) : 64);
  if (q.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto e = lib::Box<Entry>::try_make(
      Entry{ep, std::move(*q), queue_limit(backlog), rx_bytes, lib::None, account});
  if (e.is_err() || entries_.try_push(std::move(*e)).is_err())
    return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

lib::VecDeque<SocketHandle> ListenTable::unlisten(uint16_t port, SocketSet& set) {
  KLOG_DEBUG(T, "TCP socket unlisten on {}", port);
  for (size_t i = 0; i < entries_.len(); ++i) {
    if (entries_[i]->listen_endpoint.port != port) continue;
    lib::Box<Entry> e = entries_.remove(i);
    // Connections nobody accepted are reset, so their peers learn of the end (a peer that
    // finished its handshake would otherwise wait for ever); those whose reset is still to
    // leave stay in the set and go back to the caller, the rest leave now. The queue's own
    // storage carries them back, so this allocates nothing.
    lib::VecDeque<SocketHandle> resetting = std::move(e->syn_queue);
    resetting.retain([&](const SocketHandle& h) {
      auto& s = tcp_of(set, h);
      s.set_ring_account(nullptr);
      s.abort();
      if (s.reset_pending()) return true;
      set.erase(h);
      return false;
    });
    return resetting;
  }
  return {};
}

kerrno::KResult<bool> ListenTable::can_accept(uint16_t port, SocketSet& set) const {
  const Entry* e = find(port);
  if (!e) {
    KLOG_DEBUG_RATELIMITED(T, "accept before listen");
    return lib::Err(KErrorKind::InvalidInput);
  }
  for (size_t i = 0; i < e->syn_queue.len(); ++i)
    if (is_connected(set.get_untouched<ostrel::tcp::Socket>(e->syn_queue[i]))) return true;
  return false;
}

kerrno::KResult<SocketHandle> ListenTable::accept(uint16_t port, SocketSet& set) {
  Entry* e = find(port);
  if (!e) {
    KLOG_DEBUG_RATELIMITED(T, "accept before listen");
    return lib::Err(KErrorKind::InvalidInput);
  }
  auto& q = e->syn_queue;
  size_t i = 0;
  while (i < q.len()) {
    const auto& s = set.get_untouched<ostrel::tcp::Socket>(q[i]);
    if (is_connected(s)) break;
    if (is_stillborn(s)) {
      // Nobody is told of a handshake that never completed: it leaves quietly.
      set.erase(q[i]);
      std::swap(q[i], q[0]);
      (void)q.pop_front();
      continue;
    }
    ++i;
  }
  if (i == q.len()) return lib::Err(KErrorKind::WouldBlock);
  if (i > 0) {
    // Handshakes end in any order under many connections: no console line for that.
    KLOG_DEBUG_RATELIMITED(T, "slow SYN queue enumeration: index = {}", i);
    std::swap(q[0], q[i]);
  }
  const SocketHandle h = *q.pop_front();
  if (tcp_of(set, h).state() == State::Closed) {
    KLOG_DEBUG_RATELIMITED(T, "accept failed: connection reset");
    set.erase(h);
    return lib::Err(KErrorKind::ConnectionReset);
  }
  return h;
}

bool ListenTable::incoming_tcp_packet(const Endpoint& src, const Endpoint& dst, SocketSet& set,
                                      const Head& head) {
  Entry* e = find(dst.port);
  if (!e) return false;
  // A bare ACK matters only while cookies may come back.
  if (!head.syn && !e->cookies_sent) return false;
  if (e->listen_endpoint.addr.is_some() && !e->listen_endpoint.addr->is_unspecified() &&
      !(*e->listen_endpoint.addr == dst.addr))
    return false;
  // A connection of this four-tuple exists already (a retransmitted SYN, or one for a
  // connection still in TIME-WAIT): the stack handles the segment, unless the SYN may end
  // the TIME-WAIT, which then goes at once and leaves the four-tuple to the new request.
  const ostrel::tcp::Tuple tuple{dst, src};
  ostrel::Item* known = set.find_tcp(
      dst, src, [&](const ostrel::tcp::Socket& s) { return s.tuple() && *s.tuple() == tuple; });
  if (known) {
    ostrel::tcp::Socket& tw = *known->socket.as_tcp();
    if (!head.syn || !tw.yields_to_syn(ostrel::tcp::SeqNumber::from_u32(head.seq), head.tsval))
      return false;
    set.touch(*known);
    tw.retire();
  }
  // Linux's two bounds: the handshakes under way and the accept queue, each the backlog's.
  // Only a queue that long can reach either; then connections that ended before anybody
  // accepted them leave, and the rest are counted. With the handshakes all in use, SYNs
  // are answered with cookies.
  auto& q = e->syn_queue;
  bool cookies = false;
  if (q.len() >= e->limit) {
    size_t embryonic = 0;
    size_t connected = 0;
    for (size_t i = 0; i < q.len();) {
      const auto& s = set.get_untouched<ostrel::tcp::Socket>(q[i]);
      if (s.state() == State::Closed) {
        set.erase(q[i]);
        std::swap(q[i], q[0]);
        (void)q.pop_front();
        continue;
      }
      if (s.state() == State::SynReceived) ++embryonic;
      if (is_connected(s)) ++connected;
      ++i;
    }
    if (connected >= e->limit) {
      KLOG_DEBUG_RATELIMITED(T, "accept queue of port {} full, dropping a connection request",
                             dst.port);
      return true;
    }
    if (embryonic >= e->limit) {
      KLOG_DEBUG_RATELIMITED(T, "SYN queue of port {} full, sending cookies", dst.port);
      cookies = true;
      e->cookies_sent = true;
    }
  }
  // The socket added for the last request still waits in the listen state (the stack
  // refused that segment, or it answers with cookies): it takes this one.
  if (e->fresh.is_some()) {
    auto* f = set.find_untouched<ostrel::tcp::Socket>(*e->fresh);
    if (f && f->state() == State::Listen && f->listen_endpoint().port == dst.port) {
      f->set_syn_cookies(cookies);
      return false;
    }
  }
  // No transmit ring before the accept (nothing is sent before then), so a pending
  // connection holds only its receive ring. The socket is built in its slot: the stack of
  // a receive that adds a connection holds no socket object.
  auto rx = try_new_ring(first_ring(e->rx_bytes));
  auto tx = try_new_ring(0);
  lib::Result<SocketHandle, lib::AllocError> added = lib::Err(lib::AllocError{});
  if (rx.is_some() && tx.is_some())
    added = set.try_add(ostrel::tcp::Socket(std::move(*rx), std::move(*tx)));
  if (added.is_err()) {
    KLOG_WARN_RATELIMITED(T, "no memory for a connection to port {}", dst.port);
    return true;
  }
  auto& sock = set.get<ostrel::tcp::Socket>(*added);
  // The window scale of the ring it may grow to; what it holds is charged to the listener.
  sock.plan_rx_capacity(resolve_ring(e->rx_bytes));
  sock.set_ring_account(e->account);
  auto l = sock.listen(ListenEndpoint{lib::None, dst.port});
  if (l.is_err()) {
    KLOG_DEBUG_RATELIMITED(T, "Failed to listen on {}: {:?}", dst.port, l.unwrap_err());
    set.erase(*added);
    return false;
  }
  sock.set_syn_cookies(cookies);
  const SocketHandle h = *added;
  KLOG_DEBUG(T, "TCP socket {}: prepare for connection {} -> {}", h, src, dst);
  if (q.try_push_back(h).is_err()) {
    set.erase(h);
    return true;
  }
  e->fresh = h;
  return false;
}

}  // namespace knet
