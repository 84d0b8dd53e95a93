// The router: the one device the stack's interface sees. It keeps a receive and a transmit
// ring of whole IP packets, the network devices (index = device number: 0 "lo", 1 "eth0")
// and a route table ordered by prefix length, longest first. After each stack pass
// `dispatch` moves the stack's packets to the device the table chooses.
//
// No locks of its own: the router lives inside the `Service`, reached under `SERVICE`.
#pragma once

#include "knet/device.h"
#include "knet/listen_table.h"
#include "lib/fn_ref.h"
#include "lib/vec.h"
#include "ostrel/iface/interface.h"

namespace knet {

using IpCidr = ostrel::wire::ip::Cidr;

struct Rule {
  IpCidr filter;
  lib::Option<IpAddress> via;
  size_t dev = 0;
  IpAddress src;
};

struct RouteTable {
  lib::Vec<Rule> rules;
};

// The first SYN-without-ACK TCP segment's endpoints, for the listen table; none for
// anything else, malformed packets included (the stack's ingress judges those).
// A SYN also carries its sequence number and timestamp (for a four-tuple in TIME-WAIT);
// `parse_listener_segment` gives bare ACKs (ACK without SYN, FIN or RST) too, for cookies.
struct SynInfo {
  IpAddress src;
  uint16_t src_port;
  IpAddress dst;
  uint16_t dst_port;
  bool syn = true;
  uint32_t seq = 0;
  lib::Option<uint32_t> tsval;
};
lib::Option<SynInfo> parse_syn(lib::Bytes packet);
lib::Option<SynInfo> parse_listener_segment(lib::Bytes packet);

// The source and destination of a packet the stack emitted; none when it is malformed.
struct IpEnds {
  IpAddress src;
  IpAddress dst;
};
lib::Option<IpEnds> parse_ip_ends(lib::Bytes packet);

// IPv4 reassembly (RFC 791): a few datagrams at a time, each in a buffer of the largest
// datagram with a bitmap of the 8-byte blocks received, so duplicates and overlaps cost
// nothing; a datagram not complete within 30 s, or the oldest when a new one needs its
// slot, is dropped. Everything is allocated when it is built.
class Reassembler {
 public:
  static constexpr size_t SLOTS = 4;
  static constexpr int64_t TIMEOUT_US = 30'000'000;
  static constexpr size_t MAX_HEADER = 60;
  static constexpr size_t MAX_DATA = 65535 - 20;

  Reassembler();
  // Whether `packet` is an IPv4 fragment (more fragments, or an offset).
  static bool is_fragment(lib::Bytes packet);
  // Takes one fragment; the whole datagram (header and payload, valid until `release`)
  // once it is complete. Malformed fragments are dropped.
  lib::Option<lib::MutBytes> add(lib::Bytes fragment, Instant now);
  // Frees the slot of the datagram `add` returned last.
  void release();

 private:
  struct Slot {
    bool used = false;
    uint8_t proto = 0;
    uint16_t ident = 0;
    uint8_t src[4] = {}, dst[4] = {};
    Instant started;
    size_t header_len = 0;  // 0 until the first fragment arrived
    size_t total = 0;       // payload bytes; 0 until the last fragment arrived
    lib::Vec<uint8_t> buf;  // MAX_HEADER bytes for the header, then the payload
    lib::Vec<uint64_t> blocks;
  };
  static bool complete(const Slot& s);
  lib::Vec<Slot> slots_;
  lib::Option<size_t> handed_out_;
};

// An IPv4 packet cut into fragments of at most `mtu` bytes (RFC 791): `emit` gets each in
// turn (in `scratch`); false when the packet may not be cut (don't-fragment set by someone
// else, malformed, no memory for the scratch). Identification from `ident`.
bool fragment_ipv4(lib::Bytes packet, size_t mtu, uint16_t ident, lib::Vec<uint8_t>& scratch,
                   lib::FnRef<void(lib::Bytes)> emit);

class Router final : public ostrel::phy::Device, public ostrel::PathMtu {
 public:
  static constexpr size_t SLOTS = 64;
  // The largest packet the stack may hand over (the largest IPv4 packet, just below the
  // loopback's MTU); the router cuts what a smaller link cannot carry.
  static constexpr size_t MTU = 65535;
  static constexpr size_t BYTES = 4 * MTU;
  // The receive ring: room for a full window's worth of what a card delivers in one pass
  // (a few hundred frames, or sixteen of the largest a card gathers), so that a pass takes
  // what the card holds and the card has its buffers back for more.
  static constexpr size_t RX_SLOTS = 256;
  static constexpr size_t RX_BYTES = 16 * MTU;
  // Packets a pass takes lent from the devices (`NetDevice::lend_rx`) before the stack's
  // egress runs (its acknowledgements): about what a card holds at once.
  static constexpr size_t LEND_BUDGET = 64;

