// The stack's UDP, ICMP and raw sockets.
#include "ostrel/socket/datagram.h"

#include "klogger/klogger.h"

namespace ostrel {

using wire::ip::Address;

namespace {

// The error of a dequeue step: the queue was empty, or emission failed (the packet stays).
struct StepError {
  // Set when there was nothing to dequeue. `egress` has no meaning while this is true, so `finish`
  // tests this flag first.
  bool empty = false;
  EgressError egress;
  StepError() = default;
  // Both converting constructors are left implicit, so an `Empty` from the queue and an
  // `EgressError` from the callback end up in the same result type.
  StepError(storage::Empty) : empty(true) {}
  StepError(EgressError e) : egress(e) {}
};
using StepResult = lib::Result<void, StepError>;

// An empty queue counts as success, because having nothing to send is no error for the caller of
// `dispatch`; only an emission failure is passed on. After this call an empty queue and a sent
// packet look alike, which is why the dispatch methods test `r.is_ok()` for the waker beforehand.
lib::Result<void, EgressError> finish(StepResult r) {
  if (r.is_ok() || r.unwrap_err().empty) return lib::Ok();
  return lib::Err(r.unwrap_err().egress);
}

// An unset limit means 64. The `set_hop_limit` methods refuse 0, so a limit stored by them lies
// between 1 and 255.
uint8_t hop_or_default(lib::Option<uint8_t> h) { return h.unwrap_or(64); }

// "*" for an absent selector of a raw socket.
struct RawSelector {
  lib::Option<wire::ip::Version> version;
  lib::Option<wire::ip::Protocol> protocol;
  // With version IPv4 and no protocol this prints "IPv4:*"; with neither selector set it prints
  // "*:*".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    const char* v = !version ? "*" : *version == wire::ip::Version::Ipv4 ? "IPv4" : "IPv6";
    if (protocol) return f.write_fmt("{}:{:?}", v, *protocol);
    return f.write_fmt("{}:*", v);
  }
};

// Works for enums of exactly two values: 0 prints `a` and anything else prints `b`. The callers
// pass the names in declaration order, and a third enumerator would be printed as the second.
const char* name_of(uint8_t v, const char* a, const char* b) { return v == 0 ? a : b; }

}  // namespace

