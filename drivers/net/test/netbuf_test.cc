/*
 * Checks the packet-buffer pool under GoogleTest: which sizes it accepts, how many buffers it
 * gives out and in which order, and that a buffer survives the trip through a raw handle. Each
 * test builds its own pool, so no state passes between them. Buffers return to their pool when
 * they are destroyed, so scopes and containers decide what is free at each step.
 */
#include "net/netbuf.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}

using namespace net;

TEST(NetBufTest, PoolLimits) {
  for (auto [count, len, ok] : {std::tuple{0, 1526, false},
                                {1, 1525, false},
                                {1, 65536, false},
                                {1, 1526, true},
                                {1, 65535, true}}) {
    auto p = NetBufPool::create(count, len);
    EXPECT_EQ(p.is_ok(), ok) << count << " " << len;
    if (!ok) EXPECT_EQ(p.unwrap_err(), DriverError::InvalidInput);
  }
}

TEST(NetBufTest, PoolsHandOutExactlyTheirCount) {
  for (size_t count : {1, 10, 64}) {
    for (size_t len : {1526, 1626, 2048}) {
      auto pool = NetBufPool::create(count, len).unwrap();
      std::vector<NetBuf> taken;
      while (auto b = NetBufPool::alloc_buf(pool)) {
        EXPECT_EQ(b->capacity(), len);
        // Keeps the buffer taken, so that the loop ends after count allocations.
        taken.push_back(std::move(*b));
      }
      EXPECT_EQ(taken.size(), count);
      // With 64 buffers of 2048 bytes the first offset is 63 * 2048 = 129024.
      EXPECT_EQ(taken.front().pool_offset(), (count - 1) * len);  // highest offset first
    }
  }
}

TEST(NetBufTest, PayloadHandlesAndReuse) {
  auto pool = NetBufPool::create(4, 2048).unwrap();
  size_t offset;
  {
    auto b = *NetBufPool::alloc_buf(pool);
    b.set_payload_len(100);
    b.payload_mut().fill(0x5A);
    for (uint8_t c : b.payload()) EXPECT_EQ(c, 0x5A);
    b.set_payload_len(95);
    EXPECT_EQ(b.payload().size(), 95u);
    // Saved before the scope ends, where b's destructor releases the offset.
    offset = b.pool_offset();
  }
  EXPECT_EQ(NetBufPool::alloc_buf(pool)->pool_offset(), offset);  // last released, first reused

  auto boxed = *NetBufPool::alloc_boxed(pool);
  boxed->set_hdr_len(12);
  boxed->set_payload_len(60);
  // Taken before the move empties the box, to compare addresses afterwards.
  NetBuf* raw = boxed.get();
  NetBufHandle h = into_handle(std::move(boxed));
  EXPECT_EQ(h.len(), 60u);
  EXPECT_EQ(h.data_ptr, raw->buffer_mut().data() + 12);
  h.data_mut().fill(0xAB);
  lib::Box<NetBuf> back = from_handle(h);
  EXPECT_EQ(back.get(), raw);
  for (uint8_t c : back->payload()) EXPECT_EQ(c, 0xAB);
}
