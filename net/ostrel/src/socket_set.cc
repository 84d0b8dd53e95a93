// The socket set, the per-socket neighbour back-off and what every socket kind shares.
#include "ostrel/iface/socket_set.h"

#include "klogger/klogger.h"

namespace ostrel {

lib::fmt::Result fmt_debug(const DispatchError& e, lib::fmt::Formatter& f) {
  return f.write_str(e == DispatchError::NoRoute ? "NoRoute" : "NeighborPending");
}

lib::fmt::Result EgressError::fmt_debug(lib::fmt::Formatter& f) const {
  if (kind == Kind::Exhausted) return f.write_str("Exhausted");
  return f.write_fmt("Dispatch({:?})", dispatch);
}

size_t IpPayload::buffer_len() const {
  switch (kind) {
    case Kind::Icmpv4:
      return icmpv4.buffer_len();
    case Kind::Icmpv6:
      return icmpv6.buffer_len();
    case Kind::HopByHopIcmpv6:
      return 2 + hbh.buffer_len() + icmpv6.buffer_len();
    case Kind::Raw:
      return data.size();
    case Kind::Udp:
      return wire::udp::HEADER_LEN + data.size();
    case Kind::Tcp:
      return tcp.buffer_len();
  }
  return 0;
}

namespace socket {

namespace {

// A TCP socket sends one segment per dispatch; it is called again while it has sent
// something, up to a burst, so a window's worth of data leaves in one poll.
constexpr size_t TCP_BURST = 64;

class CountingEmitter final : public Emitter {
 public:
  explicit CountingEmitter(Emitter& inner) : inner_(inner) {}
  lib::Result<void, EgressError> emit(const wire::ip::Repr& header,
                                      const IpPayload& payload) override {
    TRY(inner_.emit(header, payload));
    ++sent;
    return lib::Ok();
  }
  size_t sent = 0;

 private:
  Emitter& inner_;
};

lib::Result<void, EgressError> dispatch_tcp(tcp::Socket& s, const InterfaceInner& cx,
                                            Emitter& emit) {
  CountingEmitter counting(emit);
  for (size_t i = 0; i < TCP_BURST; ++i) {
    size_t before = counting.sent;
    TRY(s.dispatch(cx, counting));
    if (counting.sent == before) break;
  }
  return lib::Ok();
}

}  // namespace

PollAt Socket::poll_at(const InterfaceInner& cx) const {
  switch (kind_) {
    case Kind::Tcp:
      return tcp_->poll_at(cx);
    case Kind::Raw:
      return raw_->poll_at();
    case Kind::Icmp:
      return icmp_->poll_at();
    case Kind::Udp:
      return udp_->poll_at();
    case Kind::Dns:
      return dns_->poll_at();
  }
  return PollAt::ingress();
}

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  switch (kind_) {
    case Kind::Tcp:
      return dispatch_tcp(*tcp_, cx, emit);
    case Kind::Raw:
      return raw_->dispatch(cx, emit);
    case Kind::Icmp:
      return icmp_->dispatch(cx, emit);
    case Kind::Udp:
      return udp_->dispatch(cx, emit);
    case Kind::Dns:
      return dns_->dispatch(cx, emit);
  }
  return lib::Ok();
}

}  // namespace socket

bool Meta::egress_permitted(Instant now, const InterfaceInner& cx) {
  if (neighbor_state.kind == NeighborState::Kind::Active) return true;
  if (cx.has_neighbor(neighbor_state.neighbor)) {
    KLOG_TRACE("ostrel", "{}: neighbor {} discovered, unsilencing", handle,
               neighbor_state.neighbor);
    neighbor_state.kind = NeighborState::Kind::Active;
    return true;
  }
  if (now >= neighbor_state.silent_until) {
    KLOG_TRACE("ostrel", "{}: neighbor {} silence timer expired, rediscovering", handle,
               neighbor_state.neighbor);
    return true;
  }
  return false;
}

void Meta::neighbor_missing(Instant now, const wire::ip::Address& neighbor) {
  KLOG_TRACE("ostrel", "{}: neighbor {} missing, silencing until t+{}", handle, neighbor,
             neighbor::SILENT_TIME);
  neighbor_state =
      NeighborState{NeighborState::Kind::Waiting, neighbor, now + neighbor::SILENT_TIME};
}

PollAt Meta::poll_at(PollAt socket_poll_at, const InterfaceInner& cx) const {
  if (neighbor_state.kind == NeighborState::Kind::Waiting &&
      !cx.has_neighbor(neighbor_state.neighbor))
    return PollAt::time(neighbor_state.silent_until);
  return socket_poll_at;
}

SocketHandle SocketSet::add(socket::Socket s) {
  size_t i = 0;
  while (i < slots_.size() && slots_[i].is_some()) ++i;
  if (i == slots_.size()) slots_.push(lib::Option<Item>());
  KLOG_TRACE("ostrel", "[{}]: adding", i);
  SocketHandle h{i};
  slots_[i] = Item{std::move(s), Meta{h, {}}};
  ++count_;
  return h;
}

Item& SocketSet::slot(SocketHandle h) {
  if (h.index >= slots_.size()) LIB_PANIC("index out of bounds");
  if (slots_[h.index].is_none()) LIB_PANIC("handle does not refer to a valid socket");
  return *slots_[h.index];
}

socket::Socket SocketSet::remove(SocketHandle h) {
  KLOG_TRACE("ostrel", "[{}]: removing", h.index);
  Item& it = slot(h);
  socket::Socket s = std::move(it.socket);
  slots_[h.index] = lib::None;
  --count_;
  return s;
}

}  // namespace ostrel
