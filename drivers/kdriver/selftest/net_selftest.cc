// Self-test of the virtio network card on QEMU's user network (10.0.2.0/24, gateway
// 10.0.2.2): ARP requests for the gateway and one full-size broadcast frame go out, the
// task sleeps on the card's interrupt line between polls, and the gateway's replies come
// back. Ignored without a card. Also prints the cycles per frame of each direction.
#include <cstddef>
#include <cstdint>

#include "kcpu/instructions.h"
#include "kdriver/kdriver.h"
#include "klogger/klogger.h"
#include "knet/network.h"
#include "kpoll/irq_waker.h"
#include "ktask/api.h"
#include "ktask/timeout.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kdriver::net"

using driver_base::DriverError;
using unittest::TestResult;

namespace {

constexpr uint8_t GUEST_IP[4] = {10, 0, 2, 15};
constexpr uint8_t GATEWAY_IP[4] = {10, 0, 2, 2};
constexpr size_t ARP_FRAME = 42;
constexpr int REQUESTS = 16;

class Borrowed {
 public:
  // The card is parked in the holder, or (once the network has started) behind eth0.
  Borrowed() : dev_(kdriver::take_net_device()) {
    if (dev_.is_none() && knet::network_ready()) {
      dev_ = knet::lend_net_card();
      lent_ = dev_.is_some();
    }
  }
  ~Borrowed() {
    if (dev_.is_none()) return;
    if (lent_)
      knet::return_net_card(std::move(*dev_.take()));
    else
      kdriver::return_net_device(std::move(*dev_.take()));
  }
  bool present() const { return dev_.is_some(); }
  kdriver::NetDev* operator->() { return &*dev_; }

