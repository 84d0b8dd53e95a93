// BufReader and its Buffer.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufReader;
using kio::Cursor;
using kio::SeekFrom;
using kio::SliceReader;

TEST(BufReader, Capacity) {
  EXPECT_EQ(BufReader(SliceReader()).capacity(), 2048u);
  EXPECT_EQ(BufReader(100, SliceReader()).capacity(), 100u);
  EXPECT_EQ(BufReader<SliceReader>::with_capacity(7, SliceReader()).capacity(), 7u);
}

TEST(BufReader, SmallReadsComeFromTheBuffer) {
  ChunkedReader inner("Hello, World! This is a test of buffered reading");
  BufReader r(8, std::move(inner));
  uint8_t buf[5];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 5)), 5u);
  EXPECT_EQ(S(lib::Bytes(buf, 5)), "Hello");
  EXPECT_EQ(S(r.buffer()), ", W");
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 5)), 3u);  // what is buffered, no second inner read
  EXPECT_EQ(r.get_ref().reads, 1u);
}

TEST(BufReader, LargeReadIntoAnEmptyBufferBypassesIt) {
  BufReader r(4, ChunkedReader("abcdefgh"));
  uint8_t buf[6];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 6)), 6u);
  EXPECT_EQ(r.get_ref().offered, std::vector<size_t>{6});
  EXPECT_TRUE(r.buffer().empty());
  // Not while bytes are buffered.
  BufReader r2(4, ChunkedReader("abcdefgh"));
  EXPECT_EQ(*r2.read(lib::MutBytes(buf, 1)), 1u);
  EXPECT_EQ(*r2.read(lib::MutBytes(buf, 6)), 3u);
  EXPECT_EQ(S(lib::Bytes(buf, 3)), "bcd");
}

TEST(BufReader, EmptyDestinationFillsTheBuffer) {
  BufReader r(8, ChunkedReader("xyz"));
  EXPECT_EQ(*r.read(lib::MutBytes()), 0u);
  EXPECT_EQ(S(r.buffer()), "xyz");
}

