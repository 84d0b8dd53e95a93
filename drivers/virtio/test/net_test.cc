// The network adapter over a fake virtio-net device (virtio 1.x): the device side takes
// posted chains from the rings and completes them as the test says.
#include "virtio/net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../virtio-devices/test/fakes.h"

using namespace vtest;
using driver_base::DriverError;
using NetDev = virtio::VirtIoNetDev<FakeHal, FakeTransport>;

namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_hal(); }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
  static FakeTransport device(uint64_t features = NetFeature::SUPPORTED) {
    FakeTransport t(DeviceType::Network);
    t.device_features = features;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::memcpy(t.config.data(), mac, 6);
    t.config[6] = 1;  // link up
    return t;
  }
  NetDev make(uint64_t features = NetFeature::SUPPORTED) {
    auto d = NetDev::try_new(device(features), 22);
    EXPECT_TRUE(d.is_ok());
    auto dev = std::move(*d);
    rx_chains = dev.inner().transport().take_chains(0);
    return dev;
  }
  // The device fills posted receive chain i with `len` bytes (byte k = k).
  void complete_rx(NetDev& dev, size_t i, uint32_t len, uint32_t reported) {
    auto& c = rx_chains[i];
    for (uint32_t k = 0; k < len && k < c.bufs[0].len; ++k) c.bufs[0].p[k] = uint8_t(k);
    dev.inner().transport().push_used(0, c.head, reported);
  }
  std::vector<Chain> rx_chains;
};

}  // namespace

TEST_F(NetTest, ConstructionPostsEveryReceiveBufferAndZeroesTransmitHeaders) {
  for (uint64_t features : {NetFeature::SUPPORTED, NetFeature::SUPPORTED & ~feature::VERSION_1}) {
    auto dev = make(features);
    const size_t hdr = features & feature::VERSION_1 ? 12 : 10;
    EXPECT_EQ(dev.inner().header_len(), hdr);
    ASSERT_EQ(rx_chains.size(), 64u);
    for (size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(rx_chains[i].head, i);
      EXPECT_EQ(rx_chains[i].bufs[0].len, 1526u);
      EXPECT_TRUE(rx_chains[i].bufs[0].write);
    }
    EXPECT_EQ(dev.free_tx(), 64u);
    EXPECT_EQ(dev.mac(), (driver_base::MacAddress{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}}));
    EXPECT_EQ(dev.irq(), lib::Option<size_t>(22));
    // Largest frame behind the header; one more byte does not fit and takes nothing.
    EXPECT_EQ(dev.alloc_tx_buf(1526 - hdr + 1).unwrap_err(), DriverError::InvalidInput);
    EXPECT_EQ(dev.free_tx(), 64u);
    auto h = dev.alloc_tx_buf(1526 - hdr);
    ASSERT_TRUE(h.is_ok());
    auto back = net::from_handle(*h);
    for (size_t i = 0; i < hdr; ++i) EXPECT_EQ(back->frame()[i], 0);
    EXPECT_EQ(back->hdr_len(), hdr);
  }
}

TEST_F(NetTest, ConstructionFailures) {
  FakeTransport t = device();
  t.has_config = false;
  EXPECT_EQ(NetDev::try_new(std::move(t), lib::None).unwrap_err(), DriverError::BadState);
  FakeTransport small = device();
  small.config.resize(7);
  EXPECT_EQ(NetDev::try_new(std::move(small), lib::None).unwrap_err(), DriverError::BadState);
}

