// The network devices behind the router: the loopback device "lo" and an IPv4 Ethernet
// port over a network card, which frames IP packets itself and resolves next hops with its
// own ARP table (the stack's interface works on bare IP packets).
//
// Devices have no locks: the router owns them and is reached only under `SERVICE`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpoll/poll_set.h"
#include "ktask/future.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "net/netbuf.h"
#include "ostrel/storage.h"
#include "ostrel/time.h"
#include "ostrel/wire/ethernet.h"
#include "ostrel/wire/ip.h"

namespace knet {

using ostrel::time::Instant;
using IpAddress = ostrel::wire::ip::Address;
using Ipv4Address = ostrel::wire::ipv4::Address;
using Ipv4Cidr = ostrel::wire::ipv4::Cidr;
using MacAddr = ostrel::wire::ethernet::Address;

// The router's transmit ring and the loopback queue: whole IP packets without a header.
struct NoHeader {};
using IpPacketBuffer = ostrel::storage::PacketBuffer<NoHeader>;
// The router's receive ring: whole IP packets, each marked when its device vouches for its
// transport checksum (a loopback packet, a card's frame whose checksum the card left
// partial or checked), which ingress then does not check again.
struct RxMeta {
  bool csum_valid = false;
};
using RxPacketBuffer = ostrel::storage::PacketBuffer<RxMeta>;

// A packet ring of `slots` packets over `bytes` zeroed payload bytes; allocation failure
// is fatal (start-up only).
template <class H>
ostrel::storage::PacketBuffer<H> make_packet_buffer(size_t slots, size_t bytes) {
  lib::Vec<ostrel::storage::PacketMetadata<H>> meta;
  meta.resize(slots);
  lib::Vec<uint8_t> payload;
  payload.resize(bytes, 0);
  return ostrel::storage::PacketBuffer<H>(std::move(meta), std::move(payload));
}

// A received IP packet a device lends the stack in place (its own buffer, no copy into the
// router's ring), until the device's `end_rx_loan`.
struct RxLoan {
  lib::MutBytes packet;
  bool csum_valid = false;
};

class NetDevice {
 public:
  virtual ~NetDevice() = default;
  virtual lib::StrView name() const = 0;
  // Moves received traffic into `rx`; true when one IP packet was moved. A packet `rx`
  // has no room for stays with the device (nothing is dropped) until a later call.
  // Devices that lend their packets (`lends_rx`) are never asked.
  virtual bool poll_rx(RxPacketBuffer& rx, Instant now) {
    (void)rx;
    (void)now;
    return false;
  }
  // A received packet waits for room in the router's ring.
  virtual bool rx_waiting() const { return false; }
  // Whether the device hands its received packets over in place (`lend_rx`) instead of
  // through the router's ring.
  virtual bool lends_rx() const { return false; }
  // The next received IP packet, lent until `end_rx_loan` (one loan at a time); none when
  // nothing has arrived.
  virtual lib::Option<RxLoan> lend_rx(Instant now) {
    (void)now;
    return lib::None;
  }
  virtual void end_rx_loan() {}
  // Sends one IP packet towards `next_hop`; true asks for another receive pass.
  virtual bool send_ip_packet(const IpAddress& next_hop, lib::Bytes packet, Instant now) = 0;
  // How many packets of at most the MTU the device takes now without dropping any (a card
  // whose transmit buffers are all in flight takes none until it finishes some).
  virtual size_t tx_room() { return SIZE_MAX; }
  // Arranges for `waker` to be woken when something may have arrived or a transmission
  // ended; false when the device cannot signal it (the caller then re-polls on a timer).
  virtual bool register_rx_waker(const ktask::Waker& waker) = 0;
  virtual bool is_loopback() const { return false; }
  // The largest IP packet the link carries whole.
  virtual size_t mtu() const = 0;
  // The largest TCP/IPv4 packet the device takes whole and cuts into segments of the MTU
  // itself (segmentation offload); 0 when it does not.
  virtual size_t tso_max() const { return 0; }
  // How many such packets it takes now.
  virtual size_t tso_room() { return 0; }
  // A packet of `len` bytes towards `next_hop` written in place, straight into the frame
  // the device sends (the stack's only copy of its bytes): the room for it, or none when
  // the device cannot take it so now. One at a time; `send_in_place` sends what was
  // written, `drop_in_place` gives the room back unsent.
  virtual lib::Option<lib::MutBytes> tx_in_place(const IpAddress& next_hop, size_t len,
                                                 Instant now) {
    (void)next_hop;
    (void)len;
    (void)now;
    return lib::None;
  }
  virtual void send_in_place(Instant now) { (void)now; }
  virtual void drop_in_place() {}
  // When the device's own timers (ARP retries) next need a receive or transmit call.
  virtual lib::Option<Instant> poll_at() const { return lib::None; }
};

class LoopbackDevice final : public NetDevice {
 public:
  // Linux's loopback MTU: every IPv4 datagram passes whole.
  static constexpr size_t MTU = 65536;
  static constexpr size_t SLOTS = 64;
  static constexpr size_t BYTES = 4 * MTU;
  LoopbackDevice() : queue_(make_packet_buffer<NoHeader>(SLOTS, BYTES)) {}

