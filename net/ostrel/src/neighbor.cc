// The neighbour cache, the route table and the interface's address predicates.
#include "klogger/klogger.h"
#include "ostrel/iface/inner.h"

namespace ostrel {

using wire::ip::Address;

namespace neighbor {

// Keeps at most one entry per address: a known address is updated in place, and its expiry is
// renewed even when the hardware address is unchanged.
void Cache::fill(const Address& addr, const HardwareAddress& hw, Instant now) {
  Instant expires_at = now + ENTRY_LIFETIME;
  for (size_t i = 0; i < len_; ++i) {
    Neighbor& e = entries_[i];
    if (e.addr != addr) continue;
    if (e.hardware_addr != hw)
      KLOG_TRACE("ostrel", "replaced {} => {} (was {})", addr, hw, e.hardware_addr);
    e.hardware_addr = hw;
    e.expires_at = expires_at;
    return;
  }
  if (len_ < CACHE_SIZE) {
    entries_[len_++] = Neighbor{addr, hw, expires_at};
    KLOG_TRACE("ostrel", "filled {} => {} (was empty)", addr, hw);
    return;
  }
  // The cache is full, so the entry that expires first makes room. As fill and
  // reset_expiry_if_existing grant the same lifetime, that is the one refreshed longest ago, and
  // expired entries go before live ones.
  size_t oldest = 0;
  for (size_t i = 1; i < len_; ++i)
    if (entries_[i].expires_at < entries_[oldest].expires_at) oldest = i;
  // Copied before remove_at, because the log line below still needs the old pair.
  Neighbor evicted = entries_[oldest];
  remove_at(oldest);
  entries_[len_++] = Neighbor{addr, hw, expires_at};
  KLOG_TRACE("ostrel", "filled {} => {} (evicted {} => {})", addr, hw, evicted.addr,
             evicted.hardware_addr);
}

// Expired entries are skipped here, not removed; an entry counts as expired from the very instant
// expires_at. A live entry is returned even during the silent period, which only changes how a
// miss is reported.
Answer Cache::lookup(const Address& addr, Instant now) const {
  if (!addr.is_unicast()) LIB_PANIC("assertion failed: protocol_addr.is_unicast()");
  for (size_t i = 0; i < len_; ++i)
    if (entries_[i].addr == addr && entries_[i].expires_at > now)
      return Answer{Answer::Kind::Found, entries_[i].hardware_addr};
  if (now < silent_until_) return Answer{Answer::Kind::RateLimited, {}};
  return Answer{Answer::Kind::NotFound, {}};
}

// Extends an entry only if both addresses match, so a differing hardware address neither replaces
// the mapping nor prolongs it.
void Cache::reset_expiry_if_existing(const Address& addr, const HardwareAddress& hw, Instant now) {
  for (size_t i = 0; i < len_; ++i)
    if (entries_[i].addr == addr && entries_[i].hardware_addr == hw)
      entries_[i].expires_at = now + ENTRY_LIFETIME;
}

}  // namespace neighbor

namespace route {

lib::Option<Address> Routes::lookup(const Address& addr, Instant now) const {
  if (!addr.is_unicast()) LIB_PANIC("assertion failed: addr.is_unicast()");
  const Route* best = nullptr;
  for (size_t i = 0; i < len_; ++i) {
    const Route& r = routes_[i];
    if (r.cidr.version() != addr.version()) continue;
    // A route without an expiry lasts for good. One with an expiry still holds at that exact
    // instant, unlike a neighbour entry.
    if (r.expires_at && now > *r.expires_at) continue;
    if (!r.cidr.contains_addr(addr)) continue;
    // ">=": among equally long prefixes the later route wins.
    if (!best || r.cidr.prefix_len() >= best->cidr.prefix_len()) best = &r;
  }
  if (!best) return lib::None;
  return best->via_router;
}

}  // namespace route

// For IPv4 the destination only selects the family: the first configured IPv4 address is used, or
// none if there is none.
lib::Option<Address> InterfaceInner::get_source_address(const Address& dst) const {
  if (dst.is_ipv4()) {
    auto a = first_ipv4_address();
    if (!a) return lib::None;
    return Address(*a);
  }
  return Address(get_source_address_ipv6(dst.as_ipv6()));
}

lib::Option<wire::ipv4::Address> InterfaceInner::first_ipv4_address() const {
  for (const auto& c : ip_addrs)
    if (c.version() == wire::ip::Version::Ipv4) return c.address().as_ipv4();
  return lib::None;
}

// Decides on a packet for an address that isn't the interface's own. It is taken if any_ip is set
// and the route to it names one of our own addresses as its router.
bool InterfaceInner::accepts_foreign(const Address& dst) const {
  const char* version = dst.is_ipv4() ? "IPv4" : "IPv6";
  if (!any_ip) {
    KLOG_TRACE("ostrel", "Rejecting {} packet; any_ip=false", version);
    return false;
  }
  // Must come before the route lookup, which panics on an address that isn't unicast.
  if (!dst.is_unicast()) {
    KLOG_TRACE("ostrel", "Rejecting {} packet; {} is not a unicast address", version, dst);
    return false;
  }
  auto hop = routes.lookup(dst, now);
  if (!hop || !has_ip_addr(*hop)) {
    KLOG_TRACE("ostrel", "Rejecting {} packet; no matching routes", version);
    return false;
  }
  return true;
}

bool InterfaceInner::has_ip_addr(const Address& a) const {
  for (const auto& c : ip_addrs)
    if (c.address() == a) return true;
  return false;
}

bool InterfaceInner::is_broadcast_v4(const wire::ipv4::Address& a) const {
  if (a.is_broadcast()) return true;
  for (const auto& c : ip_addrs) {
    // A /31 or /32 network has no broadcast address of its own.
    if (c.version() != wire::ip::Version::Ipv4 || c.prefix_len() > 30) continue;
    uint32_t host = c.prefix_len() == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> c.prefix_len());
    uint32_t bcast = c.address().as_ipv4().to_u32() | host;
    if (a.to_u32() == bcast) return true;
  }
  return false;
}

bool InterfaceInner::is_unicast_v4(const wire::ipv4::Address& a) const {
  return !a.is_unspecified() && !a.is_broadcast() && !a.is_multicast() && !is_broadcast_v4(a);
}

bool InterfaceInner::in_same_network(const Address& a) const {
  for (const auto& c : ip_addrs)
    if (c.contains_addr(a)) return true;
  return false;
}

// Returns the next hop: the address itself when it is on-link or broadcast, else the router of the
// best route. An off-link multicast address must not get here, since the route lookup panics on
// it.
lib::Option<Address> InterfaceInner::route(const Address& a, Instant at) const {
  if (in_same_network(a) || a.is_broadcast()) return a;
  return routes.lookup(a, at);
}

bool InterfaceInner::has_neighbor(const Address& a) const {
  auto hop = route(a, now);
  if (!hop) return false;
  // An IP-only medium has no hardware addresses to resolve, so having a route is enough.
  if (caps.medium == phy::Medium::Ip) return true;
  return neighbor_cache.lookup(*hop, now).kind == neighbor::Answer::Kind::Found;
}

}  // namespace ostrel