namespace udp {

lib::fmt::Result fmt_debug(const BindError& e, lib::fmt::Formatter& f) {
  return f.write_str(name_of(uint8_t(e), "InvalidState", "Unaddressable"));
}
lib::fmt::Result fmt_debug(const SendError& e, lib::fmt::Formatter& f) {
  return f.write_str(name_of(uint8_t(e), "Unaddressable", "BufferFull"));
}
lib::fmt::Result fmt_debug(const RecvError& e, lib::fmt::Formatter& f) {
  return f.write_str(name_of(uint8_t(e), "Exhausted", "Truncated"));
}

// The port is checked before the state, so port 0 gives `Unaddressable` even on a socket that is
// already open. An open socket is not rebound: its endpoint stays as it was and the caller gets
// `InvalidState`.
lib::Result<void, BindError> Socket::bind(const wire::ip::ListenEndpoint& ep) {
  if (ep.port == 0) return lib::Err(BindError::Unaddressable);
  if (is_open()) return lib::Err(BindError::InvalidState);
  endpoint_ = ep;
  // Tasks waiting to read or write are woken so that they look at the socket again now that it has
  // an endpoint.
  rx_waker_.wake();
  tx_waker_.wake();
  return lib::Ok();
}

// An absent value goes back to the default of 64. Zero is refused before the field is written, so
// a failed call keeps the earlier limit.
lib::Result<void, HopLimitZero> Socket::set_hop_limit(lib::Option<uint8_t> h) {
  if (h && *h == 0) return lib::Err(HopLimitZero{});
  hop_limit_ = h;
  return lib::Ok();
}

// Reserves a queue entry of `size` bytes and hands it out for the caller to fill in place. The
// entry is queued already and there is no commit step, so it must be filled before the next
// `dispatch`.
lib::Result<lib::MutBytes, SendError> Socket::send(size_t size, const UdpMetadata& meta) {
  if (!is_open()) return lib::Err(SendError::Unaddressable);
  if (meta.endpoint.addr.is_unspecified() || meta.endpoint.port == 0)
    return lib::Err(SendError::Unaddressable);
  if (!can_send()) return lib::Err(SendError::BufferFull);
  auto buf = tx_buffer_.enqueue(size, meta);
  // Whatever made the enqueue fail is reported as `BufferFull`, so the caller can't tell a passing
  // shortage from a size the buffer could never take.
  if (buf.is_err()) return lib::Err(SendError::BufferFull);
  return buf.unwrap();
}

lib::Result<void, SendError> Socket::send_slice(lib::Bytes data, const UdpMetadata& meta) {
  // The slot is requested with exactly `data.size()` bytes, so the copy fills it and no leftover
  // buffer content is sent. On an error `TRY` returns before anything is copied.
  lib::MutBytes buf = TRY(send(data.size(), meta));
  detail::copy_bytes(buf.data(), data.data(), data.size());
  return lib::Ok();
}

// Takes the oldest datagram off the queue and returns a view of its bytes in the receive buffer,
// not a copy. The view must be used before later traffic reuses that space.
lib::Result<std::pair<lib::Bytes, UdpMetadata>, RecvError> Socket::recv() {
  auto r = rx_buffer_.dequeue();
  if (r.is_err()) return lib::Err(RecvError::Exhausted);
  auto [meta, bytes] = r.unwrap();
  KLOG_TRACE("ostrel", "udp:{}:{}: receive {} buffered octets", endpoint_, meta.endpoint,
             bytes.size());
  return std::pair<lib::Bytes, UdpMetadata>(bytes, meta);
}

// Like `recv`, but the datagram stays queued, so repeated calls return the same one until it is
// received.
lib::Result<std::pair<lib::Bytes, UdpMetadata>, RecvError> Socket::peek() {
  auto r = rx_buffer_.peek();
  if (r.is_err()) return lib::Err(RecvError::Exhausted);
  auto [meta, bytes] = r.unwrap();
  return std::pair<lib::Bytes, UdpMetadata>(bytes, meta);
}

// The datagram has left the queue before its size is compared. With 100 bytes queued and room for
// 60, the caller gets `Truncated`, nothing is copied and the datagram is lost.
lib::Result<std::pair<size_t, UdpMetadata>, RecvError> Socket::recv_slice(lib::MutBytes out) {
  auto [bytes, meta] = TRY(recv());
  if (bytes.size() > out.size()) return lib::Err(RecvError::Truncated);
  detail::copy_bytes(out.data(), bytes.data(), bytes.size());
  return std::pair<size_t, UdpMetadata>(bytes.size(), meta);
}

// Here `Truncated` loses nothing, since the datagram is only peeked at: the caller can try again
// with a larger buffer.
lib::Result<std::pair<size_t, UdpMetadata>, RecvError> Socket::peek_slice(lib::MutBytes out) {
  auto [bytes, meta] = TRY(peek());
  if (bytes.size() > out.size()) return lib::Err(RecvError::Truncated);
  detail::copy_bytes(out.data(), bytes.data(), bytes.size());
  return std::pair<size_t, UdpMetadata>(bytes.size(), meta);
}

// Datagrams still waiting to be sent are discarded, not flushed, and unread ones go too. Both
// wakers fire last, so a woken task finds the endpoint and the queues already cleared.
void Socket::close() {
  endpoint_ = wire::ip::ListenEndpoint{};
  rx_buffer_.reset();
  tx_buffer_.reset();
  rx_waker_.wake();
  tx_waker_.wake();
}

bool Socket::accepts(const InterfaceInner& cx, const wire::ip::Repr& ip,
                     const wire::udp::Repr& udp) const {
  if (endpoint_.port != udp.dst_port) return false;
  if (!endpoint_.addr) return true;
  const Address dst = ip.dst_addr();
  if (*endpoint_.addr == dst) return true;
  // `is_ipv4` has to come first, because `as_ipv4` is meant only for an IPv4 address.
  if (dst.is_ipv4() && cx.is_broadcast_v4(dst.as_ipv4())) return true;
  return dst.is_multicast();
}

// Tells whether a port-unreachable error is about a datagram this socket sent. The error quotes
// the start of that datagram, so the socket's own address and port are looked for on the source
// side of the quote.
bool Socket::accepts_unreachable_v4(const wire::ipv4::Repr&, const wire::icmpv4::Repr& icmp) const {
  using K = wire::icmpv4::Repr::Kind;
  if (!is_open() || icmp.kind != K::DstUnreachable ||
      icmp.code != uint8_t(wire::icmpv4::DstUnreachable::PortUnreachable))
    return false;
  // `icmp.header` is the quoted IP header, not that of the error itself, so its source is the
  // address the datagram was sent from. An unbound address skips this test.
  if (endpoint_.addr && *endpoint_.addr != Address(icmp.header.src_addr)) return false;
  // The quoted data starts with the UDP header. A quote that fails the packet check matches no
  // socket.
  auto quoted = wire::udp::Packet<const uint8_t>::new_checked(icmp.data);
  return quoted.is_ok() && quoted.unwrap().src_port() == endpoint_.port;
}

void Socket::process(const InterfaceInner&, const wire::ip::Repr& ip, const wire::udp::Repr& udp,
                     lib::Bytes payload) {
  // Holds the remote endpoint and the local address the datagram was sent to. Passing the same
  // metadata to `send` makes the answer leave from that local address, because `dispatch` prefers
  // it.
  UdpMetadata meta{wire::ip::Endpoint{ip.src_addr(), udp.src_port}, ip.dst_addr()};
  // Over the receive limit the datagram is dropped, as Linux checks before queueing.
  if (!rx_buffer_.is_empty() && rx_buffer_.payload_bytes_count() >= rx_limit_) {
    KLOG_TRACE("ostrel", "udp:{}:{}: receive limit reached, dropped incoming packet", endpoint_,
               meta.endpoint);
    rx_waker_.wake();
    return;
  }
  auto buf = rx_buffer_.enqueue(payload.size(), meta);
  if (buf.is_ok()) {
    detail::copy_bytes(buf.unwrap().data(), payload.data(), payload.size());
    KLOG_TRACE("ostrel", "udp:{}:{}: receiving {} octets", endpoint_, meta.endpoint,
               payload.size());
  } else {
    KLOG_TRACE("ostrel", "udp:{}:{}: buffer full, dropped incoming packet", endpoint_,
               meta.endpoint);
  }
  // The reader is woken on a drop as well, since a full buffer means there is data waiting for it.
  rx_waker_.wake();
}

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  // The callback's result decides the fate of the entry: Ok removes it from the queue, an error
  // leaves it in front for the next `dispatch`.
  auto r = tx_buffer_.dequeue_with([&](UdpMetadata& meta, lib::MutBytes bytes) -> StepResult {
    // The source is chosen in order of precedence: the address given with the datagram, then the
    // bound one, then the interface's choice for this destination.
    lib::Option<Address> src = meta.local_address;
    if (!src) src = endpoint_.addr;
    if (!src) src = cx.get_source_address(meta.endpoint.addr);
    if (!src) {
      KLOG_TRACE("ostrel", "udp:{}:{}: cannot find suitable source address, dropping.", endpoint_,
                 meta.endpoint);
      // Ok removes the datagram unsent. An error would keep it at the head and block the ones
      // behind it.
      return lib::Ok();
    }
    KLOG_TRACE("ostrel", "udp:{}:{}: sending {} octets", endpoint_, meta.endpoint, bytes.size());
    wire::udp::Repr udp{endpoint_.port, meta.endpoint.port};
    // The IP payload length counts the UDP header too: 100 bytes of data give 8 + 100 = 108.
    auto ip =
        wire::ip::Repr::new_(*src, meta.endpoint.addr, wire::ip::Protocol::Udp,
                             wire::udp::HEADER_LEN + bytes.size(), hop_or_default(hop_limit_));
    auto e = emit.emit(ip, IpPayload::of_udp(udp, bytes));
    if (e.is_err()) return lib::Err(StepError(e.unwrap_err()));
    return lib::Ok();
  });
  // Fires whenever an entry left the queue, sent or dropped, since either way there is room for a
  // writer. Neither an empty queue nor a failed emission frees any.
  if (r.is_ok()) tx_waker_.wake();
  return finish(std::move(r));
}

}  // namespace udp

