// A device for host tests: a queue of received packets, a list of sent ones, and a limit
// on how many packets it takes before it reports itself exhausted.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "ostrel/iface/interface.h"

namespace ostrel_test {

class FakeDevice final : public ostrel::phy::Device {
 public:
  FakeDevice();
  explicit FakeDevice(const ostrel::phy::DeviceCapabilities& caps);

  ostrel::phy::DeviceCapabilities capabilities() const override { return caps; }
  bool receive(ostrel::Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) override;
  ostrel::phy::TxToken* transmit(ostrel::Instant now) override;

  ostrel::phy::DeviceCapabilities caps;
  std::deque<std::vector<uint8_t>> rx_queue;
  std::vector<std::vector<uint8_t>> sent;
  size_t tx_limit = SIZE_MAX;  // packets the device still takes
  size_t preprocess_calls = 0;
  bool checksum_valid = false;  // what every received packet's token says
  std::function<void(lib::Bytes, ostrel::SocketSet&)> on_preprocess;

 private:
  struct Rx final : ostrel::phy::RxToken {
    FakeDevice* dev = nullptr;
    std::vector<uint8_t> packet;
    bool preprocess(lib::Bytes p, ostrel::SocketSet& s) const override;
    lib::MutBytes buffer() override { return lib::MutBytes(packet.data(), packet.size()); }
    void release() override {}
    bool checksum_valid() const override { return dev->checksum_valid; }
  };
  struct Tx final : ostrel::phy::TxToken {
    FakeDevice* dev = nullptr;
    std::vector<uint8_t> buf;
    lib::MutBytes buffer(size_t len) override {
      buf.assign(len, 0xEE);
      return lib::MutBytes(buf.data(), buf.size());
    }
    void commit() override;
  };
  Rx rx_;
  Tx tx_;
};

}  // namespace ostrel_test