 private:
  lib::Option<kdriver::NetDev> dev_;
  bool lent_ = false;
};

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// An ARP request "who has 10.0.2.2, tell 10.0.2.15".
void arp_request(uint8_t* f, const driver_base::MacAddress& mac) {
  for (int i = 0; i < 6; ++i) f[i] = 0xFF;
  for (int i = 0; i < 6; ++i) f[6 + i] = mac.bytes[i];
  put16(f + 12, 0x0806);
  put16(f + 14, 1);
  put16(f + 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  put16(f + 20, 1);
  for (int i = 0; i < 6; ++i) f[22 + i] = mac.bytes[i];
  for (int i = 0; i < 4; ++i) f[28 + i] = GUEST_IP[i];
  for (int i = 0; i < 6; ++i) f[32 + i] = 0;
  for (int i = 0; i < 4; ++i) f[38 + i] = GATEWAY_IP[i];
}

// Whether `f` is the gateway's ARP reply; its sender MAC goes to `mac`.
bool is_gateway_reply(lib::Slice<const uint8_t> f, uint8_t* mac) {
  if (f.size() < ARP_FRAME || f[12] != 0x08 || f[13] != 0x06 || f[20] != 0 || f[21] != 2)
    return false;
  for (int i = 0; i < 4; ++i)
    if (f[28 + i] != GATEWAY_IP[i]) return false;
  for (int i = 0; i < 6; ++i) mac[i] = f[22 + i];
  return true;
}

uint64_t send_frame(kdriver::NetDev& dev, size_t len, void (*fill)(uint8_t*, size_t, void*),
                    void* arg) {
  auto h = dev.alloc_tx_buf(len);
  if (h.is_err()) return 0;
  fill(h->data_ptr, len, arg);
  const uint64_t t0 = kcpu::rdtsc();
  if (dev.send(*h).is_err()) return 0;
  uint64_t cycles = kcpu::rdtsc() - t0;
  // Wait (bounded) for the device to take it back.
  for (int i = 0; i < 1'000'000 && dev.free_tx() < 64; ++i) {
    const uint64_t t1 = kcpu::rdtsc();
    if (dev.recycle_tx().is_err()) return 0;
    cycles += kcpu::rdtsc() - t1;
    if (dev.free_tx() < 64) ktask::api::yield_now();
  }
  return dev.free_tx() == 64 ? cycles : 0;
}

}  // namespace

UNITTEST(test_virtio_net_arp_gateway) {
  Borrowed dev;
  if (!dev.present()) return TestResult::Ignored;
  UT_ASSERT(dev->irq().is_some());
  const size_t irq = *dev->irq();
  UT_ASSERT_EQ(dev->free_tx(), size_t(64));
  UT_ASSERT_EQ(dev->posted_rx(), size_t(64));
  const auto mac = dev->mac();

  uint64_t tx_cycles = 0;
  for (int i = 0; i < REQUESTS; ++i) {
    const uint64_t c = send_frame(
        *dev.operator->(), ARP_FRAME,
        [](uint8_t* f, size_t, void* m) {
          arp_request(f, *static_cast<driver_base::MacAddress*>(m));
        },
        const_cast<driver_base::MacAddress*>(&mac));
    UT_ASSERT(c != 0);
    tx_cycles += c;
  }
  // One full-size broadcast frame (local experimental ether type).
  const uint64_t big = send_frame(
      *dev.operator->(), 1514,
      [](uint8_t* f, size_t len, void* m) {
        const auto* mac = static_cast<const driver_base::MacAddress*>(m);
        for (int i = 0; i < 6; ++i) f[i] = 0xFF;
        for (int i = 0; i < 6; ++i) f[6 + i] = mac->bytes[i];
        put16(f + 12, 0x88B5);
        for (size_t i = 14; i < len; ++i) f[i] = uint8_t(i);
      },
      const_cast<driver_base::MacAddress*>(&mac));
  UT_ASSERT(big != 0);

  // Collect the replies by polling.
  int replies = 0;
  uint64_t rx_cycles = 0;
  uint8_t gw[6] = {};
  for (int spins = 0; spins < 1'000'000 && replies < REQUESTS; ++spins) {
    const uint64_t t0 = kcpu::rdtsc();
    auto r = dev->recv();
    if (r.is_err()) {
      UT_ASSERT(r.unwrap_err() == DriverError::WouldBlock);
      ktask::api::yield_now();
      continue;
    }
    const bool reply = is_gateway_reply(r->data(), gw);
    UT_ASSERT(dev->recycle_rx(*r).is_ok());
    const uint64_t c = kcpu::rdtsc() - t0;
    if (reply) {
      rx_cycles += c;
      ++replies;
    }
  }
  UT_ASSERT(replies > 0);
  (void)klogger::print_fmt(
      "virtio-net bench: send + recycle_tx {} cycles/frame, recv + recycle_rx {} cycles/frame\n",
      tx_cycles / REQUESTS, rx_cycles / uint64_t(replies));

  // One more request, sent after the task registered on the card's line: it sleeps
  // until the device interrupts, and counts its wake-ups.
  int polls = 0;
  bool failed = false, answered = false;
  auto waited = ktask::block_on(ktask::timeout(
      lib::Option<ktask::Duration>(ktask::Duration{10, 0}),
      ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<ktask::Unit> {
        ++polls;
        kpoll::register_irq_waker(irq, cx.waker());
        if (polls == 1) {
          auto h = dev->alloc_tx_buf(ARP_FRAME);
          if (h.is_err()) {
            failed = true;
            return ktask::Ready();
          }
          arp_request(h->data_ptr, mac);
          failed = dev->send(*h).is_err();
          // The reply is left for the wake-up the device's interrupt brings.
          return failed ? ktask::Poll<ktask::Unit>(ktask::Ready()) : ktask::Pending;
        }
        if (dev->recycle_tx().is_err()) failed = true;
        for (;;) {
          auto r = dev->recv();
          if (r.is_err()) {
            if (r.unwrap_err() != DriverError::WouldBlock) failed = true;
            return failed ? ktask::Poll<ktask::Unit>(ktask::Ready()) : ktask::Pending;
          }
          answered = is_gateway_reply(r->data(), gw);
          if (dev->recycle_rx(*r).is_err()) failed = true;
          if (answered || failed) return ktask::Ready();
        }
      })));
  UT_ASSERT(waited.is_ok());
  UT_ASSERT(!failed && answered);
  UT_ASSERT(polls >= 2);
  (void)klogger::print_fmt(
      "virtio-net: ARP reply from 10.0.2.2: {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} after {} "
      "interrupt wake-ups\n",
      gw[0], gw[1], gw[2], gw[3], gw[4], gw[5], polls - 1);
  for (int i = 0; i < 1000 && dev->free_tx() < 64; ++i) {
    UT_ASSERT(dev->recycle_tx().is_ok());
    ktask::api::yield_now();
  }
  UT_ASSERT_EQ(dev->posted_rx(), size_t(64));
  UT_ASSERT_EQ(dev->free_tx(), size_t(64));
  return TestResult::Ok;
}