TEST_F(NetTest, ReceiveLengthsAndRecycle) {
  auto dev = make();
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::WouldBlock);
  EXPECT_EQ(dev.posted_rx(), 64u);
  // 11 bytes: shorter than the header.
  complete_rx(dev, 0, 11, 11);
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::Io);
  EXPECT_EQ(dev.posted_rx(), 64u);
  // 12 bytes: an empty frame.
  complete_rx(dev, 1, 12, 12);
  auto empty = dev.recv();
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty->len(), 0u);
  ASSERT_TRUE(dev.recycle_rx(*empty).is_ok());
  // A full frame; a device reporting more than the buffer is cut to it.
  complete_rx(dev, 2, 1526, 100000);
  auto full = dev.recv();
  ASSERT_TRUE(full.is_ok());
  ASSERT_EQ(full->len(), 1514u);
  EXPECT_EQ(full->data()[0], 12);
  EXPECT_EQ(full->data()[1513], uint8_t(1525));
  ASSERT_TRUE(dev.recycle_rx(*full).is_ok());
  EXPECT_EQ(dev.posted_rx(), 64u);
  // The re-posted buffers went out to the device again.
  EXPECT_EQ(dev.inner().transport().take_chains(0).size(), 3u);
}

TEST_F(NetTest, BadTokensAreRefused) {
  auto dev = make();
  // A token past the table, then one naming a transmit slot that holds nothing.
  dev.inner().transport().push_used(0, 64, 60);
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::BadState);
  EXPECT_EQ(dev.posted_rx(), 64u);
  dev.inner().transport().push_used(1, 3, 0);
  EXPECT_EQ(dev.recycle_tx().unwrap_err(), DriverError::BadState);
  EXPECT_EQ(dev.held_tx(), 64u);
}

TEST_F(NetTest, TransmitCycleAndExhaustion) {
  auto dev = make();
  std::vector<net::NetBufHandle> bufs;
  for (int i = 0; i < 64; ++i) bufs.push_back(*dev.alloc_tx_buf(60));
  EXPECT_EQ(dev.alloc_tx_buf(60).unwrap_err(), DriverError::NoMemory);
  for (auto& h : bufs) {
    std::memset(h.data_ptr, 0xAB, h.len());
    ASSERT_TRUE(dev.send(h).is_ok());
  }
  auto sent = dev.inner().transport().take_chains(1);
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(sent[0].bufs[0].len, 72u);
  EXPECT_EQ(sent[0].bufs[0].p[11], 0);
  EXPECT_EQ(sent[0].bufs[0].p[12], 0xAB);
  // Nothing completed yet; then everything.
  ASSERT_TRUE(dev.recycle_tx().is_ok());
  EXPECT_EQ(dev.free_tx(), 0u);
  for (auto& c : sent) dev.inner().transport().push_used(1, c.head, 0);
  ASSERT_TRUE(dev.recycle_tx().is_ok());
  EXPECT_EQ(dev.free_tx(), 64u);
}

TEST_F(NetTest, FailedPostsKeepTheBuffers) {
  auto dev = make();
  // No shared memory: send and re-post fail, yet no buffer is lost.
  auto h = *dev.alloc_tx_buf(60);
  hal_state().share_fail_after = 0;
  EXPECT_EQ(dev.send(h).unwrap_err(), DriverError::NoMemory);
  EXPECT_EQ(dev.free_tx(), 64u);
  complete_rx(dev, 0, 60, 60);
  auto r = dev.recv();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(dev.recycle_rx(*r).unwrap_err(), DriverError::NoMemory);
  EXPECT_EQ(dev.posted_rx(), 64u);
  complete_rx(dev, 1, 5, 5);
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::Io);
  EXPECT_EQ(dev.posted_rx(), 64u);
  // Shared memory back: the next recv posts the waiting buffers.
  hal_state().share_fail_after = -1;
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::WouldBlock);
  EXPECT_EQ(dev.inner().transport().take_chains(0).size(), 2u);
  EXPECT_EQ(dev.posted_rx(), 64u);
  EXPECT_EQ(dev.held_tx(), 64u);
}

TEST_F(NetTest, ShortReceiveBufferIsRefusedAndLogged) {
  auto dev = make();
  take_log();
  std::vector<uint8_t> small(1525);
  EXPECT_EQ(dev.inner().receive_begin({small.data(), small.size()}).unwrap_err(),
            Error::InvalidParam);
  EXPECT_NE(take_log().find("Receive buffer len 1525 is too small"), std::string::npos);
}
