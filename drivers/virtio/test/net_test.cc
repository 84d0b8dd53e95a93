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

constexpr uint64_t OFFLOADS = NetFeature::CSUM | NetFeature::GUEST_CSUM | NetFeature::HOST_TSO4 |
                              NetFeature::GUEST_TSO4 | NetFeature::MRG_RXBUF;
// A device without the offloads: one Ethernet frame per buffer each way.
constexpr uint64_t PLAIN = NetFeature::SUPPORTED & ~OFFLOADS;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_hal(); }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
  static FakeTransport device(uint64_t features = PLAIN) {
    FakeTransport t(DeviceType::Network);
    t.device_features = features;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::memcpy(t.config.data(), mac, 6);
    t.config[6] = 1;  // link up
    return t;
  }
  NetDev make(uint64_t features = PLAIN) {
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
  for (uint64_t features : {PLAIN, PLAIN & ~feature::VERSION_1}) {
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

TEST_F(NetTest, OffloadsNegotiatedOnlyWithTheirPrerequisites) {
  struct Case {
    uint64_t offered;
    uint64_t taken;  // of the offloads
    size_t rx_len;
  };
  using F = NetFeature;
  const Case cases[] = {
      {NetFeature::SUPPORTED, OFFLOADS, 4096},
      {PLAIN, 0, 1526},
      {NetFeature::SUPPORTED & ~F::CSUM, OFFLOADS & ~(F::CSUM | F::HOST_TSO4), 4096},
      {NetFeature::SUPPORTED & ~F::GUEST_CSUM, OFFLOADS & ~(F::GUEST_CSUM | F::GUEST_TSO4), 1526},
      {NetFeature::SUPPORTED & ~F::MRG_RXBUF, OFFLOADS & ~(F::MRG_RXBUF | F::GUEST_TSO4), 1526},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto dev = make(c.offered);
    EXPECT_EQ(dev.inner().transport().driver_features & OFFLOADS, c.taken);
    EXPECT_EQ(rx_chains[0].bufs[0].len, c.rx_len);
    EXPECT_EQ(dev.tso_max(), c.taken & F::HOST_TSO4 ? 65535u - 12 : 0u);
    // Frames above 1514 bytes only with segmentation offload.
    auto big = dev.alloc_tx_buf(1515);
    EXPECT_EQ(big.is_ok(), (c.taken & F::HOST_TSO4) != 0);
    if (big.is_ok()) (void)net::from_handle(*big);
  }
}

TEST_F(NetTest, SegmentationOffloadFramesCarryTheirHeader) {
  auto dev = make(NetFeature::SUPPORTED);
  auto& t = dev.inner().transport();
  // Eight large buffers; a frame past 64 KiB less the header fits none.
  EXPECT_EQ(dev.alloc_tx_buf(65535 - 12 + 1).unwrap_err(), DriverError::InvalidInput);
  std::vector<net::NetBufHandle> bufs;
  for (int i = 0; i < 8; ++i) bufs.push_back(*dev.alloc_tx_buf(30000));
  EXPECT_EQ(dev.alloc_tx_buf(30000).unwrap_err(), DriverError::NoMemory);
  EXPECT_EQ(dev.free_tx(), 64u);
  for (auto& h : bufs) ASSERT_TRUE(dev.send_tso(h, net::TsoFrame{34, 16, 54, 1460}).is_ok());
  // The eight large frames take eight of the queue's 64 entries: 56 small frames fit now,
  // not the 64 small buffers free (the 57th would find the queue full).
  EXPECT_EQ(dev.tx_frames_now(), 56u);
  EXPECT_EQ(dev.tso_frames_now(), 0u);
  auto sent = t.take_chains(1);
  ASSERT_EQ(sent.size(), 8u);
  const uint8_t* hdr = sent[0].bufs[0].p;
  EXPECT_EQ(sent[0].bufs[0].len, 30012u);
  EXPECT_EQ(hdr[0], 1);  // NEEDS_CSUM
  EXPECT_EQ(hdr[1], 1);  // TCPV4
  EXPECT_EQ(le16(hdr + 2), 54);
  EXPECT_EQ(le16(hdr + 4), 1460);
  EXPECT_EQ(le16(hdr + 6), 34);
  EXPECT_EQ(le16(hdr + 8), 16);
  for (auto& c : sent) t.push_used(1, c.head, 0);
  ASSERT_TRUE(dev.recycle_tx().is_ok());
  EXPECT_EQ(dev.free_big_tx(), 8u);
  EXPECT_EQ(dev.held_tx(), 72u);
  EXPECT_EQ(dev.tx_frames_now(), 64u);
  EXPECT_EQ(dev.tso_frames_now(), 8u);
  // A large buffer sent plainly afterwards goes with a zero header.
  auto again = *dev.alloc_tx_buf(2000);
  ASSERT_TRUE(dev.send(again).is_ok());
  auto plain = t.take_chains(1);
  ASSERT_EQ(plain.size(), 1u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(plain[0].bufs[0].p[i], 0) << i;
  t.push_used(1, plain[0].head, 0);
  ASSERT_TRUE(dev.recycle_tx().is_ok());
}

// A large frame is built in a run of shared memory the Hal lends: the device reads it
// there (no bounce, no copy at sending), the run goes back when the device is done or the
// buffer is dropped unsent; without a run the buffer is bounced as before.
TEST_F(NetTest, LargeFramesAreBuiltWhereTheDeviceReadsThem) {
  auto dev = make(NetFeature::SUPPORTED);
  auto& t = dev.inner().transport();
  const size_t base = hal_state().live_bounces;
  auto fill = [](net::NetBufHandle h) {
    for (size_t i = 0; i < h.len(); ++i) h.data_mut()[i] = uint8_t(i * 7);
  };
  auto h = *dev.alloc_tx_buf(30000);
  EXPECT_EQ(hal_state().live_bounces, base + 1);
  const uint8_t* run = h.data().data() - 12;
  ASSERT_EQ(hal_state().bounce_len.count(reinterpret_cast<uint64_t>(run)), 1u);
  fill(h);
  const size_t shares = hal_state().shares;
  ASSERT_TRUE(dev.send_tso(h, net::TsoFrame{34, 16, 54, 1460}).is_ok());
  EXPECT_EQ(hal_state().shares, shares);
  auto sent = t.take_chains(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bufs[0].p, run);
  EXPECT_EQ(sent[0].bufs[0].len, 30012u);
  EXPECT_EQ(sent[0].bufs[0].p[0], 1);  // NEEDS_CSUM, written in the run
  for (size_t i = 0; i < 30000; ++i) ASSERT_EQ(sent[0].bufs[0].p[12 + i], uint8_t(i * 7)) << i;
  t.push_used(1, sent[0].head, 0);
  ASSERT_TRUE(dev.recycle_tx().is_ok());
  EXPECT_EQ(hal_state().live_bounces, base);
  EXPECT_EQ(dev.free_big_tx(), 8u);
  // Dropped unsent: the run goes back too.
  dev.drop_tx_buf(*dev.alloc_tx_buf(20000));
  EXPECT_EQ(hal_state().live_bounces, base);
  EXPECT_EQ(dev.free_big_tx(), 8u);
  // No run to lend: the frame is bounced at sending, whole.
  hal_state().lend_fail = true;
  auto b = *dev.alloc_tx_buf(5000);
  EXPECT_EQ(hal_state().live_bounces, base);
  fill(b);
  ASSERT_TRUE(dev.send_tso(b, net::TsoFrame{34, 16, 54, 1460}).is_ok());
  auto bounced = t.take_chains(1);
  ASSERT_EQ(bounced.size(), 1u);
  EXPECT_NE(bounced[0].bufs[0].p, b.data().data() - 12);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(bounced[0].bufs[0].p[12 + i], uint8_t(i * 7)) << i;
  t.push_used(1, bounced[0].head, 0);
  ASSERT_TRUE(dev.recycle_tx().is_ok());
  hal_state().lend_fail = false;
  // A run still in flight when the device goes is given back (the teardown counts).
  auto last = *dev.alloc_tx_buf(3000);
  ASSERT_TRUE(dev.send_tso(last, net::TsoFrame{34, 16, 54, 1460}).is_ok());
}

TEST_F(NetTest, MergedFramesAreGatheredWithTheirChecksumVouchedFor) {
  auto dev = make(NetFeature::SUPPORTED);
  auto& t = dev.inner().transport();
  // One frame of 4084 + 4096 + 100 bytes over three buffers; its checksum starts at 34,
  // the field at 34 + 16 holds a partial sum, left as it is: the handle vouches for it.
  const size_t sizes[] = {4084, 4096, 100};
  std::vector<uint8_t> frame;
  for (size_t i = 0; i < 4084 + 4096 + 100; ++i) frame.push_back(uint8_t(i * 7 + 3));
  frame[50] = 0x12;
  frame[51] = 0x34;
  uint8_t* first = rx_chains[0].bufs[0].p;
  std::memset(first, 0, 12);
  first[0] = 1;  // NEEDS_CSUM
  first[1] = 1;
  put_le16(first + 6, 34);
  put_le16(first + 8, 16);
  put_le16(first + 10, 3);
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    uint8_t* p = rx_chains[i].bufs[0].p + (i == 0 ? 12 : 0);
    std::memcpy(p, frame.data() + at, sizes[i]);
    at += sizes[i];
    t.push_used(0, rx_chains[i].head, uint32_t(sizes[i] + (i == 0 ? 12 : 0)));
  }
  auto got = dev.recv();
  ASSERT_TRUE(got.is_ok());
  ASSERT_EQ(got->len(), frame.size());
  EXPECT_EQ(0, std::memcmp(got->data().data(), frame.data(), frame.size()));
  EXPECT_TRUE(got->csum_valid);
  EXPECT_EQ(dev.free_big_rx(), 1u);
  ASSERT_TRUE(dev.recycle_rx(*got).is_ok());
  EXPECT_EQ(dev.free_big_rx(), 2u);
  EXPECT_EQ(dev.posted_rx(), 64u);
  EXPECT_EQ(t.take_chains(0).size(), 3u);

  // A frame whose last buffer the device never completed, and a checksum field past the
  // frame's end: both dropped, every buffer posted again.
  put_le16(rx_chains[3].bufs[0].p + 10, 2);
  rx_chains[3].bufs[0].p[0] = 0;
  t.push_used(0, rx_chains[3].head, 1000);
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::Io);
  uint8_t* h = rx_chains[4].bufs[0].p;
  std::memset(h, 0, 12);
  h[0] = 1;
  put_le16(h + 6, 90);
  put_le16(h + 8, 16);
  put_le16(h + 10, 1);
  t.push_used(0, rx_chains[4].head, 12 + 100);
  EXPECT_EQ(dev.recv().unwrap_err(), DriverError::Io);
  EXPECT_EQ(dev.posted_rx(), 64u);
  EXPECT_EQ(dev.free_big_rx(), 2u);

  // Frames of one buffer land in a large buffer too while one is free; with both held
  // (two frames not recycled yet) the next arrives in its own receive buffer.
  std::vector<net::NetBufHandle> held;
  for (size_t i = 5; i < 8; ++i) {
    uint8_t* b = rx_chains[i].bufs[0].p;
    std::memset(b, 0, 12);
    put_le16(b + 10, 1);
    b[12] = uint8_t(i);
    t.push_used(0, rx_chains[i].head, 12 + 60);
    auto one = dev.recv();
    ASSERT_TRUE(one.is_ok()) << i;
    ASSERT_EQ(one->len(), 60u);
    EXPECT_EQ(one->data()[0], uint8_t(i));
    EXPECT_EQ(dev.free_big_rx(), i < 7 ? 6 - i : 0u);
    held.push_back(*one);
  }
  EXPECT_EQ(dev.posted_rx(), 63u);
  for (auto& one : held) ASSERT_TRUE(dev.recycle_rx(one).is_ok());
  EXPECT_EQ(dev.posted_rx(), 64u);
  EXPECT_EQ(dev.free_big_rx(), 2u);
}

TEST_F(NetTest, OnlyTheBytesTheDeviceWroteAreCopiedBack) {
  auto dev = make(NetFeature::SUPPORTED);
  auto& c = rx_chains[0];
  std::memset(c.bufs[0].p, 0, 12);
  put_le16(c.bufs[0].p + 10, 1);
  for (size_t k = 12; k < 4096; ++k) c.bufs[0].p[k] = 0xD7;
  dev.inner().transport().push_used(0, c.head, 12 + 60);
  auto got = dev.recv();
  ASSERT_TRUE(got.is_ok());
  ASSERT_EQ(got->len(), 60u);
  EXPECT_EQ(got->data()[59], 0xD7);
  // Past the reported length the buffer keeps its own bytes (the pool's zeroes).
  for (size_t k = 60; k < 4096 - 12; ++k) ASSERT_NE(got->data_ptr[k], 0xD7) << k;
  // No flag in the header: the checksum is for the stack to check.
  EXPECT_FALSE(got->csum_valid);
  ASSERT_TRUE(dev.recycle_rx(*got).is_ok());
  // A frame the device checked (DATA_VALID) is vouched for.
  auto& d = rx_chains[1];
  std::memset(d.bufs[0].p, 0, 12);
  d.bufs[0].p[0] = 2;
  put_le16(d.bufs[0].p + 10, 1);
  dev.inner().transport().push_used(0, d.head, 12 + 60);
  got = dev.recv();
  ASSERT_TRUE(got.is_ok());
  EXPECT_TRUE(got->csum_valid);
  ASSERT_TRUE(dev.recycle_rx(*got).is_ok());
}
