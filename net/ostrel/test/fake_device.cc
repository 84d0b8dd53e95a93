/*
 * Feeds queued packets to the stack through two member tokens that are reused by each call, and
 * records what the stack commits.
 */
#include "fake_device.h"

namespace ostrel_test {

FakeDevice::FakeDevice() {
  caps.medium = ostrel::phy::Medium::Ip;
  caps.max_transmission_unit = 1500;
  caps.max_burst_size = size_t(64);
}

FakeDevice::FakeDevice(const ostrel::phy::DeviceCapabilities& c) : caps(c) {}

bool FakeDevice::receive(ostrel::Instant, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) {
  // With tx_limit at zero a packet stays queued, since receive hands out a transmit token with it.
  if (rx_queue.empty() || tx_limit == 0) return false;
  rx_.dev = this;
  rx_.packet = std::move(rx_queue.front());
  rx_queue.pop_front();
  tx_.dev = this;
  *rx = &rx_;
  *tx = &tx_;
  return true;
}

ostrel::phy::TxToken* FakeDevice::transmit(ostrel::Instant) {
  if (tx_limit == 0) return nullptr;
  tx_.dev = this;
  return &tx_;
}

bool FakeDevice::Rx::preprocess(lib::Bytes p, ostrel::SocketSet& s) const {
  ++dev->preprocess_calls;
  if (dev->on_preprocess) dev->on_preprocess(p, s);
  return false;
}

void FakeDevice::Tx::commit() {
  dev->sent.push_back(std::move(buf));
  buf.clear();
  // SIZE_MAX means no limit, so it is not counted down.
  if (dev->tx_limit != SIZE_MAX) --dev->tx_limit;
}

}  // namespace ostrel_test
