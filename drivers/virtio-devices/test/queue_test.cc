#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

using namespace vtest;

namespace {

template <uint16_t N>
using Q = VirtQueue<FakeHal, N>;

template <uint16_t N>
Q<N> make(FakeTransport& t, bool indirect = false, bool event_idx = false) {
  auto q = Q<N>::create(t, 0, indirect, event_idx);
  EXPECT_TRUE(q.is_ok());
  return std::move(*q);
}

Descriptor desc_at(const uint8_t* ring, size_t i) {
  Descriptor d;
  std::memcpy(&d, ring + 16 * i, 16);
  return d;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_hal(); }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
};

}  // namespace

TEST_F(QueueTest, PartSizesAndFreshFreeList) {
  EXPECT_EQ(queue_part_sizes(16).desc, 256u);
  EXPECT_EQ(queue_part_sizes(16).avail, 38u);
  EXPECT_EQ(queue_part_sizes(16).used, 134u);
  EXPECT_DEATH(queue_part_sizes(12), "queue size should be a power of 2");
  FakeTransport t;
  auto q = make<8>(t);
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(desc_at(q.desc_ring(), i).next, i == 7 ? 0 : i + 1);
  EXPECT_EQ(t.queues[0].size, 8u);
  EXPECT_EQ(t.queues[0].driver, t.queues[0].desc + 128);
}

TEST_F(QueueTest, CreationErrors) {
  FakeTransport t;
  t.max_queue = 4;
  EXPECT_EQ((Q<8>::create(t, 0, false, false).unwrap_err()), Error::InvalidParam);
  t.max_queue = 8;
  t.queues[0].enabled = true;
  EXPECT_EQ((Q<8>::create(t, 0, false, false).unwrap_err()), Error::AlreadyUsed);
  hal_state().dma_fail_after = 1;
  EXPECT_EQ((Q<8>::create(t, 1, false, false).unwrap_err()), Error::DmaError);
}

TEST_F(QueueTest, DirectChainLayoutAndPop) {
  FakeTransport t;
  auto q = make<8>(t, false, true);
  uint8_t in_buf[100];
  std::memset(in_buf, 0x11, sizeof in_buf);
  uint8_t out_buf[1] = {0x77};
  const lib::Slice<const uint8_t> in[] = {{in_buf, 100}};
  const lib::Slice<uint8_t> out[] = {{out_buf, 1}};
  auto token = q.add(in, out);
  ASSERT_TRUE(token.is_ok());
  EXPECT_EQ(*token, 0);
  const Descriptor d0 = desc_at(q.desc_ring(), 0), d1 = desc_at(q.desc_ring(), 1);
  EXPECT_EQ(d0.len, 100u);
  EXPECT_EQ(d0.flags, DESC_F_NEXT);
  EXPECT_EQ(d0.next, 1);
  EXPECT_EQ(d1.len, 1u);
  EXPECT_EQ(d1.flags, DESC_F_WRITE);
  EXPECT_EQ(d1.next, 2);
  EXPECT_EQ(q.free_head(), 2);
  EXPECT_EQ(q.num_used(), 2);
  // Every bounce buffer holds the caller's bytes, the device-writable one too.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(d0.addr), in_buf, 100));
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(d1.addr), 0x77);
  EXPECT_EQ(q.pop_used(0, in, out).unwrap_err(), Error::NotReady);

  auto chains = t.take_chains(0);
  ASSERT_EQ(chains.size(), 1u);
  *chains[0].bufs[1].p = 0x42;
  t.push_used(0, 0, 1);
  EXPECT_EQ(q.pop_used(1, in, out).unwrap_err(), Error::WrongToken);
  EXPECT_EQ(q.last_used_idx(), 0);
  auto len = q.pop_used(0, in, out);
  ASSERT_TRUE(len.is_ok());
  EXPECT_EQ(*len, 1u);
  EXPECT_EQ(out_buf[0], 0x42);
  EXPECT_EQ(q.free_head(), 0);
  EXPECT_EQ(q.shadow(0).next, 1);
  EXPECT_EQ(q.shadow(1).next, 2);
  uint16_t used_event;
  std::memcpy(&used_event, q.avail_ring() + 4 + 2 * 8, 2);
  EXPECT_EQ(used_event, 1);
}

