// Two stacks over an in-memory link in virtual time: each packet is delayed, and with seeded
// chances lost, held back (reordered), duplicated or hit by a bit flip (which the checksums
// must catch). Used by the link tests and the benchmark.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ostrel/iface/interface.h"

namespace ostrel_test {

struct LinkFaults {
  double loss = 0, reorder = 0, duplicate = 0, flip = 0;
};

class Link;

// One end of the link as a stack's device.
class LinkEnd final : public ostrel::phy::Device {
 public:
  LinkEnd(Link& link, int side) : link_(link), side_(side) {}
  ostrel::phy::DeviceCapabilities capabilities() const override;
  bool receive(ostrel::Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) override;
  ostrel::phy::TxToken* transmit(ostrel::Instant now) override;

 private:
  struct Rx final : ostrel::phy::RxToken {
    std::vector<uint8_t> packet;
    lib::MutBytes buffer() override { return lib::MutBytes(packet.data(), packet.size()); }
    void release() override {}
  };
  struct Tx final : ostrel::phy::TxToken {
    LinkEnd* end = nullptr;
    ostrel::Instant now;
    std::vector<uint8_t> buf;
    lib::MutBytes buffer(size_t len) override {
      buf.resize(len);
      return lib::MutBytes(buf.data(), buf.size());
    }
    void commit() override;
  };
  Link& link_;
  int side_;
  Rx rx_;
  Tx tx_;
};

class Link {
 public:
  Link(uint64_t seed, LinkFaults faults, int64_t delay_us = 5000);
  // The earliest delivery still pending, if any.
  bool next_delivery(ostrel::Instant* at) const;
  LinkEnd& end(int side) { return *ends_[side]; }

  uint64_t sent = 0, lost = 0, reordered = 0, duplicated = 0, flipped = 0, delivered = 0;
  // Packets each side may still take at once (0: unlimited).
  size_t tx_room = 0;

 private:
  friend class LinkEnd;
  struct Pending {
    int64_t at;
    uint64_t order;
    std::vector<uint8_t> packet;
  };
  void send(int from, ostrel::Instant now, std::vector<uint8_t> packet);
  bool take(int to, ostrel::Instant now, std::vector<uint8_t>* out);
  double uniform();

  uint64_t rng_;
  LinkFaults faults_;
  int64_t delay_us_;
  uint64_t order_ = 0;
  std::deque<Pending> queue_[2];  // toward side 0, toward side 1
  std::unique_ptr<LinkEnd> ends_[2];
};

// A stack at 10.0.0.(1 + side) with one TCP socket of 64 KiB rings.
struct LinkStack {
  LinkStack(Link& link, int side, ostrel::SipKey key);
  ostrel::tcp::Socket& s() { return sockets.get<ostrel::tcp::Socket>(h); }
  LinkEnd& dev;
  ostrel::Interface iface;
  ostrel::SocketSet sockets;
  ostrel::SocketHandle h;
  ostrel::wire::ip::Address addr;
};

}  // namespace ostrel_test
