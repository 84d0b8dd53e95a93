// The stack's one IP interface: `poll` feeds every received packet through ingress, then
// lets every socket transmit; `poll_at` says when the next `poll` is due at the latest.
#pragma once

#include "ostrel/iface/socket_set.h"
#include "ostrel/wire/ip_repr.h"

namespace ostrel {

namespace phy {

// A received packet; valid until consumed.
class RxToken {
 public:
  // Sees the packet before ingress; may add sockets (a listener's new connection). True
  // drops the packet unanswered (a connection request a full queue cannot take).
  virtual bool preprocess(lib::Bytes packet, SocketSet& sockets) const {
    (void)packet;
    (void)sockets;
    return false;
  }
  virtual lib::MutBytes buffer() = 0;
  virtual void release() = 0;
  // The device vouches for the packet's transport checksum (it never crossed a wire, or
  // the device checked it): ingress does not check TCP, UDP and ICMP checksums again.
  virtual bool checksum_valid() const { return false; }
  template <class F>
  auto consume(F&& f) {
    auto r = f(buffer());
    release();
    return r;
  }

 protected:
  ~RxToken() = default;
};

// Room for one packet to send.
class TxToken {
 public:
  // A buffer of exactly `len` bytes; `commit` sends it.
  virtual lib::MutBytes buffer(size_t len) = 0;
  // The same for an IP packet whose header `ip` is known: a device may then hand out the
  // room where the packet leaves (its card's frame) instead of a ring of its own.
  virtual lib::MutBytes buffer_for(const wire::ip::Repr& ip, size_t len) {
    (void)ip;
    return buffer(len);
  }
  // Whether the device finishes the transport checksum of the packet in the buffer it
  // handed out (a card that segments TCP): the stack leaves the sum to it.
  virtual bool transport_checksum_offloaded() const { return false; }
  virtual void commit() = 0;
  template <class F>
  auto consume(size_t len, F&& f) {
    auto r = f(buffer(len));
    commit();
    return r;
  }
  template <class F>
  auto consume_for(const wire::ip::Repr& ip, size_t len, F&& f) {
    auto r = f(buffer_for(ip, len));
    commit();
    return r;
  }

 protected:
  ~TxToken() = default;
};

class Device {
 public:
  virtual DeviceCapabilities capabilities() const = 0;
  // A received packet with room for one reply, or false.
  virtual bool receive(Instant now, RxToken** rx, TxToken** tx) = 0;
  virtual TxToken* transmit(Instant now) = 0;

 protected:
  ~Device() = default;
};

}  // namespace phy

struct Config {
  uint64_t random_seed = 0;
  HardwareAddress hardware_addr;
  // 128 unpredictable bits keying the TCP initial sequence numbers; the kernel takes them
  // from its random generator.
  SipKey isn_key;
};

enum class PollResult : uint8_t { None = 0, SocketStateChanged = 1 };
enum class PollIngressSingleResult : uint8_t {
  None = 0,
  PacketProcessed = 1,
  SocketStateChanged = 2
};

// A response of Ethernet ingress: an ARP packet or an IP packet.
struct EthernetPacket {
  bool is_arp = false;
  wire::arp::Repr arp;
  lib::Option<Packet> ip;
};

// Linux's bounds on the ICMP errors sent (destination unreachable, time exceeded,
// parameter problem): one bucket for all destinations (icmp_msgs_per_sec, a burst of
// icmp_msgs_burst) and one per destination (one error per icmp_ratelimit, after a burst of
// six), so a flood to a closed port draws a handful of errors, not one per datagram.
class IcmpErrorLimit {
 public:
  static constexpr int64_t PER_DEST_INTERVAL_US = 1'000'000;
  static constexpr int64_t PER_DEST_BURST = 6;
  static constexpr int64_t GLOBAL_PER_SEC = 1000;
  static constexpr int64_t GLOBAL_BURST = 50;
  static constexpr size_t PEERS = 64;

  // Whether an error to `dst` may leave now (and, when it may, counts it).
  bool allow(Instant now, const wire::ip::Address& dst);

 private:
  struct Peer {
    wire::ip::Address addr;
    Instant at;
    int64_t credit_us = 0;
    bool used = false;
  };
  Peer peers_[PEERS];
  size_t next_victim_ = 0;
  int64_t global_tokens_ = GLOBAL_BURST;
  lib::Option<Instant> global_at_;
};

class Interface {
 public:
  Interface(const Config& config, phy::Device& device, Instant now);