// A buffer already in shared memory goes to the device at its own address: nothing is
// bounced at adding, copied or freed at popping, and its descriptor goes back to the free
// list like any other; a full queue refuses it; a queue dropped with one in flight leaves
// it to its owner.
TEST_F(QueueTest, PreSharedBuffersAreNeitherBouncedNorFreed) {
  FakeTransport t;
  auto q = make<4>(t, true, true);
  const DmaPages run = FakeHal::lend_shared(1);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(run.vaddr);
  std::memset(bytes, 0x5A, 300);
  EXPECT_EQ(q.add_shared(run.paddr, 0).unwrap_err(), Error::InvalidParam);
  uint8_t plain[10] = {};
  const lib::Slice<const uint8_t> in[] = {{plain, 10}};
  ASSERT_EQ(*q.add(in, {}), 0);
  const size_t shares = hal_state().shares, live = hal_state().live_bounces;
  auto token = q.add_shared(run.paddr, 300);
  ASSERT_TRUE(token.is_ok());
  EXPECT_EQ(hal_state().shares, shares);
  const Descriptor d = desc_at(q.desc_ring(), *token);
  EXPECT_EQ(d.addr, run.paddr);
  EXPECT_EQ(d.len, 300u);
  EXPECT_EQ(d.flags, 0);
  auto chains = t.take_chains(0);
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[1].bufs[0].p, bytes);
  t.push_used(0, chains[1].head, 0);
  t.push_used(0, chains[0].head, 0);
  ASSERT_EQ(*q.pop_used(*token, {}, {}), 0u);
  EXPECT_EQ(hal_state().live_bounces, live);
  EXPECT_EQ(bytes[299], 0x5A);
  ASSERT_TRUE(q.pop_used(0, in, {}).is_ok());
  EXPECT_EQ(q.num_used(), 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.add_shared(run.paddr, 300).is_ok());
  EXPECT_EQ(q.add_shared(run.paddr, 300).unwrap_err(), Error::QueueFull);
  { auto moved = std::move(q); }  // four in flight: the run is still the caller's
  EXPECT_EQ(hal_state().live_bounces, 1u);
  FakeHal::return_shared(run, 1);
}

TEST_F(QueueTest, AddErrorsLeaveTheQueueUnchanged) {
  FakeTransport t;
  auto q = make<8>(t);
  uint8_t b[8] = {};
  EXPECT_EQ(q.add({}, {}).unwrap_err(), Error::InvalidParam);
  std::vector<lib::Slice<const uint8_t>> nine(9, lib::Slice<const uint8_t>(b, 8));
  EXPECT_EQ(q.add({nine.data(), 9}, {}).unwrap_err(), Error::QueueFull);
  const lib::Slice<const uint8_t> two[] = {{b, 8}, {b, 8}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.add(two, {}).is_ok());
  const lib::Slice<const uint8_t> three[] = {{b, 8}, {b, 8}, {b, 8}};
  EXPECT_EQ(q.add(three, {}).unwrap_err(), Error::QueueFull);
  // A refused bounce buffer part-way: DmaError, every bounce taken so far is back.
  const size_t live = hal_state().live_bounces;
  hal_state().share_fail_after = 1;
  EXPECT_EQ(q.add(two, {}).unwrap_err(), Error::DmaError);
  EXPECT_EQ(hal_state().live_bounces, live);
  EXPECT_EQ(q.num_used(), 6);
  EXPECT_EQ(q.avail_idx(), 3);
  hal_state().share_fail_after = -1;
  // Dropping the queue frees the bounce buffers of the three requests still in flight.
}