  Router();

  size_t add_device(lib::Box<NetDevice> dev);
  void add_rule(Rule rule);
  const Rule* lookup(const IpAddress& dst) const;
  bool dispatch(Instant now);
  // The MTU of the device the route to `dst` takes (the smallest of all for broadcasts).
  size_t ip_mtu_to(const IpAddress& dst) const override;
  // The largest TCP packet to `dst` that leaves whole: the route's device's segmentation
  // limit where it segments TCP/IPv4 itself, else the MTU.
  size_t tcp_packet_max_to(const IpAddress& dst) const override;

  ostrel::phy::DeviceCapabilities capabilities() const override;
  bool receive(Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) override;
  ostrel::phy::TxToken* transmit(Instant now) override;

  size_t device_count() const { return devices_.len(); }
  NetDevice& device(size_t i) { return *devices_[i]; }
  const RouteTable& table() const { return table_; }
  RxPacketBuffer& rx_buffer() { return rx_buffer_; }
  bool rx_has_slot() const { return rx_count_ < RX_SLOTS; }
  size_t rx_len() const { return rx_count_; }
  size_t tx_len() const { return tx_count_; }
  // The last dispatch stopped at a device without transmit room.
  bool tx_blocked() const { return tx_blocked_; }
  // Connection requests go to `t` (reached under `SOCKET_SET`, which the stack's poll holds).
  void set_listen_table(ListenTable* t) { listen_ = t; }
  // A device's receive poll through the count the router keeps of its ring.
  bool poll_device_rx(size_t i, Instant now);
  // Starts a stack pass: its budget of lent packets.
  void begin_pass() {
    lend_budget_ = LEND_BUDGET;
    lend_cut_short_ = false;
  }
  // The last pass stopped taking lent packets before the devices ran dry (its budget or
  // the transmit ring's room ran out): another pass is due.
  bool lend_cut_short() const { return lend_cut_short_; }

 private:
  class Rx final : public ostrel::phy::RxToken {
   public:
    Router* r = nullptr;
    // Where the packet is: the ring's head, the reassembled datagram, a device's loan.
    enum class From : uint8_t { Ring, Reassembly, Lender };
    lib::MutBytes bytes;
    From from = From::Ring;
    bool csum_valid = false;
    size_t lender = 0;  // the device that lent the packet
    bool preprocess(lib::Bytes packet, ostrel::SocketSet& sockets) const override;
    bool checksum_valid() const override { return csum_valid; }
    lib::MutBytes buffer() override { return bytes; }
    void release() override;
  };
  class Tx final : public ostrel::phy::TxToken {
   public:
    Router* r = nullptr;
    bool refused = false;
    Instant now;
    // The device the packet is written into in place (none: the ring).
    NetDevice* in_place = nullptr;
    lib::MutBytes buffer(size_t len) override;
    lib::MutBytes buffer_for(const ostrel::wire::ip::Repr& ip, size_t len) override;
    // A packet written in place is TCP the card segments, summing each segment itself.
    bool transport_checksum_offloaded() const override { return in_place != nullptr; }
    void commit() override;
  };
  bool tx_has_room() const;
  // A packet lent by a device, when the ring is empty; fragments go into reassembly.
  bool receive_lent(Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx);
  // Whether `packet` (above `d`'s MTU) is TCP/IPv4 that `d` segments itself.
  static bool segments_itself(NetDevice& d, lib::Bytes packet);
  // Sends `packet` on `d`, in fragments where it is above the device's MTU.
  bool send_on(NetDevice& d, const IpAddress& hop, lib::Bytes packet, Instant now);

  RxPacketBuffer rx_buffer_;
  IpPacketBuffer tx_buffer_;
  size_t rx_count_ = 0;
  size_t tx_count_ = 0;
  lib::Vec<lib::Box<NetDevice>> devices_;
  RouteTable table_;
  lib::Vec<uint8_t> scratch_;  // a refused token's bytes
  lib::Vec<uint8_t> frag_scratch_;
  uint16_t next_ident_ = 1;
  bool tx_blocked_ = false;
  size_t lend_budget_ = LEND_BUDGET;
  size_t lenders_ = 0;    // devices that lend their received packets
  size_t lend_next_ = 0;  // the device asked first, in turn
  bool lend_cut_short_ = false;
  Reassembler reasm_;
  ListenTable* listen_ = nullptr;
  Rx rx_;
  Tx tx_;
};

}  // namespace knet