TEST(BufReader, FillBufReadsOnlyWhenEmpty) {
  BufReader r(8, ChunkedReader("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(S(*r.fill_buf()), "ABCDEFGH");
  r.consume(3);
  EXPECT_EQ(S(*r.fill_buf()), "DEFGH");
  EXPECT_EQ(r.get_ref().reads, 1u);
  r.consume(100);  // clamped to what is buffered
  EXPECT_EQ(S(*r.fill_buf()), "IJKLMNOP");
}

TEST(BufReader, FillBufErrorLeavesAnEmptyBuffer) {
  ChunkedReader inner("abc");
  inner.script = {Step::err(KErrorKind::Io)};
  BufReader r(8, std::move(inner));
  EXPECT_ERR(r.fill_buf(), Io);
  EXPECT_TRUE(r.buffer().empty());
  EXPECT_EQ(S(*r.fill_buf()), "abc");
}

TEST(BufReader, Peek) {
  BufReader r(4, ChunkedReader("abcdefgh"));
  EXPECT_EQ(S(*r.peek(3)), "abc");
  EXPECT_EQ(S(r.buffer()), "abcd");
  r.consume(2);
  EXPECT_EQ(S(*r.peek(2)), "cd");
  EXPECT_EQ(S(*r.peek(4)), "cdef");  // compacts, then reads more
  EXPECT_EQ(S(r.buffer()), "cdef");

  BufReader short_one(8, ChunkedReader("ab"));
  EXPECT_EQ(S(*short_one.peek(4)), "ab");

  // Pieces of one byte at a time are gathered until n are buffered.
  BufReader slow(8, ChunkedReader("0123456789", 1, 1));
  EXPECT_EQ(S(*slow.peek(6)), "012345");
}

// A reader that appends one byte per call without clearing anything, and records how
// many bytes of each window it is told hold values already.
class OneByteAppender final : public kio::Read {
 public:
  std::vector<size_t> init_seen;
  KResult<size_t> read(lib::MutBytes buf) override {
    if (buf.empty()) return size_t{0};
    buf[0] = 'a';
    return size_t{1};
  }
  KResult<void> read_buf(kio::FillCursor c) override {
    init_seen.push_back(c.init_len());
    if (c.capacity()) c.append(B("a"));
    return lib::Ok();
  }
};

TEST(BufReader, BackshiftNeverCountsUnwrittenBytesAsInitialised) {
  BufReader r(8, OneByteAppender());
  EXPECT_EQ(r.peek(1)->size(), 1u);  // storage byte 0 written
  r.consume(1);
  // Compacting moves byte 1 (never written) to the front; it must not count as holding a
  // value, or a reader could hand it out without writing it.
  EXPECT_EQ(r.peek(2)->size(), 2u);
  ASSERT_GE(r.get_ref().init_seen.size(), 2u);
  EXPECT_EQ(r.get_ref().init_seen[1], 0u);
}

TEST(BufReaderDeath, PeekBeyondCapacityStops) {
  EXPECT_DEATH(
      {
        BufReader r(4, SliceReader(B("abcdef")));
        (void)r.peek(5);
      },
      "assertion failed: n <= self.capacity\\(\\)");
}

TEST(BufReader, SeekRelativeInsideTheBufferMakesNoInnerCall) {
  BufReader r(8, Cursor<lib::Bytes>(B("0123456789")));
  EXPECT_EQ(S(*r.peek(6)), "012345");
  ASSERT_OK(r.seek_relative(3));
  EXPECT_EQ(S(*r.fill_buf()), "34567");
  ASSERT_OK(r.seek_relative(-2));
  EXPECT_EQ(S(*r.fill_buf()), "1234567");
  EXPECT_EQ(r.get_ref().position(), 8u);  // the inner reader did not move
  // Beyond the buffer it becomes a seek.
  ASSERT_OK(r.seek_relative(8));
  EXPECT_EQ(r.get_ref().position(), 9u);
  EXPECT_TRUE(r.buffer().empty());
  EXPECT_EQ(S(*r.fill_buf()), "9");
  ASSERT_OK(r.seek_relative(-5));
  EXPECT_EQ(S(*r.fill_buf()), "456789");
}

TEST(BufReader, SeekAccountsForBufferedBytes) {
  BufReader r(4, Cursor<lib::Bytes>(B("0123456789")));
  uint8_t buf[3];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 3)), 3u);
  EXPECT_EQ(S(lib::Bytes(buf, 3)), "012");
  EXPECT_EQ(*r.seek(SeekFrom::Start(7)), 7u);
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 3)), 3u);
  EXPECT_EQ(S(lib::Bytes(buf, 3)), "789");

  BufReader c(4, Cursor<lib::Bytes>(B("0123456789")));
  EXPECT_EQ(*c.read(lib::MutBytes(buf, 1)), 1u);  // inner at 4, logical position 1
  EXPECT_EQ(*c.seek(SeekFrom::Current(2)), 3u);
  EXPECT_EQ(S(*c.fill_buf()), "3456");
  EXPECT_EQ(*c.stream_position(), 3u);
  EXPECT_EQ(*c.stream_len(), 10u);
  EXPECT_EQ(*c.seek(SeekFrom::End(-1)), 9u);
  ASSERT_OK(c.rewind());
  EXPECT_EQ(S(*c.fill_buf()), "0123");

  // An offset that overflows once corrected by the buffered bytes goes in two steps.
  BufReader far(4, Cursor<lib::Bytes>(B("0123456789")));
  EXPECT_EQ(*far.read(lib::MutBytes(buf, 1)), 1u);
  EXPECT_ERR(far.seek(SeekFrom::Current(INT64_MIN)), InvalidInput);
  // The first step moved the inner reader back over the 3 buffered bytes, so the logical
  // position is still 1 with an empty buffer.
  EXPECT_EQ(far.get_ref().position(), 1u);
  EXPECT_TRUE(far.buffer().empty());
}

TEST(BufReader, FailedSeekKeepsTheBuffer) {
  BufReader r(4, Cursor<lib::Bytes>(B("0123456789")));
  uint8_t buf[1];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 1)), 1u);
  EXPECT_ERR(r.seek(SeekFrom::Current(-100)), InvalidInput);
  EXPECT_EQ(S(r.buffer()), "123");
}

TEST(BufReader, Remaining) {
  BufReader r(4, Cursor<lib::Bytes>(B("0123456789")));
  EXPECT_EQ(S(*r.peek(4)), "0123");
  EXPECT_EQ(r.remaining(), 10u);
  r.consume(3);
  EXPECT_EQ(r.remaining(), 7u);
  EXPECT_FALSE(r.is_empty());
  lib::Vec<uint8_t> rest;
  ASSERT_OK(r.read_to_end(rest));
  EXPECT_TRUE(r.is_empty());
  EXPECT_TRUE(kio::by_ref(r).is_empty());
  static_assert(!kio::IoBufSource<BufReader<ChunkedReader>>);
}

TEST(BufReader, EmptyInput) {
  BufReader r(SliceReader(B("")));
  EXPECT_FALSE(*r.has_data_left());
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*r.read_to_end(v), 0u);
  auto items = std::move(r).split('X');
  EXPECT_TRUE(items.next().is_none());

  BufReader abc(SliceReader(B("abc")));
  EXPECT_TRUE(*abc.has_data_left());
  EXPECT_EQ(*abc.read_to_end(v), 3u);
  EXPECT_FALSE(*abc.has_data_left());
}

