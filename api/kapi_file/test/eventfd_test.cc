// Eventfd: readiness at the counter's limits, saturation, semaphore reads, bad sizes.
#include "kapi/file/eventfd.h"

#include <gtest/gtest.h>

#include "file_host_env.h"

namespace {

using filetest::Sink;
using filetest::Src;
using kapi::file::event::EventFd;
using kerrno::KErrorKind;
using kpoll::IoEvents;

using filetest::kind_of;

// Lowest byte first: word(258) gives the bytes 2, 1 and six zeros. value puts them together again.
Src word(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return Src(b);
}
uint64_t value(const Sink& s) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(s.got[i]) << (8 * i);
  return v;
}

TEST(EventFdTest, ReadinessAtTheLimits) {
  filetest::reset();
  // IN needs a counter above 0, and OUT needs room to add at least 1 without passing 2^64-2. So
  // 2^64-3 is still writable, while 2^64-2 is not.
  struct Case {
    uint64_t init;
    IoEvents ready;
  } cases[] = {{0, IoEvents::OUT},
               {1, IoEvents::IN | IoEvents::OUT},
               {~0ull, IoEvents::IN},
               {~0ull - 1, IoEvents::IN},
               {~0ull - 2, IoEvents::IN | IoEvents::OUT}};
  for (const auto& c : cases) {
    auto e = *EventFd::new_(c.init, false);
    EXPECT_EQ(e->poll(), c.ready) << c.init;
    EXPECT_FALSE(e->nonblocking());
    EXPECT_EQ(std::string(e->path()->as_str().data(), e->path()->len()), "anon_inode:[eventfd]");
  }
}

TEST(EventFdTest, SaturationAndWouldBlock) {
  filetest::reset();
  auto e = *EventFd::new_(0, false);
  ASSERT_TRUE(e->set_nonblocking(true).is_ok());
  // The value 2^64-1 is refused as such, even with the counter at 0 and room for any other value.
  Src max = word(~0ull);
  EXPECT_EQ(kind_of(e->write(max).error()), KErrorKind::InvalidInput);
  Src big = word(~0ull - 1);
  EXPECT_EQ(*e->write(big), 8u);  // reaches 2^64-2
  EXPECT_EQ(e->poll(), IoEvents::IN);
  Src one = word(1);
  EXPECT_EQ(kind_of(e->write(one).error()), KErrorKind::WouldBlock);
  // Adding 0 fits even into a full counter, so this write succeeds where the write of 1 would
  // block.
  Src zero = word(0);
  EXPECT_EQ(*e->write(zero), 8u);
  Sink d(8);
  // Without semaphore mode a read takes the whole counter and leaves 0, which is why the next read
  // would block.
  EXPECT_EQ(*e->read(d), 8u);
  EXPECT_EQ(value(d), ~0ull - 1);
  EXPECT_EQ(e->count(), 0u);
  Sink again(8);
  EXPECT_EQ(kind_of(e->read(again).error()), KErrorKind::WouldBlock);
  // Short buffers.
  Sink small(4);
  EXPECT_EQ(kind_of(e->read(small).error()), KErrorKind::InvalidInput);
  // Four bytes are too few for a counter value, whatever they hold.
  Src four(std::vector<uint8_t>(4, 1));
  EXPECT_EQ(kind_of(e->write(four).error()), KErrorKind::InvalidInput);
  // A blocked write completes once a reader made room.
  auto f = *EventFd::new_(~0ull - 1, false);
  // Runs in place of the sleep. The write of 5 finds the counter at 2^64-2, this reader empties
  // it, and the repeated attempt then leaves exactly 5.
  filetest::env().on_block = [&] {
    Sink r(8);
    EXPECT_EQ(*f->read(r), 8u);
    return true;
  };
  Src five = word(5);
  EXPECT_EQ(*f->write(five), 8u);
  EXPECT_EQ(f->count(), 5u);
}

TEST(EventFdTest, SemaphoreReadsOneAtATime) {
  filetest::reset();
  auto e = *EventFd::new_(3, true);
  // From 3 the reads leave 2, 1 and 0. The loop breaks at 0, before the unsigned left could wrap
  // round.
  for (uint64_t left = 2;; --left) {
    Sink d(8);
    EXPECT_EQ(*e->read(d), 8u);
    EXPECT_EQ(value(d), 1u);  // eventfd(2): a semaphore read returns 1
    EXPECT_EQ(e->count(), left);
    if (left == 0) break;
    EXPECT_TRUE(e->poll().contains(IoEvents::IN));
  }
  EXPECT_FALSE(e->poll().contains(IoEvents::IN));
  // Blocking read of a zero counter wakes on a write.
  filetest::env().on_block = [&] {
    Src w = word(7);
    EXPECT_EQ(*e->write(w), 8u);
    return true;
  };
  Sink d(8);
  EXPECT_EQ(*e->read(d), 8u);
  // The write put in 7 and the woken semaphore read took 1 of it.
  EXPECT_EQ(e->count(), 6u);
}

}  // namespace
