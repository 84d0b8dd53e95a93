#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

using namespace vtest;
using Blk = VirtIOBlk<FakeHal, FakeTransport>;

namespace {

class BlkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hal();
    disk.data.resize(4 << 20);
    for (size_t i = 0; i < disk.data.size(); ++i) disk.data[i] = uint8_t(i / 512 + i);
  }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
  Blk make(uint64_t capacity = 8192, uint64_t features = BlkFeature::SUPPORTED,
           lib::Option<size_t> irq = lib::None) {
    FakeTransport t;
    t.device_features = features;
    std::memcpy(t.config.data(), &capacity, 8);
    disk.attach(t);
    auto b = Blk::create(std::move(t), irq);
    EXPECT_TRUE(b.is_ok());
    return std::move(*b);
  }
  FakeDisk disk;
};

}  // namespace

TEST_F(BlkTest, ConstructionLogsCapacityAndNegotiates) {
  take_log();
  klogger::MAX_LEVEL = uint8_t(klogger::Level::Info);
  auto b = make(0x1'0000'0000ull, ~0ull);
  klogger::MAX_LEVEL = uint8_t(klogger::Level::Warn);
  EXPECT_EQ(b.capacity(), 0x1'0000'0000ull);
  EXPECT_NE(take_log().find("found a block device of size 2147483648KB"), std::string::npos);
  EXPECT_EQ(b.negotiated_features().bits(), BlkFeature::SUPPORTED);
  EXPECT_EQ(b.transport().status_writes, (std::vector<uint32_t>{0, 3, 11, 15}));
  EXPECT_EQ(S(lib::format("{:?}",
                          BlkFeature::from_bits_truncate(BlkFeature::FLUSH | feature::VERSION_1))),
            "BlkFeature(FLUSH | VERSION_1)");
}

TEST_F(BlkTest, ConstructionFailuresResetTheDevice) {
  FakeTransport t;
  t.has_config = false;
  auto b = Blk::create(std::move(t));
  EXPECT_EQ(b.unwrap_err(), Error::ConfigSpaceMissing);
  FakeTransport small;
  small.config.resize(4);
  EXPECT_EQ(Blk::create(std::move(small)).unwrap_err(), Error::ConfigSpaceTooSmall);
}

TEST_F(BlkTest, ReadWriteAndSplitIntoRequestsOf64K) {
  auto b = make();
  std::vector<uint8_t> buf(4096);
  ASSERT_TRUE(b.read_blocks(8, {buf.data(), buf.size()}).is_ok());
  EXPECT_EQ(0, std::memcmp(buf.data(), disk.data.data() + 8 * 512, 4096));
  EXPECT_EQ(disk.requests.back(), (std::pair<uint32_t, uint64_t>{0, 8}));
  EXPECT_EQ(disk.data_lens.back(), 4096u);

  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  disk.requests.clear();
  disk.data_lens.clear();
  ASSERT_TRUE(b.write_blocks(100, {big.data(), big.size()}).is_ok());
  ASSERT_EQ(disk.requests.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(disk.requests[i], (std::pair<uint32_t, uint64_t>{1, 100 + 128 * i}));
    EXPECT_EQ(disk.data_lens[i], 65536u);
  }
  EXPECT_EQ(0, std::memcmp(big.data(), disk.data.data() + 100 * 512, big.size()));
  std::vector<uint8_t> back(big.size());
  ASSERT_TRUE(b.read_blocks(100, {back.data(), back.size()}).is_ok());
  EXPECT_EQ(back, big);
  EXPECT_DEATH((void)b.read_blocks(0, {buf.data(), 100}), "SECTOR_SIZE");
}

TEST_F(BlkTest, StatusBytesAndDeviceFaults) {
  auto b = make();
  std::vector<uint8_t> buf(512);
  const std::pair<int, lib::Option<Error>> cases[] = {{0, lib::None},
                                                      {1, Error::IoError},
                                                      {2, Error::Unsupported},
                                                      {3, Error::NotReady},
                                                      {5, Error::IoError}};
  for (auto& [status, want] : cases) {
    disk.force_status = status;
    auto r = b.read_blocks(0, {buf.data(), buf.size()});
    if (want.is_none())
      EXPECT_TRUE(r.is_ok()) << status;
    else
      EXPECT_EQ(r.unwrap_err(), *want) << status;
  }
  disk.force_status = -1;
  disk.extra_len = 1 << 20;
  EXPECT_TRUE(b.read_blocks(0, {buf.data(), buf.size()}).is_ok());
  disk.extra_len = 0;
  // A used entry naming another descriptor: IoError; the request stays in flight and is
  // freed with the queue.
  disk.bad_id = true;
  EXPECT_EQ(b.read_blocks(0, {buf.data(), buf.size()}).unwrap_err(), Error::IoError);
}