TEST_F(QueueTest, IndirectRequestsTakeOneDescriptor) {
  FakeTransport t;
  auto q = make<8>(t, true);
  hal_state().share_fail_after = 2;  // both buffers bounce, the list itself does not
  uint8_t a[4] = {1, 2, 3, 4}, b[600];
  std::memset(b, 0x5A, sizeof b);
  const lib::Slice<const uint8_t> in[] = {{a, 4}};
  const lib::Slice<uint8_t> out[] = {{b, 600}};
  EXPECT_EQ(q.add(in, out).unwrap_err(), Error::DmaError);
  EXPECT_EQ(hal_state().live_bounces, 0u);
  hal_state().share_fail_after = -1;

  const lib::Slice<const uint8_t> one[] = {{a, 4}};
  auto single = q.add(one, {});
  EXPECT_EQ(desc_at(q.desc_ring(), *single).flags, 0);
  auto token = q.add(in, out);
  ASSERT_TRUE(token.is_ok());
  const Descriptor d = desc_at(q.desc_ring(), *token);
  EXPECT_EQ(d.flags, DESC_F_INDIRECT);
  EXPECT_EQ(d.len, 32u);
  EXPECT_EQ(q.num_used(), 2);

  auto chains = t.take_chains(0);
  ASSERT_EQ(chains.size(), 2u);
  ASSERT_EQ(chains[1].indirect_len, 32u);
  ASSERT_EQ(chains[1].bufs.size(), 2u);
  std::memset(chains[1].bufs[1].p, 0x99, 10);
  t.push_used(0, *single, 0);
  t.push_used(0, *token, 10);
  EXPECT_TRUE(q.pop_used(*single, one, {}).is_ok());
  EXPECT_EQ(*q.pop_used(*token, in, out), 10u);
  // All 600 bytes come back: the 10 the device wrote, then the caller's own bytes.
  EXPECT_EQ(b[9], 0x99);
  EXPECT_EQ(b[10], 0x5A);
  EXPECT_EQ(b[599], 0x5A);
}

TEST_F(QueueTest, UntrustedUsedEntries) {
  FakeTransport t;
  auto q = make<8>(t);
  uint8_t a[4] = {}, out_b[8] = {};
  const lib::Slice<const uint8_t> in[] = {{a, 4}};
  const lib::Slice<uint8_t> out[] = {{out_b, 8}};
  auto token = *q.add(in, out);
  for (uint32_t bad : {uint32_t(8), uint32_t(5), uint32_t(0x10000)}) {
    t.push_used(0, bad, 4);
    EXPECT_EQ(q.peek_used().unwrap_err(), Error::IoError);
    EXPECT_EQ(q.pop_used(token, in, out).unwrap_err(), Error::IoError);
    EXPECT_EQ(q.last_used_idx(), 0);
    // Take the bad entry back.
    t.used_idx[0]--;
    uint16_t idx = t.used_idx[0];
    std::memcpy(reinterpret_cast<uint8_t*>(t.queues[0].device) + 2, &idx, 2);
  }
  t.push_used(0, token, 1'000'000);
  EXPECT_EQ(**q.peek_used(), token);
  EXPECT_EQ(*q.pop_used(token, in, out), 8u);  // clamped to the writable bytes
}

TEST_F(QueueTest, NotificationSuppression) {
  // With event indices a notification is due only when one of the buffers made available
  // since the last check went to the device's avail_event: 3 buffers checked, 2 more added.
  // A queue whose owner does not check for a waiting device at its waits is notified
  // whenever its index is past the event (`loose`).
  struct Case {
    uint16_t avail_event;
    bool notify, loose;
  } cases[] = {
      {3, true, true},    // the first new buffer's index
      {4, true, true},    // the last new buffer's index
      {5, false, false},  // the next buffer's: not yet
      {2, false, true},   // left behind by a device that had buffers enough (or read stale)
  };
  for (const bool exact : {true, false})
    for (const auto& c : cases) {
      FakeTransport t;
      auto q = make<8>(t, false, true);
      if (exact) q.check_waits();
      uint8_t a[1] = {};
      const lib::Slice<const uint8_t> in[] = {{a, 1}};
      auto* avail_event = reinterpret_cast<uint16_t*>(q.used_ring() + 4 + 8 * 8);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.add(in, {}).is_ok());
      *avail_event = 0;
      EXPECT_TRUE(q.should_notify());
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.add(in, {}).is_ok());
      *avail_event = c.avail_event;
      EXPECT_EQ(q.should_notify(), exact ? c.notify : c.loose) << c.avail_event;
      // Nothing new since: no notification under the exact rule, wherever the event is.
      *avail_event = 4;
      EXPECT_EQ(q.should_notify(), !exact) << c.avail_event;
    }
  {
    FakeTransport t;
    auto q = make<8>(t);
    EXPECT_TRUE(q.should_notify());
    *reinterpret_cast<uint16_t*>(q.used_ring()) = 1;
    EXPECT_FALSE(q.should_notify());
  }
}