  // Lets `f(IpAddrs&)` edit the addresses, then flushes the neighbour cache; an address
  // that is neither unicast nor unspecified is a caller fault.
  template <class F>
  void update_ip_addrs(F&& f) {
    f(inner_.ip_addrs);
    inner_.neighbor_cache.flush();
    check_ip_addrs();
  }

  PollResult poll(Instant now, phy::Device& device, SocketSet& sockets);
  lib::Option<Instant> poll_at(Instant now, SocketSet& sockets);

  lib::Option<wire::ip::Address> get_source_address(const wire::ip::Address& dst) const {
    return inner_.get_source_address(dst);
  }
  InterfaceInner& inner() { return inner_; }
  const InterfaceInner& inner() const { return inner_; }
  void set_any_ip(bool on) { inner_.any_ip = on; }
  route::Routes& routes() { return inner_.routes; }

  // Ingress of one frame (in place); the response, if any, goes out through `tx`.
  PollIngressSingleResult process_frame(SocketSet& sockets, lib::MutBytes frame, phy::TxToken& tx);
  lib::Option<Packet> process_ip(SocketSet& sockets, lib::Bytes frame);
  lib::Option<EthernetPacket> process_ethernet(SocketSet& sockets, lib::Bytes frame);
  lib::Result<void, DispatchError> dispatch_ip(phy::TxToken& tx, const Packet& packet);
  lib::Result<void, DispatchError> dispatch_ip(phy::TxToken& tx, const wire::ip::Repr& header,
                                               const IpPayload& payload);

 private:
  void check_ip_addrs() const;
  lib::Option<Packet> process_ipv4(SocketSet& sockets, const HardwareAddress& src_hw,
                                   lib::Bytes packet);
  lib::Option<Packet> process_icmpv4(SocketSet& sockets, const wire::ipv4::Repr& ip,
                                     lib::Bytes payload);
  lib::Option<Packet> process_udp(SocketSet& sockets, bool handled_by_raw, const wire::ip::Repr& ip,
                                  lib::Bytes ip_payload);
  lib::Option<Packet> process_tcp(SocketSet& sockets, const wire::ip::Repr& ip,
                                  lib::Bytes ip_payload);
  lib::Option<EthernetPacket> process_arp(lib::Bytes payload);
  // IPv6 ingress (ipv6.cc).
  struct HopByHopResponse {
    bool discard = false;
    lib::Option<Packet> response;    // Discard
    wire::ip::Protocol next_header;  // Continue
    lib::Bytes payload;              // Continue: after the options header
  };
  lib::Option<Packet> process_ipv6(SocketSet& sockets, const HardwareAddress& src_hw,
                                   lib::Bytes packet);
  HopByHopResponse process_hopbyhop(const wire::ipv6::Repr& ip, lib::Bytes payload);
  lib::Option<Packet> process_nxt_hdr(SocketSet& sockets, const wire::ipv6::Repr& received,
                                      lib::Bytes received_payload, const wire::ipv6::Repr& ip,
                                      bool handled_by_raw, lib::Bytes payload);
  lib::Option<Packet> process_icmpv6(SocketSet& sockets, const wire::ipv6::Repr& ip,
                                     lib::Bytes payload);
  lib::Option<Packet> process_ndisc(const wire::ipv6::Repr& ip, const wire::ndisc::Repr& msg);
  lib::Option<Packet> icmpv6_reply(const wire::ipv6::Repr& received, const wire::icmpv6::Repr& msg);
  lib::Option<Packet> icmpv4_reply(const wire::ipv4::Repr& received, const wire::icmpv4::Repr& msg);
  lib::Result<void, DispatchError> dispatch_ethernet(phy::TxToken& tx, const EthernetPacket& p);
  lib::Result<void, DispatchError> lookup_hardware_addr(phy::TxToken& tx,
                                                        const wire::ip::Address& dst,
                                                        wire::ethernet::Address* out);
  bool egress(phy::Device& device, SocketSet& sockets);
  // The checksum rules for the packet in ingress: the interface's, without the transport
  // checks when its device vouched for them.
  const phy::ChecksumCapabilities& rx_checksum() const {
    return rx_checksum_valid_ ? rx_trusted_ : inner_.caps.checksum;
  }

  InterfaceInner inner_;
  IcmpErrorLimit icmp_errors_;
  bool rx_checksum_valid_ = false;
  phy::ChecksumCapabilities rx_trusted_;
};

// The reset answering a segment no socket took: addresses and ports swapped, sequence =
// the segment's ACK or 0, and for a SYN without ACK an ACK of its sequence + length + 1.
Packet rst_reply(const wire::ip::Repr& ip, const wire::tcp::Repr& tcp);

}  // namespace ostrel
