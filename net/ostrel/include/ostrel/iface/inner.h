// The interface's configuration and state that ingress, egress and the sockets read: the
// device's capabilities, the time, the generator, the neighbour cache, the addresses and
// the routes.
#pragma once

#include "lib/option.h"
#include "lib/small_vec.h"
#include "ostrel/siphash.h"
#include "ostrel/socket/socket.h"
#include "ostrel/wire/ethernet.h"

namespace ostrel {

using wire::HardwareAddress;

namespace phy {
enum class Medium : uint8_t { Ethernet = 0, Ip = 1 };

struct DeviceCapabilities {
  lib::Option<size_t> max_burst_size;
  size_t max_transmission_unit = 1500;
  Medium medium = Medium::Ip;
  ChecksumCapabilities checksum;

  size_t ip_mtu() const {
    return medium == Medium::Ethernet ? max_transmission_unit - wire::ethernet::HEADER_LEN
                                      : max_transmission_unit;
  }
};
}  // namespace phy

// The interface's generator: a 64-bit multiplicative congruential state.
struct Rand {
  uint64_t state = 0;
  explicit Rand(uint64_t seed) : state(seed) {}
  uint32_t rand_u32() {
    state = state * 0xBB2EFCEC3C39611DULL + 0x7590EF39ULL;
    return uint32_t(state >> (29 - (state >> 61)));
  }
  uint16_t rand_u16() {
    uint32_t n = rand_u32();
    return uint16_t(n ^ (n >> 16));
  }
};

namespace neighbor {

inline constexpr Duration ENTRY_LIFETIME = Duration::from_secs(60);
inline constexpr Duration SILENT_TIME = Duration::from_secs(1);
inline constexpr size_t CACHE_SIZE = 8;

struct Neighbor {
  wire::ip::Address addr;
  HardwareAddress hardware_addr;
  Instant expires_at;
};

struct Answer {
  enum class Kind : uint8_t { Found, NotFound, RateLimited };
  Kind kind = Kind::NotFound;
  HardwareAddress hardware_addr;
  bool operator==(const Answer&) const = default;
};

// Link-layer addresses of at most eight neighbours, in insertion order.
class Cache {
 public:
  void fill(const wire::ip::Address& addr, const HardwareAddress& hw, Instant now);
  Answer lookup(const wire::ip::Address& addr, Instant now) const;
  void flush() { len_ = 0; }
  void limit_rate(Instant now) { silent_until_ = now + SILENT_TIME; }
  void reset_expiry_if_existing(const wire::ip::Address& addr, const HardwareAddress& hw,
                                Instant now);
  size_t len() const { return len_; }
  const Neighbor& entry(size_t i) const { return entries_[i]; }

 private:
  void remove_at(size_t i) { entries_[i] = entries_[--len_]; }
  Neighbor entries_[CACHE_SIZE];
  size_t len_ = 0;
  Instant silent_until_;
};

}  // namespace neighbor

namespace route {

struct Route {
  wire::ip::Cidr cidr;
  wire::ip::Address via_router;
  lib::Option<Instant> preferred_until;
  lib::Option<Instant> expires_at;
};

inline constexpr size_t MAX_ROUTES = 2;

class Routes {
 public:
  // False when the table is full.
  bool add(const Route& r) {
    if (len_ == MAX_ROUTES) return false;
    routes_[len_++] = r;
    return true;
  }
  void clear() { len_ = 0; }
  lib::Option<wire::ip::Address> lookup(const wire::ip::Address& addr, Instant now) const;

 private:
  Route routes_[MAX_ROUTES];
  size_t len_ = 0;
};

}  // namespace route

inline constexpr size_t MAX_IP_ADDRS = 2;

// At most two interface addresses with their prefixes, in the order given.
class IpAddrs {
 public:
  size_t len() const { return len_; }
  const wire::ip::Cidr& operator[](size_t i) const { return addrs_[i]; }
  const wire::ip::Cidr* begin() const { return addrs_; }
  const wire::ip::Cidr* end() const { return addrs_ + len_; }
  // More than two entries is a caller fault.
  void push(const wire::ip::Cidr& c) {
    if (len_ == MAX_IP_ADDRS) LIB_PANIC("more than two interface addresses");
    addrs_[len_++] = c;
  }
  void clear() { len_ = 0; }
  void remove(size_t i) {
    for (size_t j = i + 1; j < len_; ++j) addrs_[j - 1] = addrs_[j];
    --len_;
  }

