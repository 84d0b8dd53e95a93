#include "knet/socket_set.h"

#include "klogger/klogger.h"

namespace knet {

namespace {
constexpr const char* T = "knet::wrapper";
using ostrel::wire::ip::ListenEndpoint;
}  // namespace

lib::Option<ListenEndpoint> held_endpoint(ostrel::Item& it, Proto p) {
  if (p == Proto::Tcp) {
    const ostrel::tcp::Socket* s = it.socket.as_tcp();
    if (!s || s->get_bound_endpoint().port == 0) return lib::None;
    return s->get_bound_endpoint();
  }
  const ostrel::udp::Socket* s = it.socket.as_udp();
  if (!s || s->endpoint().port == 0) return lib::None;
  return s->endpoint();
}

kerrno::KResult<void> bind_check(NetSockets& net, Proto p, const ListenEndpoint& ep) {
  if (ep.port == 0) return lib::Ok();
  const bool any = ep.addr.is_none() || ep.addr->is_unspecified();
  bool clash = false;
  net.set.for_each([&](ostrel::Item& it) {
    auto held = held_endpoint(it, p);
    if (held.is_none() || held->port != ep.port) return true;
    const bool held_any = held->addr.is_none() || held->addr->is_unspecified();
    if (any || held_any) {
      clash = true;
    } else {
      clash = held->addr->version() == ep.addr->version() && *held->addr == *ep.addr;
    }
    return !clash;
  });
  if (p == Proto::Tcp && !clash && !net.listen.can_listen(ep.port)) clash = true;
  if (clash) return lib::Err(kerrno::KErrorKind::AddrInUse);
  return lib::Ok();
}

namespace {

constexpr uint32_t RANGE = 65536u - EPHEMERAL_FIRST;
static_assert(sizeof(TcpPortMap::used) * 8 == RANGE);

// Marks in `used` the ephemeral ports the protocol's sockets hold: one walk of the set.
void mark_held(NetSockets& net, Proto p, uint64_t* used) {
  for (uint32_t w = 0; w < RANGE / 64; ++w) used[w] = 0;
  net.set.for_each([&](ostrel::Item& it) {
    auto held = held_endpoint(it, p);
    if (held.is_some() && held->port >= EPHEMERAL_FIRST) {
      const uint32_t i = held->port - EPHEMERAL_FIRST;
      used[i / 64] |= uint64_t{1} << (i % 64);
    }
    return true;
  });
}

// The next port from `counter` that `used` leaves free (and, for TCP, nobody listens on);
// `wrapped` is set when the counter passed 65535.
lib::Option<uint16_t> search(NetSockets& net, Proto p, uint16_t& counter, const uint64_t* used,
                             bool& wrapped) {
  for (uint32_t n = 0; n < RANGE; ++n) {
    if (counter < EPHEMERAL_FIRST) counter = EPHEMERAL_FIRST;
    const uint16_t cand = counter;
    wrapped = wrapped || cand == 65535;
    counter = cand == 65535 ? EPHEMERAL_FIRST : uint16_t(cand + 1);
    const uint32_t i = cand - EPHEMERAL_FIRST;
    if (used[i / 64] & (uint64_t{1} << (i % 64))) continue;
    if (p == Proto::Tcp && !net.listen.can_listen(cand)) continue;
    return cand;
  }
  return lib::None;
}

}  // namespace

void note_tcp_port(NetSockets& net, uint16_t port) {
  if (port < EPHEMERAL_FIRST) return;
  const uint32_t i = port - EPHEMERAL_FIRST;
  net.tcp_ports.used[i / 64] |= uint64_t{1} << (i % 64);
}

kerrno::KResult<uint16_t> ephemeral_port(NetSockets& net, Proto p, uint16_t& counter) {
  bool wrapped = false;
  if (p == Proto::Tcp) {
    // The kept map first; a fresh walk when it is stale or finds nothing.
    TcpPortMap& m = net.tcp_ports;
    for (int pass = 0; pass < 2; ++pass) {
      if (!m.valid) mark_held(net, p, m.used);
      m.valid = true;
      auto cand = search(net, p, counter, m.used, wrapped);
      // Past the wrap, ports freed behind the counter come round again: the next search
      // walks the set.
      if (wrapped || cand.is_none()) m.valid = false;
      if (cand.is_some()) {
        note_tcp_port(net, *cand);
        return *cand;
      }
    }
  } else {
    // One walk marks the ports in use; the search then costs nothing per candidate.
    uint64_t used[RANGE / 64];
    mark_held(net, p, used);
    if (auto cand = search(net, p, counter, used, wrapped)) return *cand;
  }
  KLOG_DEBUG(T, "[{:?}] no available ports", kerrno::KError(kerrno::KErrorKind::AddrInUse));
  return lib::Err(kerrno::KErrorKind::AddrInUse);
}

kerrno::KResult<uint16_t> time_wait_port(NetSockets& net, const ostrel::wire::ip::Address& local,
                                         const ostrel::wire::ip::Endpoint& remote) {
  // The port of some connection in TIME-WAIT from `local`: the new connection's four-tuple
  // is free, or held by a connection in TIME-WAIT too, which then ends (tcp_tw_reuse).
  lib::Option<uint16_t> found;
  net.set.for_each([&](ostrel::Item& it) {
    const ostrel::tcp::Socket* s = it.socket.as_tcp();
    if (!s || s->state() != ostrel::tcp::State::TimeWait || !s->tuple()) return true;
    const auto& t = *s->tuple();
    if (t.local.port < EPHEMERAL_FIRST || !(t.local.addr == local)) return true;
    found = t.local.port;
    return false;
  });
  while (found.is_some()) {
    const ostrel::tcp::Tuple want{ostrel::wire::ip::Endpoint{local, *found}, remote};
    ostrel::Item* holder = net.set.find_tcp(
        want.local, want.remote,
        [&](const ostrel::tcp::Socket& s) { return s.tuple() && *s.tuple() == want; });
    if (!holder) return *found;
    ostrel::tcp::Socket& h = *holder->socket.as_tcp();
    if (h.state() != ostrel::tcp::State::TimeWait) break;
    net.set.touch(*holder);
    h.retire();
    return *found;
  }
  return lib::Err(kerrno::KErrorKind::AddrInUse);
}

bool add_orphan(NetSockets& net, ostrel::SocketHandle h, Instant deadline) {
  Orphans& o = net.orphans;
  // Entries of orphans gone outnumber the live ones: keep only the live ones (the queue's
  // room stays, so this costs no allocation).
  if (o.queue.len() >= 64 && o.queue.len() > 2 * o.live) {
    for (size_t n = o.queue.len(); n != 0; --n) {
      const Orphan e = *o.queue.pop_front();
      if (net.set.watch_tag(e.handle) == e.tag) o.queue.push_back(e);
    }
  }
  const Orphan e{h, deadline, o.next_tag};
  if (o.queue.try_push_back(e).is_err()) return false;
  ++o.next_tag;
  ++o.live;
  net.set.watch(h, e.tag);
  return true;
}

lib::Option<Instant> first_orphan_deadline(NetSockets& net) {
  auto& q = net.orphans.queue;
  while (!q.is_empty() && net.set.watch_tag(q.front()->handle) != q.front()->tag)
    (void)q.pop_front();
  if (q.is_empty()) return lib::None;
  return q.front()->deadline;
}

bool add_handshake(NetSockets& net, ostrel::SocketHandle h, Instant deadline) {
  for (auto& e : net.handshakes) {
    if (e.handle == h) {
      e.deadline = deadline;
      return true;
    }
  }
  return net.handshakes.try_push(Handshake{h, deadline}).is_ok();
}

lib::Option<Instant> handshakes_left(NetSockets& net, Instant now) {
  auto& v = net.handshakes;
  lib::Option<Instant> first;
  size_t kept = 0;
  for (size_t i = 0; i < v.len(); ++i) {
    // A slot taken by another socket since only costs a few passes more, never a wrong one.
    const auto* s = net.set.find_untouched<ostrel::tcp::Socket>(v[i].handle);
    const bool open = s && (s->state() == ostrel::tcp::State::SynSent ||
                            s->state() == ostrel::tcp::State::SynReceived);
    if (!open || !(now < v[i].deadline)) continue;
    if (first.is_none() || v[i].deadline < *first) first = v[i].deadline;
    v[kept++] = v[i];
  }
  v.truncate(kept);
  return first;
}

bool reap_orphans(NetSockets& net, Instant now) {
  // An orphan the stack left alone since the last reap is as it was then.
  net.set.take_changed([&](ostrel::SocketHandle h) {
    // Untouched: freeing a TIME-WAIT socket's rings gives it nothing to send.
    auto& s = net.set.get_untouched<ostrel::tcp::Socket>(h);
    // An orphan in TIME-WAIT needs no rings for the rest of its wait.
    if (s.release_buffers()) KLOG_DEBUG(T, "socket {}: rings freed in TIME-WAIT", h);
    if (s.state() != ostrel::tcp::State::Closed || s.reset_pending()) return;
    net.set.erase(h);
    --net.orphans.live;
    KLOG_DEBUG(T, "socket {}: destroyed", h);
  });
  for (;;) {
    const lib::Option<Instant> first = first_orphan_deadline(net);
    if (!first || now < *first) break;
    const ostrel::SocketHandle h = net.orphans.queue.pop_front()->handle;
    auto& s = net.set.get_untouched<ostrel::tcp::Socket>(h);
    if (s.state() != ostrel::tcp::State::Closed) s.abort();
    net.set.erase(h);
    --net.orphans.live;
    KLOG_DEBUG(T, "socket {}: destroyed", h);
  }
  net.set.trim();
  return !net.orphans.is_empty();
}

}  // namespace knet