TEST(BufReader, ReadToEndTakesTheBufferedBytesFirst) {
  BufReader r(4, ChunkedReader("Hello, World!", 1, 3));
  uint8_t b;
  EXPECT_EQ(*r.read(lib::MutBytes(&b, 1)), 1u);
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*r.read_to_end(v), 12u);
  EXPECT_EQ(S(v), "ello, World!");

  BufReader whole(4, SliceReader(B("Hello, World!")));
  lib::Vec<uint8_t> w;
  EXPECT_EQ(*whole.read_to_end(w), 13u);
  EXPECT_EQ(S(w), "Hello, World!");

  // The vector cannot take the buffered bytes: nothing is appended or lost.
  BufReader nomem(4, SliceReader(B("abcdef")));
  EXPECT_EQ(S(*nomem.peek(2)), "ab");
  lib::Vec<uint8_t> x;
  lib::testing::alloc_fail_after = 0;
  auto res = nomem.read_to_end(x);
  lib::testing::alloc_fail_after = -1;
  EXPECT_ERR(res, NoMemory);
  EXPECT_TRUE(x.empty());
  EXPECT_EQ(S(nomem.buffer()), "abcd");
}

TEST(BufReader, ReadToString) {
  BufReader r(4, SliceReader(B("world")));
  lib::String s = lib::String::from("hello ");
  EXPECT_EQ(*r.read_to_string(s), 5u);
  EXPECT_EQ(S(s), "hello world");

  // A character split between the buffer and the inner reader is judged whole.
  BufReader split(4, SliceReader(B("abc\xC3\xA9")));
  EXPECT_EQ(S(*split.peek(4)), "abc\xC3");
  lib::String t = lib::String::from("x");
  EXPECT_EQ(*split.read_to_string(t), 5u);
  EXPECT_EQ(S(t), "xabc\xC3\xA9");

  const uint8_t bad[] = {'o', 'k', 0xFF};
  for (const char* start : {"", "keep"}) {
    BufReader b(2, SliceReader(lib::Bytes(bad, 3)));
    lib::String u = lib::String::from(start);
    EXPECT_ERR(b.read_to_string(u), IllegalBytes);
    EXPECT_EQ(S(u), start);
  }

  // Into a non-empty string an inner error leaves the string untouched; into an empty one
  // the valid bytes read so far are kept.
  for (const char* start : {"", "keep"}) {
    ChunkedReader inner("valid");
    inner.script = {Step::n(5), Step::err(KErrorKind::Io)};
    BufReader b(2, std::move(inner));
    lib::String u = lib::String::from(start);
    EXPECT_ERR(b.read_to_string(u), Io);
    EXPECT_EQ(S(u), std::string(start).empty() ? "valid" : "keep");
  }
}

TEST(BufReader, DelimiterReading) {
  BufReader r(SliceReader(B("hello;world;end")));
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*r.read_until(';', v), 6u);
  EXPECT_EQ(S(v), "hello;");

  BufReader s(SliceReader(B("abcXdefYghi")));
  EXPECT_EQ(*s.skip_until('X'), 4u);
  EXPECT_EQ(S(*s.fill_buf()).substr(0, 1), "d");

  BufReader l(32, SliceReader(B("line1\nline2\nline3")));
  const char* lines[] = {"line1\n", "line2\n", "line3"};
  for (const char* expect : lines) {
    lib::String line;
    EXPECT_EQ(*l.read_line(line), std::strlen(expect));
    EXPECT_EQ(S(line), expect);
  }
}

TEST(BufReader, AccessorsAndIntoInner) {
  BufReader r(4, Cursor<lib::Bytes>(B("abcdefgh")));
  EXPECT_EQ(S(*r.peek(2)), "ab");
  uint8_t buf[2];
  // Reading through get_mut skips what is buffered, which stays buffered.
  EXPECT_EQ(*r.get_mut().read(lib::MutBytes(buf, 2)), 2u);
  EXPECT_EQ(S(lib::Bytes(buf, 2)), "ef");
  EXPECT_EQ(S(r.buffer()), "abcd");
  r.discard_buffer();
  EXPECT_TRUE(r.buffer().empty());
  auto inner = std::move(r).into_inner();
  EXPECT_EQ(inner.position(), 6u);
}

TEST(BufReader, ReadBufFollowsTheSameRule) {
  uint8_t mem[16];
  BufReader r(4, ChunkedReader("abcdefghij"));
  kio::FillBuffer small(lib::MutBytes(mem, 3));
  ASSERT_OK(r.read_buf(small.unfilled()));
  EXPECT_EQ(S(small.filled()), "abc");
  EXPECT_EQ(S(r.buffer()), "d");
  kio::FillBuffer large(lib::MutBytes(mem, 16));
  ASSERT_OK(r.read_buf(large.unfilled()));
  EXPECT_EQ(S(large.filled()), "d");  // buffered bytes first
  ASSERT_OK(r.read_buf(large.unfilled()));
  EXPECT_EQ(S(large.filled()), "defghij");  // then straight from the inner reader
  EXPECT_EQ(r.get_ref().offered.back(), 15u);
}

}  // namespace
}  // namespace kio_test