TEST_F(BlkTest, FlushOnlyWhenNegotiated) {
  {
    auto b = make();
    ASSERT_TRUE(b.flush().is_ok());
    EXPECT_EQ(disk.requests.back(), (std::pair<uint32_t, uint64_t>{4, 0}));
  }
  disk.requests.clear();
  auto b = make(8192, BlkFeature::SUPPORTED & ~BlkFeature::FLUSH);
  ASSERT_TRUE(b.flush().is_ok());
  EXPECT_TRUE(disk.requests.empty());
}

// Several requests in flight, which the device completes in its own order: with indirect
// descriptors a whole 512 KiB transfer is in flight at once; without them the queue's 16
// descriptors hold five requests, and the rest follow as those complete. The driver halts
// for the interrupt meanwhile, and every call has finished all its requests on return (so
// a flush comes after every write).
TEST_F(BlkTest, RequestsInFlightCompleteInAnyOrder) {
  for (uint64_t features :
       {BlkFeature::SUPPORTED, BlkFeature::SUPPORTED & ~feature::RING_INDIRECT_DESC}) {
    const bool indirect = features & feature::RING_INDIRECT_DESC;
    auto b = make(8192, features, size_t(11));
    disk.defer = true;
    disk.most_pending = 0;
    hal_state().halts = 0;
    auto& t = b.transport();
    // Last sent first; every other halt serves the first pending instead.
    size_t round = 0;
    hal_state().on_halt = [&] {
      while (!disk.pending.empty()) disk.serve(t, ++round % 2 ? disk.pending.size() - 1 : 0);
    };
    std::vector<uint8_t> big(512 << 10);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + 5);
    ASSERT_TRUE(b.write_blocks(64, {big.data(), big.size()}).is_ok());
    EXPECT_TRUE(disk.pending.empty());
    EXPECT_EQ(disk.most_pending, indirect ? 8u : 5u);
    EXPECT_EQ(0, std::memcmp(big.data(), disk.data.data() + 64 * 512, big.size()));
    disk.requests.clear();
    ASSERT_TRUE(b.flush().is_ok());
    EXPECT_EQ(disk.requests, (std::vector<std::pair<uint32_t, uint64_t>>{{4, 0}}));

    std::vector<uint8_t> back(big.size() + 4096);
    ASSERT_TRUE(b.read_blocks(56, {back.data(), back.size()}).is_ok());
    EXPECT_EQ(0, std::memcmp(back.data(), disk.data.data() + 56 * 512, back.size()));
    EXPECT_EQ(0, std::memcmp(back.data() + 4096, big.data(), big.size()));
    EXPECT_GT(hal_state().halts, 0u);
    EXPECT_EQ(b.queue().num_used(), 0);
    hal_state().on_halt = nullptr;
  }
}

// A request that fails among several in flight fails the whole transfer, whatever order
// the device completes them in; the others still complete before the call returns, and the
// queue goes on working. Running out of shared memory part-way is an error too, once the
// requests already sent are done.
TEST_F(BlkTest, AnErrorInOneOfSeveralRequestsReachesTheCaller) {
  auto b = make(8192, BlkFeature::SUPPORTED, size_t(11));
  disk.defer = true;
  auto& t = b.transport();
  std::vector<uint8_t> buf(512 << 10);
  struct Case {
    bool read;
    uint64_t failing;  // the third request's sector, or 0 for none
    bool first_served_first;
  };
  const Case cases[] = {{true, 100 + 2 * 128, true},
                        {true, 100 + 2 * 128, false},
                        {false, 100 + 2 * 128, true},
                        {false, 100 + 7 * 128, false},
                        {true, 0, true}};
  for (const auto& c : cases) {
    disk.failing_sectors = {c.failing};
    hal_state().on_halt = [&] {
      while (!disk.pending.empty())
        disk.serve(t, c.first_served_first ? 0 : disk.pending.size() - 1);
    };
    auto r = c.read ? b.read_blocks(100, {buf.data(), buf.size()})
                    : b.write_blocks(100, {buf.data(), buf.size()});
    if (c.failing == 0)
      EXPECT_TRUE(r.is_ok());
    else
      EXPECT_EQ(r.unwrap_err(), Error::IoError) << c.read << " " << c.failing;
    EXPECT_TRUE(disk.pending.empty());
    EXPECT_EQ(b.queue().num_used(), 0);
  }
  disk.failing_sectors.clear();
  // Shared memory for one request and a half (four shares each: header, data, status, list).
  hal_state().share_fail_after = 6;
  EXPECT_EQ(b.read_blocks(0, {buf.data(), buf.size()}).unwrap_err(), Error::DmaError);
  EXPECT_TRUE(disk.pending.empty());
  hal_state().share_fail_after = -1;
  EXPECT_TRUE(b.read_blocks(0, {buf.data(), buf.size()}).is_ok());
  hal_state().on_halt = nullptr;
}

