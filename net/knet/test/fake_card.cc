/*
 * Plays a network card out of the shared CardState: receiving copies the front queued frame into a
 * pool buffer, and sending copies the payload out to a list. Buffers cross the interface as
 * handles, and each handle taken back becomes an owning object that ends with the call.
 */
#include "fake_card.h"

namespace knet_test {

FakeCard::FakeCard(CardState& s, knet::MacAddr mac)
    : s_(s),
      mac_(mac),
      pool_(net::NetBufPool::create(16, 1526).unwrap()),
      big_pool_(net::NetBufPool::create(4, 65535).unwrap()) {}

driver_base::DevResult<net::NetBufHandle> FakeCard::recv() {
  if (s_.rx.empty()) return lib::Err(driver_base::DriverError::WouldBlock);
  auto buf = net::NetBufPool::alloc_boxed(pool_);
  if (buf.is_none()) return lib::Err(driver_base::DriverError::NoMemory);
  // Taken off the queue only once a buffer is in hand, so a NoMemory result leaves the frame for a
  // later call.
  Frame f = std::move(s_.rx.front());
  s_.rx.pop_front();
  auto b = std::move(*buf);
  b->set_hdr_len(0);
  b->set_payload_len(f.size());
  for (size_t i = 0; i < f.size(); ++i) b->payload_mut()[i] = f[i];
  return net::into_handle(std::move(b));
}

driver_base::DevResult<void> FakeCard::recycle_rx(net::NetBufHandle h) {
  ++s_.recycled_rx;
  (void)net::from_handle(h);
  return lib::Ok();
}

driver_base::DevResult<net::NetBufHandle> FakeCard::alloc_tx_buf(size_t size) {
  // With tso_max 0 even 2000 bytes go to the small pool, where the capacity check decides;
  // otherwise 1527 is the first size served from the large one.
  auto buf = net::NetBufPool::alloc_boxed(size > 1526 && s_.tso_max ? big_pool_ : pool_);
  if (buf.is_none()) return lib::Err(driver_base::DriverError::NoMemory);
  auto b = std::move(*buf);
  if (size > b->capacity()) return lib::Err(driver_base::DriverError::InvalidInput);
  b->set_payload_len(size);
  return net::into_handle(std::move(b));
}

driver_base::DevResult<void> FakeCard::send(net::NetBufHandle h) {
  auto b = net::from_handle(h);
  auto f = b->payload();
  s_.sent.emplace_back(f.data(), f.data() + f.size());
  // Keeps offloads index for index with sent.
  s_.offloads.emplace_back(lib::None);
  return lib::Ok();
}

driver_base::DevResult<void> FakeCard::send_tso(net::NetBufHandle h, const net::TsoFrame& t) {
  auto b = net::from_handle(h);
  auto f = b->payload();
  s_.sent.emplace_back(f.data(), f.data() + f.size());
  s_.offloads.emplace_back(t);
  return lib::Ok();
}

}  // namespace knet_test
