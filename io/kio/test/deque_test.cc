// Byte queues as readers and writers, and copy's fast path out of one.
#include "kio/deque.h"

#include <gtest/gtest.h>

#include <string>

#include "kio/bytes.h"

namespace {

lib::VecDeque<uint8_t> wrapped(const std::string& s) {
  // A ring whose contents wrap around its end.
  auto q = lib::VecDeque<uint8_t>::with_capacity(s.size() + 3);
  const std::string pad(s.size() / 2 + 3, '#');
  (void)q.extend_within_capacity(
      lib::Bytes(reinterpret_cast<const uint8_t*>(pad.data()), pad.size()));
  q.consume_front(pad.size() - 1);  // one byte stays, so the head stays where it is
  (void)q.extend_within_capacity(lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  q.consume_front(1);
  return q;
}

TEST(DequeIoTest, ReaderBufReadAndWriter) {
  auto q = wrapped("hello\nworld\n");
  EXPECT_FALSE(q.as_slices().second.empty());
  kio::DequeReader r(q);
  lib::Vec<uint8_t> line;
  EXPECT_EQ(*r.read_until('\n', line), 6u);
  EXPECT_EQ(std::string(line.begin(), line.end()), "hello\n");
  uint8_t buf[16];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, sizeof(buf))), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "world\n");
  EXPECT_EQ(*r.read(lib::MutBytes(buf, sizeof(buf))), 0u);

  kio::DequeWriter w(q);
  ASSERT_TRUE(
      w.write_all(lib::Bytes(reinterpret_cast<const uint8_t*>("grow past capacity"), 18)).is_ok());
  EXPECT_EQ(q.len(), 18u);
}

TEST(DequeIoTest, CopyWritesBothRunsWithoutBuffer) {
  auto q = wrapped("0123456789abcdef");
  kio::DequeReader r(q);
  lib::Vec<uint8_t> out;
  kio::VecWriter vw(out);
  EXPECT_EQ(*kio::copy(r, vw), 16u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcdef");
  EXPECT_TRUE(q.is_empty());
}

}  // namespace