namespace {

// A device that takes the buffers it sees while it works, `need` at a time (a network
// card's large frame spans several). To rest it takes what it can (`rest_begin`), then asks
// to hear of the buffer after those it has seen (avail_event) and reads the available
// index again (`rest_end`): nothing to take still, it waits for a notification, else it
// takes what it found. The driver may add and check in between. With `lost_barrier` that
// second read gets the index from before the driver's latest write, as where the barriers
// between each side's write and read are lost on the way (the driver's check having read
// the old avail_event).
struct RestingDevice {
  enum Phase { Working, Resting, Waiting };
  FakeTransport& t;
  uint16_t* avail_event;
  const uint16_t* avail_idx;
  uint16_t need;
  Phase phase = Working;
  uint16_t read = 0;    // the available index `rest_begin` saw
  size_t needless = 0;  // notifications that found it not waiting
  size_t stalls = 0;    // rests that left it waiting with buffers there

  void work() {
    if (phase != Working) return;
    const size_t whole = uint16_t(*avail_idx - t.seen_avail[0]) / need * need;
    for (const Chain& c : t.take_chains(0, whole)) t.push_used(0, c.head, 0);
  }
  void rest_begin() {
    if (phase != Working) return;
    work();
    read = *avail_idx;
    phase = Resting;
  }
  void rest_end(bool lost_barrier) {
    if (phase != Resting) return;
    *avail_event = read;
    const uint16_t now = lost_barrier ? read : *avail_idx;
    if (uint16_t(now - t.seen_avail[0]) >= need) {
      phase = Working;
      work();
    } else {
      *avail_event = now;
      phase = Waiting;
    }
    stalls += stalled();
  }
  void notified() {
    needless += phase != Waiting;
    phase = Working;
    work();
  }
  // Waiting while the buffer it asked to hear of is there.
  bool stalled() const { return phase == Waiting && *avail_idx != *avail_event; }
};

// Drives a queue against a RestingDevice in a fixed pseudo-random order of adds (each
// checked), completions taken, device work and the two halves of its rests; at every wait of the
// driver the device must not be left waiting with buffers there.
struct RestingRun {
  size_t adds = 0, notifies = 0, wait_notifies = 0, needless = 0, stalls = 0;
};

RestingRun run_resting(int lost_barrier_one_in, uint16_t need) {
  FakeTransport t;
  auto q = make<8>(t, false, true);
  q.check_waits();
  RestingDevice dev{t, reinterpret_cast<uint16_t*>(q.used_ring() + 4 + 8 * 8),
                    reinterpret_cast<const uint16_t*>(q.avail_ring() + 2), need};
  t.on_notify = [&](FakeTransport&, uint16_t) { dev.notified(); };
  uint8_t a[1] = {};
  const lib::Slice<const uint8_t> in[] = {{a, 1}};
  RestingRun r;
  uint32_t rng = 12345;
  auto next = [&](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  for (int step = 0; step < 300000; ++step) {
    switch (next(8)) {
      case 0:
      case 1:
      case 2:
        if (q.num_used() < 8) {
          EXPECT_TRUE(q.add(in, {}).is_ok());
          ++r.adds;
          if (q.should_notify()) t.notify(0);
          // With both sides' barriers whole, a check never leaves the device waiting.
          if (lost_barrier_one_in == 0) EXPECT_FALSE(dev.stalled()) << step;
        }
        break;
      case 3:
        dev.work();
        break;
      case 4:
        dev.rest_begin();
        break;
      case 5:
        dev.rest_end(lost_barrier_one_in != 0 && next(uint32_t(lost_barrier_one_in)) == 0);
        break;
      case 6:
        while (q.can_pop()) EXPECT_TRUE(q.pop_used(**q.peek_used(), in, {}).is_ok());
        break;
      case 7:
        // The driver is about to wait on the device.
        if (q.device_waiting()) {
          t.notify(0);
          ++r.wait_notifies;
        }
        EXPECT_FALSE(dev.stalled()) << step;
        break;
    }
  }
  r.notifies = t.notifies;
  r.needless = dev.needless;
  r.stalls = dev.stalls;
  return r;
}

}  // namespace

TEST_F(QueueTest, RestingDeviceIsNotifiedExactlyWhenNeeded) {
  for (uint16_t need : {1, 3}) {
    // Barriers whole: every notification finds the device waiting, and none is made up.
    const RestingRun whole = run_resting(0, need);
    EXPECT_GT(whole.adds, 65536u) << need;  // the indices wrapped
    EXPECT_GT(whole.notifies, 1000u) << need;
    EXPECT_EQ(whole.needless, 0u) << need;
    EXPECT_EQ(whole.wait_notifies, 0u) << need;
    // Barriers lost: the device is left waiting now and then, and the driver's wait
    // notifies it (checked at every wait); still no notification finds it working.
    const RestingRun lost = run_resting(3, need);
    EXPECT_GT(lost.stalls, 100u) << need;
    EXPECT_GT(lost.wait_notifies, 0u) << need;
    EXPECT_EQ(lost.needless, 0u) << need;
  }
}

TEST_F(QueueTest, IndicesWrapAt65536) {
  // Under either rule (exact, or past the event).
  for (const bool exact : {true, false}) {
    FakeTransport t;
    auto q = make<2>(t, false, true);
    if (exact) q.check_waits();
    t.on_notify = [](FakeTransport& tr, uint16_t qi) {
      for (auto& c : tr.take_chains(qi)) tr.push_used(qi, c.head, 1);
    };
    uint8_t a[1] = {}, b[1] = {};
    const lib::Slice<const uint8_t> in[] = {{a, 1}};
    const lib::Slice<uint8_t> out[] = {{b, 1}};
    for (uint32_t i = 0; i < 65536 + 2; ++i) {
      // The device asks to hear of the next buffer: avail_event 65535 with avail_idx
      // wrapping to 0 still notifies.
      *reinterpret_cast<uint16_t*>(q.used_ring() + 4 + 8 * 2) = q.avail_idx();
      ASSERT_TRUE(q.add_notify_wait_pop(in, out, t).is_ok()) << i << (exact ? " exact" : "");
    }
    EXPECT_EQ(q.avail_idx(), 2);
    EXPECT_EQ(q.last_used_idx(), 2);
    EXPECT_EQ(t.notifies, 65536u + 2);
  }
}

// A container moved out of, then moved again as a whole, moves its moved-from queue once
// more: that copy must not free the bounce buffers of requests still in flight.
TEST_F(QueueTest, MovingAMovedFromQueueFreesNothing) {
  FakeTransport t;
  lib::Option<Q<4>> first = make<4>(t);
  uint8_t buf[8] = {};
  const lib::Slice<uint8_t> out[] = {{buf, sizeof buf}};
  ASSERT_TRUE(first->add({}, out).is_ok());
  Q<4> owner = std::move(*first);
  {
    lib::Option<Q<4>> again = std::move(first);  // moves the moved-from queue
  }
  EXPECT_EQ(hal_state().live_bounces, 1u);
  EXPECT_TRUE(owner.in_flight(0));
  t.push_used(0, 0, 8);
  EXPECT_TRUE(owner.pop_used(0, {}, out).is_ok());
}
