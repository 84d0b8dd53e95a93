// Packet-buffer pools in the kernel (their mutex sleeps, so this runs in task context).
#include "net/netbuf.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "net::netbuf"

using unittest::TestResult;

UNITTEST(test_netbuf_pool_edge_cases) {
  // A pool needs at least one buffer, of 1526 to 65535 bytes; each of these three calls misses a
  // limit by one.
  UT_ASSERT(net::NetBufPool::create(0, 1526).is_err());
  UT_ASSERT(net::NetBufPool::create(1, 1525).is_err());
  UT_ASSERT(net::NetBufPool::create(1, 65536).is_err());
  auto pool = net::NetBufPool::create(10, 1626).unwrap();
  size_t taken = 0;
  lib::Vec<net::NetBuf> held;
  // A buffer dropped here would return its offset to the pool, and the loop would never reach
  // None.
  while (auto b = net::NetBufPool::alloc_buf(pool)) {
    UT_ASSERT_EQ(b->capacity(), size_t(1626));
    held.push(std::move(*b));
    ++taken;
  }
  UT_ASSERT_EQ(taken, size_t(10));
  const size_t last = held.back().pool_offset();
  // Destroying the buffer pushes its offset back on top of the free list, so the next allocation
  // pops the same one.
  held.pop();
  UT_ASSERT_EQ(net::NetBufPool::alloc_buf(pool)->pool_offset(), last);
  return TestResult::Ok;
}

UNITTEST(test_netbuf_boundary_conditions) {
  auto pool = net::NetBufPool::create(1, 2048).unwrap();
  auto boxed = *net::NetBufPool::alloc_boxed(pool);
  boxed->set_hdr_len(12);
  boxed->set_payload_len(60);
  net::NetBufHandle h = net::into_handle(std::move(boxed));
  UT_ASSERT_EQ(h.len(), size_t(60));
  h.data_mut().fill(0xAB);
  auto back = net::from_handle(h);
  for (uint8_t c : back->get_slice(12, 60)) UT_ASSERT_EQ(c, uint8_t(0xAB));
  // The box rebuilt from the handle still owns the only buffer.
  UT_ASSERT(net::NetBufPool::alloc_buf(pool).is_none());
  return TestResult::Ok;
}