// A batch handed to the device without waiting (the ordered flush's write or cache flush)
// completes beside synchronous transfers: whichever call takes its completion off the ring
// records it, poll_batch reports it once, and a failed request of it fails the batch alone.
// Only one batch is outstanding at a time, and one the queue cannot take leaves nothing
// outstanding.
TEST_F(BlkTest, BatchCompletesBesideSynchronousTransfers) {
  auto b = make(8192, BlkFeature::SUPPORTED, size_t(11));
  auto& t = b.transport();
  disk.defer = true;
  // Each halt of a synchronous transfer serves the request sent last only.
  hal_state().on_halt = [&] {
    if (!disk.pending.empty()) disk.serve(t, disk.pending.size() - 1);
  };
  std::vector<uint8_t> big(128 << 10), small(4096, 0x5a), back(4096);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 1);
  struct Case {
    uint64_t failing;     // the first sector of a request of the batch that fails, or 0
    bool served_by_sync;  // the batch completes while a synchronous read waits
  };
  for (const Case c : {Case{0, true}, Case{0, false}, Case{328, true}, Case{200, false}}) {
    disk.failing_sectors = {c.failing};
    ASSERT_TRUE(b.start_batch(200, {big.data(), big.size()}).is_ok());
    EXPECT_EQ(b.start_batch(0, {}).unwrap_err(), Error::AlreadyUsed);
    EXPECT_EQ(disk.pending.size(), 2u);  // two requests of 64 KiB
    EXPECT_TRUE(b.poll_batch().is_none());
    EXPECT_TRUE(b.arm_batch_wait());  // nothing on the ring yet: sleep
    if (c.served_by_sync) {
      // A synchronous write completes first; the batch's requests then wait on the ring
      // and a synchronous read takes them off.
      ASSERT_TRUE(b.write_blocks(8, {small.data(), small.size()}).is_ok());
      disk.serve(t, 0);
      disk.serve(t, 0);
      EXPECT_FALSE(b.arm_batch_wait());  // completions wait on the ring
      ASSERT_TRUE(b.read_blocks(8, {back.data(), back.size()}).is_ok());
      EXPECT_EQ(back, small);
    } else {
      disk.serve(t, 1);
      EXPECT_TRUE(b.poll_batch().is_none());
      disk.serve(t, 0);
    }
    auto r = b.poll_batch();
    ASSERT_TRUE(r.is_some());
    if (c.failing)
      EXPECT_EQ(r->unwrap_err(), Error::IoError);
    else
      EXPECT_TRUE(r->is_ok());
    EXPECT_TRUE(b.poll_batch().is_none());  // reported once
    if (!c.failing) EXPECT_EQ(0, std::memcmp(big.data(), disk.data.data() + 200 * 512, big.size()));
    EXPECT_EQ(b.queue().num_used(), 0);
  }
  disk.failing_sectors.clear();
  // A cache flush as a batch.
  disk.requests.clear();
  ASSERT_TRUE(b.start_batch(0, {}).is_ok());
  disk.serve(t, 0);
  ASSERT_TRUE(b.poll_batch().is_some());
  EXPECT_EQ(disk.requests, (std::vector<std::pair<uint32_t, uint64_t>>{{4, 0}}));
  // No shared memory for the second request: nothing stays outstanding, the first is done.
  hal_state().share_fail_after = 5;
  hal_state().on_halt = [&] {
    while (!disk.pending.empty()) disk.serve(t, 0);
  };
  EXPECT_EQ(b.start_batch(200, {big.data(), big.size()}).unwrap_err(), Error::DmaError);
  EXPECT_TRUE(disk.pending.empty());
  EXPECT_TRUE(b.poll_batch().is_none());
  hal_state().share_fail_after = -1;
  ASSERT_TRUE(b.start_batch(200, {big.data(), big.size()}).is_ok());
  hal_state().on_halt = nullptr;
  while (!disk.pending.empty()) disk.serve(t, 0);
  EXPECT_TRUE(b.poll_batch()->is_ok());
}
