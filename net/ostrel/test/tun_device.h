// A device over a Linux TUN descriptor (IFF_TUN | IFF_NO_PI: bare IP packets, medium IP) for
// rigs where the host kernel's own stack is the peer. Every packet in either direction is
// also written to a pcap file (link type raw IP).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ostrel/iface/interface.h"

namespace ostrel_test {

class TunDevice final : public ostrel::phy::Device {
 public:
  // Opens /dev/net/tun and attaches to `name`; false with errno set on failure.
  bool open(const std::string& name, const std::string& pcap_path);
  ~TunDevice();

  ostrel::phy::DeviceCapabilities capabilities() const override;
  bool receive(ostrel::Instant now, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) override;
  ostrel::phy::TxToken* transmit(ostrel::Instant now) override;
  // Waits until a packet can be read or `timeout_ms` passes.
  void wait(int timeout_ms);

  size_t received = 0, sent = 0;

 private:
  void record(const uint8_t* p, size_t n);
  struct Rx final : ostrel::phy::RxToken {
    std::vector<uint8_t> buf;
    size_t len = 0;
    lib::MutBytes buffer() override { return lib::MutBytes(buf.data(), len); }
    void release() override {}
  };
  struct Tx final : ostrel::phy::TxToken {
    TunDevice* dev = nullptr;
    std::vector<uint8_t> buf;
    lib::MutBytes buffer(size_t len) override {
      buf.assign(len, 0);
      return lib::MutBytes(buf.data(), buf.size());
    }
    void commit() override;
  };
  int fd_ = -1;
  FILE* pcap_ = nullptr;
  Rx rx_;
  Tx tx_;
};

}  // namespace ostrel_test