  lib::StrView name() const override { return "lo"; }
  bool is_loopback() const override { return true; }
  size_t mtu() const override { return MTU; }
  bool poll_rx(RxPacketBuffer& rx, Instant now) override;
  bool rx_waiting() const override { return !queue_.is_empty(); }
  bool send_ip_packet(const IpAddress& next_hop, lib::Bytes packet, Instant now) override;
  bool register_rx_waker(const ktask::Waker& waker) override {
    wakers_.register_waker(waker);
    return true;
  }

 private:
  IpPacketBuffer queue_;
  kpoll::PollSet wakers_;
};

// What the Ethernet device needs of a network card (the virtio adapter in the kernel, a
// fake card in host tests). Buffers travel as handles, as in `net::NetDriverOps`.
class NetCard {
 public:
  virtual ~NetCard() = default;
  virtual lib::StrView name() const = 0;
  virtual MacAddr mac() const = 0;
  virtual driver_base::DevResult<net::NetBufHandle> recv() = 0;
  virtual driver_base::DevResult<void> recycle_rx(net::NetBufHandle h) = 0;
  virtual driver_base::DevResult<void> recycle_tx() = 0;
  virtual driver_base::DevResult<net::NetBufHandle> alloc_tx_buf(size_t size) = 0;
  // Gives back a buffer of `alloc_tx_buf` that is not to be sent.
  virtual void drop_tx_buf(net::NetBufHandle h) = 0;
  virtual driver_base::DevResult<void> send(net::NetBufHandle h) = 0;
  // Free transmit buffers, once those the card finished with are taken back.
  virtual size_t tx_room() = 0;
  // The largest frame `send_tso` takes (0: the card does not segment TCP), and how many
  // such frames it takes now.
  virtual size_t tso_max() const { return 0; }
  virtual size_t tso_room() { return 0; }
  // Sends a TCP/IPv4 frame above the MTU that the card cuts into segments itself.
  virtual driver_base::DevResult<void> send_tso(net::NetBufHandle h, const net::TsoFrame& t) = 0;
  // Registers `waker` for the card's interrupt line; false when it has none.
  virtual bool register_irq_waker(const ktask::Waker& waker) = 0;
};

// A resolved neighbour: reachable until `expires_at`, stale after it (still used while a
// probe asks again).
struct ArpNeighbor {
  MacAddr hardware_address;
  Instant expires_at;
};

class EthernetDevice final : public NetDevice {
 public:
  static constexpr size_t PENDING_SLOTS = 32;
  static constexpr size_t PENDING_BYTES = 32 * 1514;
  // How long an answer keeps a neighbour reachable (Linux's base_reachable_time).
  static constexpr int64_t REACHABLE_US = 30'000'000;
  // Neighbour table bound and the resolution schedule of a pending next hop, and of the
  // probes of a stale one.
  static constexpr size_t MAX_NEIGHBORS = 256;
  static constexpr int64_t ARP_RETRY_US = 1'000'000;
  static constexpr unsigned ARP_RETRIES = 3;
  static constexpr int64_t PENDING_TIMEOUT_US = 3'000'000;

  static constexpr size_t MTU = 1500;
  static constexpr size_t ETH_HDR = 14;

  EthernetDevice(lib::String name, lib::Box<NetCard> card, Ipv4Cidr ip,
                 int64_t reachable_us = REACHABLE_US);
  ~EthernetDevice() override;