namespace icmp {

// An `Ident` endpoint is taken with any identifier, zero included; a `Udp` endpoint needs a port,
// as `endpoint_accepts` compares it with the quoted source port.
lib::Result<void, BindError> Socket::bind(const Endpoint& ep) {
  if (ep.kind == Endpoint::Kind::Unspecified ||
      (ep.kind == Endpoint::Kind::Udp && ep.udp.port == 0))
    return lib::Err(BindError::Unaddressable);
  if (is_open()) return lib::Err(BindError::InvalidState);
  endpoint_ = ep;
  rx_waker_.wake();
  tx_waker_.wake();
  return lib::Ok();
}

lib::Result<void, udp::HopLimitZero> Socket::set_hop_limit(lib::Option<uint8_t> h) {
  if (h && *h == 0) return lib::Err(udp::HopLimitZero{});
  hop_limit_ = h;
  return lib::Ok();
}

// The slot must be filled with a whole ICMP message, header included, of the same IP version as
// `dst`. Nothing checks the content here: `dispatch` parses it later and drops what it can't read,
// without telling the sender.
lib::Result<lib::MutBytes, SendError> Socket::send(size_t size, const Address& dst) {
  if (dst.is_unspecified()) return lib::Err(SendError::Unaddressable);
  auto buf = tx_buffer_.enqueue(size, dst);
  if (buf.is_err()) return lib::Err(SendError::BufferFull);
  return buf.unwrap();
}

lib::Result<void, SendError> Socket::send_slice(lib::Bytes data, const Address& dst) {
  lib::MutBytes buf = TRY(send(data.size(), dst));
  detail::copy_bytes(buf.data(), data.data(), data.size());
  return lib::Ok();
}

// The bytes are the whole ICMP message with its header, as `store_message` had it written,
// together with the sender's address. They are a view of the receive buffer.
lib::Result<std::pair<lib::Bytes, Address>, RecvError> Socket::recv() {
  auto r = rx_buffer_.dequeue();
  if (r.is_err()) return lib::Err(RecvError::Exhausted);
  auto [addr, bytes] = r.unwrap();
  return std::pair<lib::Bytes, Address>(bytes, addr);
}

// As with UDP, a message too large for `out` is already off the queue when `Truncated` is
// returned.
lib::Result<std::pair<size_t, Address>, RecvError> Socket::recv_slice(lib::MutBytes out) {
  auto [bytes, addr] = TRY(recv());
  if (bytes.size() > out.size()) return lib::Err(RecvError::Truncated);
  detail::copy_bytes(out.data(), bytes.data(), bytes.size());
  return std::pair<size_t, Address>(bytes.size(), addr);
}

namespace {

// Whether an ICMP message of either version belongs to `ep`: an echo carrying its identifier,
// or an error quoting a UDP datagram sent from its port (to its address, when bound to one).
template <typename IpRepr, typename IcmpRepr>
bool endpoint_accepts(const Endpoint& ep, const IpRepr& ip, const IcmpRepr& icmp) {
  using K = typename IcmpRepr::Kind;
  switch (ep.kind) {
    case Endpoint::Kind::Unspecified:
      return false;
    case Endpoint::Kind::Ident:
      // Requests as well as replies match, so a socket bound to an identifier also sees echo
      // requests that carry it.
      return (icmp.kind == K::EchoRequest || icmp.kind == K::EchoReply) && icmp.ident == ep.ident;
    case Endpoint::Kind::Udp: {
      if (icmp.kind != K::DstUnreachable && icmp.kind != K::TimeExceeded) return false;
      // The error was sent back to the host whose datagram caused it, so the bound address is
      // compared with the destination of the error.
      if (ep.udp.addr && *ep.udp.addr != Address(ip.dst_addr)) return false;
      auto quoted = wire::udp::Packet<const uint8_t>::new_checked(icmp.data);
      // The quoted datagram is one this host sent, so the socket's port is its source port.
      return quoted.is_ok() && quoted.unwrap().src_port() == ep.udp.port;
    }
  }
  // Reached only if `kind` holds a value outside the enum.
  return false;
}

// Queues a received message of `len` bytes from `src`, written into its slot by `emit`, and
// wakes the reader (also when the queue was full and the message dropped).
template <typename Emit>
void store_message(PacketBuffer& rx, WakerRegistration& waker, size_t len, const Address& src,
                   Emit&& emit) {
  // The slot is `len` bytes long, so `emit` must write a message of just that length. Both callers
  // pass `buffer_len()` of the message they then emit.
  auto buf = rx.enqueue(len, src);
  if (buf.is_ok()) {
    emit(buf.unwrap());
    KLOG_TRACE("ostrel", "icmp: receiving {} octets", len);
  } else {
    KLOG_TRACE("ostrel", "icmp: buffer full, dropped incoming packet");
  }
  waker.wake();
}

}  // namespace

bool Socket::accepts_v4(const InterfaceInner&, const wire::ipv4::Repr& ip,
                        const wire::icmpv4::Repr& icmp) const {
  return endpoint_accepts(endpoint_, ip, icmp);
}

void Socket::process_v4(const InterfaceInner& cx, const wire::ipv4::Repr& ip,
                        const wire::icmpv4::Repr& icmp) {
  // The message is written anew from its parsed form and not copied from the received bytes, so
  // the reader gets what `icmp.emit` produces under the interface's checksum settings.
  store_message(
      rx_buffer_, rx_waker_, icmp.buffer_len(), Address(ip.src_addr),
      [&](lib::MutBytes b) { icmp.emit(wire::icmpv4::Packet<uint8_t>(b), cx.checksum_caps()); });
}

bool Socket::accepts_v6(const InterfaceInner&, const wire::ipv6::Repr& ip,
                        const wire::icmpv6::Repr& icmp) const {
  return endpoint_accepts(endpoint_, ip, icmp);
}

void Socket::process_v6(const InterfaceInner& cx, const wire::ipv6::Repr& ip,
                        const wire::icmpv6::Repr& icmp) {
  store_message(
      rx_buffer_, rx_waker_, icmp.buffer_len(), Address(ip.src_addr), [&](lib::MutBytes b) {
        // The ICMPv6 checksum covers a pseudo-header with both IP addresses, which is why they are
        // passed here and not in the IPv4 case.
        icmp.emit(ip.src_addr, ip.dst_addr, wire::icmpv6::Packet<uint8_t>(b), cx.checksum_caps());
      });
}

namespace {

// The ICMPv6 message of a queue entry, addressed from `src` to `dst`.
StepResult dispatch_v6(const wire::ip::Address& src, const wire::ip::Address& dst,
                       lib::MutBytes bytes, lib::Option<uint8_t> hop_limit, Emitter& emit) {
  // The caller wrote these bytes, so they are checked like foreign input. A message that fails
  // either step is dropped by returning Ok; only a failed emission returns an error and keeps the
  // entry.
  auto pkt = wire::icmpv6::Packet<const uint8_t>::new_checked(lib::Bytes(bytes));
  if (pkt.is_err()) {
    KLOG_TRACE("ostrel", "icmp:{}: malformed packet in queue, dropping", dst);
    return lib::Ok();
  }
  // Checksums are ignored, so the sender may leave that field unfilled.
  auto repr = wire::icmpv6::Repr::parse(src.as_ipv6(), dst.as_ipv6(), pkt.unwrap(),
                                        phy::ChecksumCapabilities::ignored());
  if (repr.is_err()) {
    KLOG_TRACE("ostrel", "icmp:{}: malformed packet in queue, dropping", dst);
    return lib::Ok();
  }
  KLOG_TRACE("ostrel", "icmp:{}: sending {} octets", dst, repr.unwrap().buffer_len());
  wire::ipv6::Repr ip{src.as_ipv6(), dst.as_ipv6(), wire::ip::Protocol::Icmpv6,
                      repr.unwrap().buffer_len(), hop_or_default(hop_limit)};
  auto e = emit.emit(wire::ip::Repr(ip), IpPayload::of_icmpv6(repr.unwrap()));
  if (e.is_err()) return lib::Err(StepError(e.unwrap_err()));
  return lib::Ok();
}

}  // namespace

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  auto r = tx_buffer_.dequeue_with([&](Address& dst, lib::MutBytes bytes) -> StepResult {
    // The source is looked up at sending time and not when the message was queued, so a change of
    // the interface's addresses in between is taken into account.
    auto src = cx.get_source_address(dst);
    if (!src) {
      KLOG_TRACE("ostrel", "icmp:{}: not find suitable source address, dropping", dst);
      return lib::Ok();
    }
    // The destination's version decides how the bytes are read; they are never inspected to find
    // out which kind of ICMP they hold.
    if (dst.is_ipv6()) return dispatch_v6(*src, dst, bytes, hop_limit_, emit);
    auto pkt = wire::icmpv4::Packet<const uint8_t>::new_checked(lib::Bytes(bytes));
    // Anything but a well-formed IPv4 message is removed here, before `as_ipv4` is applied to the
    // addresses.
    if (!dst.is_ipv4() || pkt.is_err()) {
      KLOG_TRACE("ostrel", "icmp:{}: malformed packet in queue, dropping", dst);
      return lib::Ok();
    }
    auto repr = wire::icmpv4::Repr::parse(pkt.unwrap(), phy::ChecksumCapabilities::ignored());
    if (repr.is_err()) {
      KLOG_TRACE("ostrel", "icmp:{}: malformed packet in queue, dropping", dst);
      return lib::Ok();
    }
    KLOG_TRACE("ostrel", "icmp:{}: sending {} octets", dst, repr.unwrap().buffer_len());
    wire::ipv4::Repr ip{src->as_ipv4(), dst.as_ipv4(), wire::ip::Protocol::Icmp,
                        repr.unwrap().buffer_len(), hop_or_default(hop_limit_)};
    auto e = emit.emit(wire::ip::Repr(ip), IpPayload::of_icmpv4(repr.unwrap()));
    if (e.is_err()) return lib::Err(StepError(e.unwrap_err()));
    return lib::Ok();
  });
  // A dropped message frees space just like a sent one, so writers are woken for both.
  if (r.is_ok()) tx_waker_.wake();
  return finish(std::move(r));
}

}  // namespace icmp

