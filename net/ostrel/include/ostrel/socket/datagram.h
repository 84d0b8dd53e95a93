// The stack's datagram sockets: UDP, ICMP and raw. Each keeps a receive and a transmit
// packet queue; ingress offers packets through `accepts`/`process`, egress calls
// `dispatch`, which sends at most the oldest queued packet.
#pragma once

#include <cstdint>
#include <utility>

#include "ostrel/iface/inner.h"
#include "ostrel/storage.h"

namespace ostrel {

namespace udp {

struct UdpMetadata {
  wire::ip::Endpoint endpoint;                   // remote: source or destination
  lib::Option<wire::ip::Address> local_address;  // local: destination or source to use
};

enum class BindError : uint8_t { InvalidState = 0, Unaddressable = 1 };
enum class SendError : uint8_t { Unaddressable = 0, BufferFull = 1 };
enum class RecvError : uint8_t { Exhausted = 0, Truncated = 1 };
lib::fmt::Result fmt_debug(const BindError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const SendError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const RecvError& e, lib::fmt::Formatter& f);

// "the time-to-live value of a packet must not be zero".
struct HopLimitZero {
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_str("the time-to-live value of a packet must not be zero");
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

using PacketBuffer = storage::PacketBuffer<UdpMetadata>;

class Socket {
 public:
  Socket(PacketBuffer rx, PacketBuffer tx) : rx_buffer_(std::move(rx)), tx_buffer_(std::move(tx)) {}

  lib::Result<void, BindError> bind(const wire::ip::ListenEndpoint& ep);
  const wire::ip::ListenEndpoint& endpoint() const { return endpoint_; }
  bool is_open() const { return endpoint_.port != 0; }
  // Room for another datagram: a slot, and the queued bytes below the send limit (an empty
  // queue takes one datagram whatever its size).
  bool can_send() const {
    return !tx_buffer_.is_full() &&
           (tx_buffer_.is_empty() || tx_buffer_.payload_bytes_count() < tx_limit_);
  }
  bool can_recv() const { return !rx_buffer_.is_empty(); }
  lib::Option<uint8_t> hop_limit() const { return hop_limit_; }
  lib::Result<void, HopLimitZero> set_hop_limit(lib::Option<uint8_t> h);
  // Bytes of payload queued beyond which sending waits and arriving datagrams are dropped
  // (SO_SNDBUF and SO_RCVBUF); the buffers' own sizes bound them too.
  void set_limits(size_t rx_bytes, size_t tx_bytes) {
    rx_limit_ = rx_bytes;
    tx_limit_ = tx_bytes;
  }

  // A buffer of `size` bytes queued for the destination in `meta`; the caller fills it.
  lib::Result<lib::MutBytes, SendError> send(size_t size, const UdpMetadata& meta);
  lib::Result<void, SendError> send_slice(lib::Bytes data, const UdpMetadata& meta);
  // Takes back the datagram the last `send` reserved (its filling failed).
  void withdraw_send(size_t size) { tx_buffer_.withdraw_last(size); }
  // The oldest datagram, removed (recv) or kept (peek). The bytes stay valid until the
  // next call on the socket.
  lib::Result<std::pair<lib::Bytes, UdpMetadata>, RecvError> recv();
  lib::Result<std::pair<lib::Bytes, UdpMetadata>, RecvError> peek();
  // Copies into `out`; a datagram longer than `out` is Truncated (and removed by recv).
  lib::Result<std::pair<size_t, UdpMetadata>, RecvError> recv_slice(lib::MutBytes out);
  lib::Result<std::pair<size_t, UdpMetadata>, RecvError> peek_slice(lib::MutBytes out);
  void close();

  void register_recv_waker(const ktask::Waker& w) { rx_waker_.register_(w); }
  void register_send_waker(const ktask::Waker& w) { tx_waker_.register_(w); }

  bool accepts(const InterfaceInner& cx, const wire::ip::Repr& ip,
               const wire::udp::Repr& udp) const;
  void process(const InterfaceInner& cx, const wire::ip::Repr& ip, const wire::udp::Repr& udp,
               lib::Bytes payload);
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);
  PollAt poll_at() const { return tx_buffer_.is_empty() ? PollAt::ingress() : PollAt::now(); }

  size_t rx_queued() const { return rx_buffer_.payload_bytes_count(); }

  // An ICMPv4 port-unreachable error quoting a datagram this socket sent (from its port,
  // and its address when bound to one).
  bool accepts_unreachable_v4(const wire::ipv4::Repr& ip, const wire::icmpv4::Repr& icmp) const;
  // Notes such an error and wakes both sides; the owner takes it once with
  // `take_unreachable` (a connected one reports it, as ECONNREFUSED).
  void note_unreachable() {
    unreachable_ = true;
    rx_waker_.wake();
    tx_waker_.wake();
  }
  bool unreachable_noted() const { return unreachable_; }
  bool take_unreachable() {
    const bool r = unreachable_;
    unreachable_ = false;
    return r;
  }

