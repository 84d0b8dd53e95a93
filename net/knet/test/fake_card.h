// A network card for host tests: frames to receive, frames sent, buffers from a real pool.
#pragma once

#include <deque>
#include <vector>

#include "knet/device.h"

namespace knet_test {

using Frame = std::vector<uint8_t>;

struct CardState {
  std::deque<Frame> rx;
  std::vector<Frame> sent;
  size_t recycled_rx = 0;
  size_t irq_registrations = 0;
  bool has_irq = true;
  size_t tx_room = 16;
  // Segmentation offload: the largest frame (0: none), free large buffers, and the
  // offload of each frame sent (none for plain ones).
  size_t tso_max = 0;
  size_t tso_room = 4;
  std::vector<lib::Option<net::TsoFrame>> offloads;
  size_t dropped_tx = 0;  // buffers given back unsent
};

class FakeCard final : public knet::NetCard {
 public:
  explicit FakeCard(CardState& s, knet::MacAddr mac);
  lib::StrView name() const override { return "fake-net"; }
  knet::MacAddr mac() const override { return mac_; }
  driver_base::DevResult<net::NetBufHandle> recv() override;
  driver_base::DevResult<void> recycle_rx(net::NetBufHandle h) override;
  driver_base::DevResult<void> recycle_tx() override { return lib::Ok(); }
  driver_base::DevResult<net::NetBufHandle> alloc_tx_buf(size_t size) override;
  void drop_tx_buf(net::NetBufHandle h) override {
    (void)net::from_handle(h);
    ++s_.dropped_tx;
  }
  driver_base::DevResult<void> send(net::NetBufHandle h) override;
  size_t tx_room() override { return s_.tx_room; }
  size_t tso_max() const override { return s_.tso_max; }
  size_t tso_room() override { return s_.tso_room; }
  driver_base::DevResult<void> send_tso(net::NetBufHandle h, const net::TsoFrame& t) override;
  bool register_irq_waker(const ktask::Waker&) override {
    ++s_.irq_registrations;
    return s_.has_irq;
  }

 private:
  CardState& s_;
  knet::MacAddr mac_;
  lib::Arc<net::NetBufPool> pool_;
  lib::Arc<net::NetBufPool> big_pool_;
};

}  // namespace knet_test
