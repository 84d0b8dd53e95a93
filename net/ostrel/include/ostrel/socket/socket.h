// What every stack socket shares: the waker slot, the next-poll time, the packet the socket
// hands to egress, and the context the interface lends a socket while it runs.
#pragma once

#include "ktask/future.h"
#include "lib/option.h"
#include "lib/result.h"
#include "ostrel/time.h"
#include "ostrel/wire/icmpv4.h"
#include "ostrel/wire/icmpv6.h"
#include "ostrel/wire/ip_repr.h"
#include "ostrel/wire/ipv6.h"
#include "ostrel/wire/tcp.h"
#include "ostrel/wire/udp.h"

namespace ostrel {

using time::Duration;
using time::Instant;

// One optional task waker; each registration is woken at most once.
class WakerRegistration {
 public:
  void register_(const ktask::Waker& w) { waker_ = w; }
  void wake() {
    if (waker_.is_some()) {
      ktask::Waker w = waker_.take().unwrap();
      std::move(w).wake();
    }
  }
  bool is_registered() const { return waker_.is_some(); }

 private:
  lib::Option<ktask::Waker> waker_;
};

// When a socket next needs a poll: now, at a time, or only when a packet arrives.
struct PollAt {
  enum class Kind : uint8_t { Now, Time, Ingress };
  Kind kind = Kind::Ingress;
  Instant at;
  static PollAt now() { return {Kind::Now, {}}; }
  static PollAt time(Instant t) { return {Kind::Time, t}; }
  static PollAt ingress() { return {Kind::Ingress, {}}; }
  bool operator==(const PollAt&) const = default;
};

// The payload of an outgoing IP packet; byte ranges refer into the sender's storage.
struct IpPayload {
  // HopByHopIcmpv6: a hop-by-hop options header (next header ICMPv6, length field 0, so
  // its options fill 6 bytes) in front of the ICMPv6 message.
  enum class Kind : uint8_t { Icmpv4, Icmpv6, HopByHopIcmpv6, Raw, Udp, Tcp };
  Kind kind = Kind::Raw;
  wire::icmpv4::Repr icmpv4;
  wire::icmpv6::Repr icmpv6;
  wire::ipv6hbh::Repr hbh;
  wire::udp::Repr udp;
  wire::tcp::Repr tcp;
  lib::Bytes data;  // Raw: the bytes; Udp: the datagram's payload

  static IpPayload of_icmpv4(const wire::icmpv4::Repr& r) {
    IpPayload p;
    p.kind = Kind::Icmpv4;
    p.icmpv4 = r;
    return p;
  }
  static IpPayload of_icmpv6(const wire::icmpv6::Repr& r) {
    IpPayload p;
    p.kind = Kind::Icmpv6;
    p.icmpv6 = r;
    return p;
  }
  static IpPayload of_hopbyhop_icmpv6(const wire::ipv6hbh::Repr& h, const wire::icmpv6::Repr& r) {
    IpPayload p;
    p.kind = Kind::HopByHopIcmpv6;
    p.hbh = h;
    p.icmpv6 = r;
    return p;
  }
  static IpPayload of_raw(lib::Bytes b) {
    IpPayload p;
    p.kind = Kind::Raw;
    p.data = b;
    return p;
  }
  static IpPayload of_udp(const wire::udp::Repr& r, lib::Bytes payload) {
    IpPayload p;
    p.kind = Kind::Udp;
    p.udp = r;
    p.data = payload;
    return p;
  }
  static IpPayload of_tcp(const wire::tcp::Repr& r) {
    IpPayload p;
    p.kind = Kind::Tcp;
    p.tcp = r;
    return p;
  }
  size_t buffer_len() const;
};

// An outgoing IP packet before emission.
struct Packet {
  wire::ip::Repr header;
  IpPayload payload;
};

// Why one IP packet could not be emitted.
enum class DispatchError : uint8_t { NoRoute = 0, NeighborPending = 1 };
lib::fmt::Result fmt_debug(const DispatchError& e, lib::fmt::Formatter& f);

// Why a socket's transmission stopped.
struct EgressError {
  enum class Kind : uint8_t { Exhausted = 0, Dispatch = 1 };
  Kind kind = Kind::Exhausted;
  DispatchError dispatch = DispatchError::NoRoute;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

class InterfaceInner;

// The step that sends one packet of a socket (the interface's egress).
class Emitter {
 public:
  virtual lib::Result<void, EgressError> emit(const wire::ip::Repr& header,
                                              const IpPayload& payload) = 0;

 protected:
  ~Emitter() = default;
};

}  // namespace ostrel