namespace raw {

// The slot must be filled with a complete IP packet, header first. `dispatch` reads version,
// protocol and destination from it, so there is no address argument.
lib::Result<lib::MutBytes, SendError> Socket::send(size_t size) {
  auto buf = tx_buffer_.enqueue(size, NoHeader{});
  if (buf.is_err()) return lib::Err(SendError::BufferFull);
  return buf.unwrap();
}

lib::Result<void, SendError> Socket::send_slice(lib::Bytes data) {
  lib::MutBytes buf = TRY(send(data.size()));
  detail::copy_bytes(buf.data(), data.data(), data.size());
  return lib::Ok();
}

// Returns a whole IP packet, header included, as `process` stored it. The view points into the
// receive buffer.
lib::Result<lib::Bytes, RecvError> Socket::recv() {
  auto r = rx_buffer_.dequeue();
  if (r.is_err()) return lib::Err(RecvError::Exhausted);
  return lib::Bytes(r.unwrap().second);
}

lib::Result<lib::Bytes, RecvError> Socket::peek() {
  auto r = rx_buffer_.peek();
  if (r.is_err()) return lib::Err(RecvError::Exhausted);
  return lib::Bytes(r.unwrap().second);
}

// The packet is dequeued before the size test, so a short `out` loses it; `peek_slice` keeps it.
lib::Result<size_t, RecvError> Socket::recv_slice(lib::MutBytes out) {
  lib::Bytes b = TRY(recv());
  if (b.size() > out.size()) return lib::Err(RecvError::Truncated);
  detail::copy_bytes(out.data(), b.data(), b.size());
  return b.size();
}

lib::Result<size_t, RecvError> Socket::peek_slice(lib::MutBytes out) {
  lib::Bytes b = TRY(peek());
  if (b.size() > out.size()) return lib::Err(RecvError::Truncated);
  detail::copy_bytes(out.data(), b.data(), b.size());
  return b.size();
}

// An unset selector matches everything. With version IPv4 and no protocol, each IPv4 packet is
// taken and no IPv6 one; with both unset, nothing is refused.
bool Socket::accepts(const wire::ip::Repr& ip) const {
  if (ip_version_ && *ip_version_ != ip.version()) return false;
  if (ip_protocol_ && *ip_protocol_ != ip.next_header()) return false;
  return true;
}

void Socket::process(const InterfaceInner& cx, const wire::ip::Repr& ip, lib::Bytes payload) {
  RawSelector sel{ip_version_, ip_protocol_};
  // Header and payload share one slot: a 20-byte header with 100 bytes of payload needs 120.
  size_t len = ip.header_len() + payload.size();
  auto buf = rx_buffer_.enqueue(len, NoHeader{});
  if (buf.is_ok()) {
    lib::MutBytes b = buf.unwrap();
    // The header is written from its parsed form, then the payload goes right behind it. Both must
    // use the same `header_len()` as the slot size, or the copy would leave a gap or run past the
    // end.
    ip.emit(b, cx.checksum_caps());
    detail::copy_bytes(b.data() + ip.header_len(), payload.data(), payload.size());
    KLOG_TRACE("ostrel", "raw:{}: receiving {} octets", sel, len);
  } else {
    KLOG_TRACE("ostrel", "raw:{}: buffer full, dropped incoming packet", sel);
  }
  rx_waker_.wake();
}

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner&, Emitter& emit) {
  RawSelector sel{ip_version_, ip_protocol_};
  auto r = tx_buffer_.dequeue_with([&](NoHeader&, lib::MutBytes bytes) -> StepResult {
    // The version is the upper half of the first byte: 0x45 gives 4 and 0x60 gives 6. An empty
    // entry counts as version 0, which avoids reading a missing byte and ends in the drop at the
    // bottom.
    uint8_t version = bytes.size() == 0 ? 0 : bytes[0] >> 4;
    if (version == 4) {
      auto pkt = wire::ipv4::Packet<const uint8_t>::new_checked(lib::Bytes(bytes));
      if (pkt.is_err()) {
        KLOG_DEBUG("ostrel", "raw: malformed ipv4 packet in queue, dropping.");
        return lib::Ok();
      }
      auto repr = wire::ipv4::Repr::parse(pkt.unwrap(), phy::ChecksumCapabilities::ignored());
      // No destination is as unsendable as a broken header.
      if (repr.is_err() || repr.unwrap().dst_addr.is_unspecified()) {
        KLOG_DEBUG("ostrel", "raw: malformed ipv4 packet in queue, dropping.");
        return lib::Ok();
      }
      // A socket tied to a protocol may send only that protocol; without the selector any is
      // allowed. The mismatch shows up only in the log, as `send` has long returned.
      if (ip_protocol_ && repr.unwrap().next_header != *ip_protocol_) {
        KLOG_DEBUG("ostrel", "raw: sent packet with wrong ip protocol, dropping.");
        return lib::Ok();
      }
      KLOG_TRACE("ostrel", "raw:{}: sending", sel);
      // The header is handed over in parsed form and only the payload as raw bytes, so the emitter
      // builds the outgoing header from `repr`.
      auto e = emit.emit(wire::ip::Repr(repr.unwrap()), IpPayload::of_raw(pkt.unwrap().payload()));
      if (e.is_err()) return lib::Err(StepError(e.unwrap_err()));
      return lib::Ok();
    }
    if (version == 6) {
      auto pkt = wire::ipv6::Packet<const uint8_t>::new_checked(lib::Bytes(bytes));
      if (pkt.is_err()) {
        KLOG_DEBUG("ostrel", "raw: malformed ipv6 packet in queue, dropping.");
        return lib::Ok();
      }
      auto repr = wire::ipv6::Repr::parse(pkt.unwrap());
      if (repr.is_err() || repr.unwrap().dst_addr.is_unspecified()) {
        KLOG_DEBUG("ostrel", "raw: malformed ipv6 packet in queue, dropping.");
        return lib::Ok();
      }
      // The same rule as for IPv4, applied to the next-header value of the fixed IPv6 header.
      if (ip_protocol_ && repr.unwrap().next_header != *ip_protocol_) {
        KLOG_DEBUG("ostrel", "raw: sent ipv6 packet with wrong ip protocol, dropping.");
        return lib::Ok();
      }
      KLOG_TRACE("ostrel", "raw:{}: sending", sel);
      auto e = emit.emit(wire::ip::Repr(repr.unwrap()), IpPayload::of_raw(pkt.unwrap().payload()));
      if (e.is_err()) return lib::Err(StepError(e.unwrap_err()));
      return lib::Ok();
    }
    // Reached by empty entries and by any version other than 4 and 6. Returning Ok removes them,
    // so they can't hold up the queue.
    KLOG_DEBUG("ostrel", "raw: sent packet with invalid IP version, dropping.");
    return lib::Ok();
  });
  if (r.is_ok()) tx_waker_.wake();
  return finish(std::move(r));
}

}  // namespace raw

}  // namespace ostrel