  lib::StrView name() const override { return name_.as_str(); }
  size_t mtu() const override { return MTU; }
  // A frame goes to the stack in the card's own buffer, which returns to the card at the
  // loan's end: no copy, and the card holds what follows meanwhile.
  bool lends_rx() const override { return true; }
  lib::Option<RxLoan> lend_rx(Instant now) override;
  void end_rx_loan() override;
  bool send_ip_packet(const IpAddress& next_hop, lib::Bytes packet, Instant now) override;
  // A packet needs one buffer; an ARP request may ride along, so one is kept back.
  size_t tx_room() override {
    const size_t n = card_->tx_room();
    return n > 1 ? n - 1 : 0;
  }
  // A TCP/IPv4 packet above the MTU leaves whole where the card segments it.
  size_t tso_max() const override {
    const size_t m = card_->tso_max();
    return m > ETH_HDR + MTU ? m - ETH_HDR : 0;
  }
  size_t tso_room() override { return card_->tso_room(); }
  // A TCP/IPv4 packet the card segments, to a resolved neighbour: written into the card's
  // large buffer behind the Ethernet header.
  lib::Option<lib::MutBytes> tx_in_place(const IpAddress& next_hop, size_t len,
                                         Instant now) override;
  void send_in_place(Instant now) override;
  void drop_in_place() override;
  bool register_rx_waker(const ktask::Waker& waker) override {
    return card_->register_irq_waker(waker);
  }

  void send_arp_request(const IpAddress& address, Instant now);
  // Retries and expires pending next hops and probed stale ones; called from every
  // receive and transmit, it looks at the table only once the earliest of those times has
  // come.
  void run_timers(Instant now);
  // When a pending or probed entry next needs `run_timers`, if there is one.
  lib::Option<Instant> poll_at() const override;

  MacAddr mac() const { return mac_; }
  Ipv4Cidr ip() const { return ip_; }
  NetCard& card() { return *card_; }
  // For tests: the neighbour entry of `a` (none: absent; a present entry without a
  // neighbour is pending); whether a stale entry of `a` is being probed.
  const lib::Option<ArpNeighbor>* neighbor(const Ipv4Address& a) const;
  bool probing(const Ipv4Address& a) const {
    const Entry* e = find(a);
    return e && e->probing;
  }
  size_t neighbor_count() const { return count_; }
  size_t pending_count() const;
  size_t pending_packets() const { return pending_packets_; }

 private:
  // Pending (no neighbour: packets wait in the pending queue), reachable, stale (past
  // `expires_at`: still used) or probed (stale and asked again by unicast while packets
  // keep going to the known address; given up unanswered like a pending one).
  struct Entry {
    Ipv4Address ip;
    lib::Option<ArpNeighbor> neighbor;
    Instant requested_at;  // pending or probed: the first request
    Instant last_request;
    unsigned retries = 0;
    uint64_t stamp = 0;  // insertion order
    bool used = false;
    bool probing = false;
  };
  struct PendingHeader {
    Ipv4Address next_hop;
    Instant queued_at;
  };
  using PendingBuffer = ostrel::storage::PacketBuffer<PendingHeader>;

  template <class F>
  void send_to(const MacAddr& dst, size_t len, uint16_t ethertype, F&& fill);
  void send_ipv4(const MacAddr& dst, lib::Bytes packet);
  // Sends the frame in `buf` (an IPv4 packet behind room for the Ethernet header) to `dst`:
  // whole, or for the card to segment when above the MTU (TCP only).
  void send_frame(const MacAddr& dst, net::NetBufHandle buf);
  void handle_arp_packet(lib::Bytes frame, Instant now);
  // Sends a request for `target` and marks its entry pending; `send_arp_request` without
  // the new timer time.
  void request(const Ipv4Address& target, Instant now);
  // Asks a stale neighbour again, by unicast to its known address.
  void probe(Entry& e, Instant now);
  // Pending or probed: the entry has a retry or give-up time.
  static bool timed(const Entry& e) { return e.used && (e.neighbor.is_none() || e.probing); }
  // Takes the earliest retry or give-up time of the pending entries into `timer_at_`.
  void update_timer_at();
  void enqueue_pending(const Ipv4Address& hop, lib::Bytes packet, Instant now);
  void flush_pending(Instant now);
  Entry* find(const Ipv4Address& a);
  const Entry* find(const Ipv4Address& a) const;
  Entry* slot_for(const Ipv4Address& a, Instant now);
  static bool resolved(const Entry* e) { return e && e->neighbor.is_some(); }

  lib::String name_;
  lib::Box<NetCard> card_;
  MacAddr mac_;
  Ipv4Cidr ip_;
  int64_t reachable_us_;
  lib::Vec<Entry> neighbors_;  // MAX_NEIGHBORS slots, linear scan
  size_t count_ = 0;
  size_t pending_packets_ = 0;
  uint64_t next_stamp_ = 0;
  // When a pending entry next needs a retry or is given up (none: nothing pending).
  lib::Option<Instant> timer_at_;
  PendingBuffer pending_tx_;
  // The frame lent to the stack (its card buffer).
  lib::Option<net::NetBufHandle> lent_rx_;
  // The card buffer a packet is written into in place, and its next hop.
  lib::Option<net::NetBufHandle> in_place_;
  Ipv4Address in_place_hop_;
};

}  // namespace knet