 private:
  wire::ip::Cidr addrs_[MAX_IP_ADDRS];
  size_t len_ = 0;
};

// The number of leading bits in which the entry's address and `a` agree, at most the
// entry's prefix length.
size_t common_prefix_length(const wire::ipv6::Cidr& entry, const wire::ipv6::Address& a);

// What the device behind the interface knows of the way to a destination: the IP MTU of
// the link a packet for it leaves by (a router of several links answers per route).
class PathMtu {
 public:
  virtual size_t ip_mtu_to(const wire::ip::Address& dst) const = 0;
  // The largest TCP packet to `dst` the link takes whole: above the MTU where the device
  // cuts TCP segments at the MTU itself (segmentation offload).
  virtual size_t tcp_packet_max_to(const wire::ip::Address& dst) const { return ip_mtu_to(dst); }

 protected:
  ~PathMtu() = default;
};

class InterfaceInner {
 public:
  InterfaceInner(const phy::DeviceCapabilities& caps, Instant now, uint64_t seed,
                 const HardwareAddress& hw)
      : caps(caps), now(now), rand(seed), hardware_addr(hw) {}

  phy::DeviceCapabilities caps;
  Instant now;
  Rand rand;
  neighbor::Cache neighbor_cache;
  HardwareAddress hardware_addr;
  IpAddrs ip_addrs;
  bool any_ip = false;
  route::Routes routes;
  // Secret key of the TCP initial sequence numbers (RFC 6528), from the configuration.
  SipKey isn_key;

  const phy::ChecksumCapabilities& checksum_caps() const { return caps.checksum; }
  size_t ip_mtu() const { return caps.ip_mtu(); }
  // The MTU towards `dst`: the path's where `path_mtu` knows it, never above the device's.
  size_t ip_mtu_to(const wire::ip::Address& dst) const {
    const size_t m = caps.ip_mtu();
    if (!path_mtu) return m;
    const size_t p = path_mtu->ip_mtu_to(dst);
    return p < m ? p : m;
  }
  // The largest TCP packet towards `dst` (at least its MTU, never above the device's).
  size_t tcp_packet_max_to(const wire::ip::Address& dst) const {
    const size_t m = caps.ip_mtu();
    if (!path_mtu) return m;
    const size_t p = path_mtu->tcp_packet_max_to(dst);
    return p < m ? p : m;
  }
  // Set by the owner of the device; none: every path has the device's MTU.
  const PathMtu* path_mtu = nullptr;

  // Source address for a destination: the first IPv4 address for IPv4 (whatever the
  // destination), none without one; for IPv6 `get_source_address_ipv6`.
  lib::Option<wire::ip::Address> get_source_address(const wire::ip::Address& dst) const;
  // The IPv6 source for a destination (RFC 6724 rules 1, 2 and 8 over the interface's
  // addresses); ::1 for ::1 or without an IPv6 address. An unspecified destination is a
  // caller fault.
  wire::ipv6::Address get_source_address_ipv6(const wire::ipv6::Address& dst) const;
  // Whether `a` is the solicited-node group of one of the IPv6 addresses other than ::1.
  bool has_solicited_node(const wire::ipv6::Address& a) const;

  bool has_ip_addr(const wire::ip::Address& a) const;
  // Whether a packet for `dst`, which is not one of ours, is taken all the same: only with
  // any_ip, for a unicast address routed through one of ours (trace lines say why not).
  bool accepts_foreign(const wire::ip::Address& dst) const;
  bool is_broadcast_v4(const wire::ipv4::Address& a) const;
  bool is_unicast_v4(const wire::ipv4::Address& a) const;
  bool in_same_network(const wire::ip::Address& a) const;
  lib::Option<wire::ipv4::Address> first_ipv4_address() const;

  // Next hop for a destination (Ethernet framing); none when unreachable.
  lib::Option<wire::ip::Address> route(const wire::ip::Address& a, Instant at) const;
  bool has_neighbor(const wire::ip::Address& a) const;
};

}  // namespace ostrel
