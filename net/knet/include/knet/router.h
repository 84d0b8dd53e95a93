// The router: the one device the stack's interface sees. It keeps a receive and a transmit
// ring of whole IP packets, the network devices (index = device number: 0 "lo", 1 "eth0")
// and a route table ordered by prefix length, longest first. After each stack pass
// `dispatch` moves the stack's packets to the device the table chooses.
//
// No locks of its own: the router lives inside the `Service`, reached under `SERVICE`.
#pragma once

#include "knet/device.h"
#include "knet/listen_table.h"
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
struct SynInfo {
  IpAddress src;
  uint16_t src_port;
  IpAddress dst;
  uint16_t dst_port;
};
lib::Option<SynInfo> parse_syn(lib::Bytes packet);

// The source and destination of a packet the stack emitted; none when it is malformed.
struct IpEnds {
  IpAddress src;
  IpAddress dst;
};
lib::Option<IpEnds> parse_ip_ends(lib::Bytes packet);

class Router final : public ostrel::phy::Device {
 public:
  static constexpr size_t SLOTS = 64;
  static constexpr size_t BYTES = 96000;
  static constexpr size_t MTU = 1500;

  Router();

  size_t add_device(lib::Box<NetDevice> dev);
  void add_rule(Rule rule);
  const Rule* lookup(const IpAddress& dst) const;
  bool dispatch(Instant now);

  ostrel::phy::DeviceCapabilities capabilities() const override;
  bool receive(Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) override;
  ostrel::phy::TxToken* transmit(Instant now) override;

  size_t device_count() const { return devices_.len(); }
  NetDevice& device(size_t i) { return *devices_[i]; }
  const RouteTable& table() const { return table_; }
  IpPacketBuffer& rx_buffer() { return rx_buffer_; }
  bool rx_has_slot() const { return rx_count_ < SLOTS; }
  size_t rx_len() const { return rx_count_; }
  size_t tx_len() const { return tx_count_; }
  // Connection requests go to `t` (reached under `SOCKET_SET`, which the stack's poll holds).
  void set_listen_table(ListenTable* t) { listen_ = t; }
  // A device's receive poll through the count the router keeps of its ring.
  bool poll_device_rx(size_t i, Instant now);

 private:
  class Rx final : public ostrel::phy::RxToken {
   public:
    Router* r = nullptr;
    lib::MutBytes bytes;
    void preprocess(lib::Bytes packet, ostrel::SocketSet& sockets) const override;
    lib::MutBytes buffer() override { return bytes; }
    void release() override;
  };
  class Tx final : public ostrel::phy::TxToken {
   public:
    Router* r = nullptr;
    bool refused = false;
    lib::MutBytes buffer(size_t len) override;
    void commit() override;
  };
  bool tx_has_room() const;

  IpPacketBuffer rx_buffer_;
  IpPacketBuffer tx_buffer_;
  size_t rx_count_ = 0;
  size_t tx_count_ = 0;
  lib::Vec<lib::Box<NetDevice>> devices_;
  RouteTable table_;
  lib::Vec<uint8_t> scratch_;  // a refused token's bytes
  ListenTable* listen_ = nullptr;
  Rx rx_;
  Tx tx_;
};

}  // namespace knet