 private:
  wire::ip::ListenEndpoint endpoint_;
  bool unreachable_ = false;
  PacketBuffer rx_buffer_;
  PacketBuffer tx_buffer_;
  size_t rx_limit_ = SIZE_MAX;
  size_t tx_limit_ = SIZE_MAX;
  lib::Option<uint8_t> hop_limit_;
  WakerRegistration rx_waker_;
  WakerRegistration tx_waker_;
};

}  // namespace udp

namespace icmp {

// What an ICMP socket receives: echoes of one identifier, or the errors caused by
// datagrams sent from one UDP endpoint.
struct Endpoint {
  enum class Kind : uint8_t { Unspecified, Ident, Udp };
  Kind kind = Kind::Unspecified;
  uint16_t ident = 0;
  wire::ip::ListenEndpoint udp;
  static Endpoint unspecified() { return {}; }
  static Endpoint of_ident(uint16_t id) { return {Kind::Ident, id, {}}; }
  static Endpoint of_udp(const wire::ip::ListenEndpoint& ep) { return {Kind::Udp, 0, ep}; }
};

enum class BindError : uint8_t { InvalidState = 0, Unaddressable = 1 };
enum class SendError : uint8_t { Unaddressable = 0, BufferFull = 1 };
enum class RecvError : uint8_t { Exhausted = 0, Truncated = 1 };

using PacketBuffer = storage::PacketBuffer<wire::ip::Address>;

class Socket {
 public:
  Socket(PacketBuffer rx, PacketBuffer tx) : rx_buffer_(std::move(rx)), tx_buffer_(std::move(tx)) {}

  lib::Result<void, BindError> bind(const Endpoint& ep);
  bool is_open() const { return endpoint_.kind != Endpoint::Kind::Unspecified; }
  bool can_send() const { return !tx_buffer_.is_full(); }
  bool can_recv() const { return !rx_buffer_.is_empty(); }
  lib::Result<void, udp::HopLimitZero> set_hop_limit(lib::Option<uint8_t> h);

  // A buffer for a whole ICMP message (header included) to `dst`.
  lib::Result<lib::MutBytes, SendError> send(size_t size, const wire::ip::Address& dst);
  lib::Result<void, SendError> send_slice(lib::Bytes data, const wire::ip::Address& dst);
  // The oldest message and the address it came from.
  lib::Result<std::pair<lib::Bytes, wire::ip::Address>, RecvError> recv();
  lib::Result<std::pair<size_t, wire::ip::Address>, RecvError> recv_slice(lib::MutBytes out);

  void register_recv_waker(const ktask::Waker& w) { rx_waker_.register_(w); }
  void register_send_waker(const ktask::Waker& w) { tx_waker_.register_(w); }

  bool accepts_v4(const InterfaceInner& cx, const wire::ipv4::Repr& ip,
                  const wire::icmpv4::Repr& icmp) const;
  void process_v4(const InterfaceInner& cx, const wire::ipv4::Repr& ip,
                  const wire::icmpv4::Repr& icmp);
  bool accepts_v6(const InterfaceInner& cx, const wire::ipv6::Repr& ip,
                  const wire::icmpv6::Repr& icmp) const;
  void process_v6(const InterfaceInner& cx, const wire::ipv6::Repr& ip,
                  const wire::icmpv6::Repr& icmp);
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);
  PollAt poll_at() const { return tx_buffer_.is_empty() ? PollAt::ingress() : PollAt::now(); }

 private:
  Endpoint endpoint_;
  PacketBuffer rx_buffer_;
  PacketBuffer tx_buffer_;
  lib::Option<uint8_t> hop_limit_;
  WakerRegistration rx_waker_;
  WakerRegistration tx_waker_;
};

}  // namespace icmp

namespace raw {

enum class SendError : uint8_t { BufferFull = 0 };
enum class RecvError : uint8_t { Exhausted = 0, Truncated = 1 };

struct NoHeader {};
using PacketBuffer = storage::PacketBuffer<NoHeader>;

// Whole IP packets of one version and protocol (an absent value matches any).
class Socket {
 public:
  Socket(lib::Option<wire::ip::Version> version, lib::Option<wire::ip::Protocol> protocol,
         PacketBuffer rx, PacketBuffer tx)
      : ip_version_(version),
        ip_protocol_(protocol),
        rx_buffer_(std::move(rx)),
        tx_buffer_(std::move(tx)) {}

  lib::Option<wire::ip::Version> ip_version() const { return ip_version_; }
  lib::Option<wire::ip::Protocol> ip_protocol() const { return ip_protocol_; }
  bool can_send() const { return !tx_buffer_.is_full(); }
  bool can_recv() const { return !rx_buffer_.is_empty(); }

  lib::Result<lib::MutBytes, SendError> send(size_t size);
  lib::Result<void, SendError> send_slice(lib::Bytes data);
  lib::Result<lib::Bytes, RecvError> recv();
  lib::Result<lib::Bytes, RecvError> peek();
  lib::Result<size_t, RecvError> recv_slice(lib::MutBytes out);
  lib::Result<size_t, RecvError> peek_slice(lib::MutBytes out);

  void register_recv_waker(const ktask::Waker& w) { rx_waker_.register_(w); }
  void register_send_waker(const ktask::Waker& w) { tx_waker_.register_(w); }

  bool accepts(const wire::ip::Repr& ip) const;
  void process(const InterfaceInner& cx, const wire::ip::Repr& ip, lib::Bytes payload);
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);
  PollAt poll_at() const { return tx_buffer_.is_empty() ? PollAt::ingress() : PollAt::now(); }

 private:
  lib::Option<wire::ip::Version> ip_version_;
  lib::Option<wire::ip::Protocol> ip_protocol_;
  PacketBuffer rx_buffer_;
  PacketBuffer tx_buffer_;
  WakerRegistration rx_waker_;
  WakerRegistration tx_waker_;
};

}  // namespace raw

}  // namespace ostrel
