// Chain, Take, Repeat, Empty and Sink.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::Cursor;
using kio::FillBuffer;
using kio::SeekFrom;
using kio::SliceReader;

// The count is the total over both readers, 7 + 6 = 13. The end of the first reader must not end
// read_to_end.
TEST(Chain, ReadToEndSpansBoth) {
  auto c = kio::chain(SliceReader(B("Hello, ")), SliceReader(B("World!")));
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*c.read_to_end(v), 13u);
  EXPECT_EQ(S(v), "Hello, World!");
}

// The buffer has room for three bytes, yet each read stops at the seam with two. The chain moves
// on only once the first reader gives 0 for a non-empty destination, so a short read is not the
// end.
TEST(Chain, OneReadNeverSpansBoth) {
  auto c = kio::chain(SliceReader(B("AB")), SliceReader(B("CD")));
  uint8_t buf[3];
  const char* expect[] = {"AB", "CD", ""};
  for (const char* e : expect) {
    auto n = c.read(lib::MutBytes(buf, 3));
    ASSERT_OK(n);
    EXPECT_EQ(S(lib::Bytes(buf, *n)), e);
  }
  // An empty destination does not end the first reader.
  auto d = kio::chain(SliceReader(B("x")), SliceReader(B("y")));
  // This 0 means no room, not end of input. If the chain took it as the end of the first reader,
  // the next read would give 'y' and lose the 'x'.
  EXPECT_EQ(*d.read(lib::MutBytes()), 0u);
  EXPECT_EQ(*d.read(lib::MutBytes(buf, 3)), 1u);
  EXPECT_EQ(buf[0], 'x');
}

// Only a read of 0 bytes retires the first reader. After the scripted error the next read must go
// back to it and give "ab"; moving on would silently drop those bytes.
TEST(Chain, ErrorOfTheFirstDoesNotFinishIt) {
  ChunkedReader first("ab");
  first.script = {Step::err(KErrorKind::Io)};
  auto c = kio::chain(std::move(first), SliceReader(B("cd")));
  uint8_t buf[4];
  EXPECT_ERR(c.read(lib::MutBytes(buf, 4)), Io);
  EXPECT_EQ(*c.read(lib::MutBytes(buf, 4)), 2u);
  EXPECT_EQ(buf[0], 'a');
}

// The end of the first reader is not the end of a line, so "ab" and "cd\n" join into one result of
// 2 + 3 = 5 bytes. The last call gets the two bytes left, with no delimiter.
TEST(Chain, ReadUntilJoinsALineAcrossTheSeam) {
  auto c = kio::chain(Cursor<lib::Bytes>(B("ab")), Cursor<lib::Bytes>(B("cd\nef")));
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*c.read_until('\n', v), 5u);
  EXPECT_EQ(S(v), "abcd\n");
  lib::Vec<uint8_t> w;
  EXPECT_EQ(*c.read_until('\n', w), 2u);
  EXPECT_EQ(S(w), "ef");

  // A line that ends exactly at the end of the first reader is returned alone.
  auto d = kio::chain(Cursor<lib::Bytes>(B("a\n")), Cursor<lib::Bytes>(B("b\n")));
  std::vector<std::string> lines;
  // lines() uses up the chain, hence the move, and drops the line feed from each item.
  auto it = std::move(d).lines();
  while (auto l = it.next()) lines.push_back(S(l->unwrap()));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

// Consuming both bytes of "ab" leaves the first reader empty, so the next fill_buf passes to the
// second. A partial consume there leaves "d" to be offered again.
TEST(Chain, FillBufAndConsume) {
  auto c = kio::chain(Cursor<lib::Bytes>(B("ab")), Cursor<lib::Bytes>(B("cd")));
  EXPECT_EQ(S(*c.fill_buf()), "ab");
  c.consume(2);
  EXPECT_EQ(S(*c.fill_buf()), "cd");
  c.consume(1);
  EXPECT_EQ(S(*c.fill_buf()), "d");
}

// Readers passed as lvalues are held by reference, so a and b must outlive c, and reads through
// the chain move them. The read offers four bytes but gets only the three of a, so remaining drops
// from 5 to 2.
TEST(Chain, AccessorsAndRemaining) {
  Cursor<lib::Bytes> a(B("abc"));
  Cursor<lib::Bytes> b(B("de"));
  auto c = kio::chain(a, b);  // borrows both
  EXPECT_EQ(c.remaining(), 5u);
  uint8_t buf[4];
  ASSERT_OK(c.read(lib::MutBytes(buf, 4)));
  EXPECT_EQ(c.remaining(), 2u);
  EXPECT_FALSE(c.is_empty());
  EXPECT_EQ(a.position(), 3u);
  EXPECT_EQ(&c.get_ref().first.get(), &a);
  EXPECT_EQ(&c.get_mut().second.get(), &b);

  // Readers passed as rvalues are owned by the chain, and into_inner hands them back as a pair,
  // here still unread.
  auto owned = kio::chain(Cursor<lib::Bytes>(B("x")), Cursor<lib::Bytes>(B("y")));
  auto [x, y] = std::move(owned).into_inner();
  EXPECT_EQ(S(x.remaining_slice()), "x");
  EXPECT_EQ(S(y.remaining_slice()), "y");
}

// The second read gives 0 although the source still holds ", World!"; the limit looks like an
// ordinary end of input to the caller.
TEST(Take, LimitsReads) {
  auto t = kio::take(SliceReader(B("Hello, World!")), 5);
  uint8_t buf[10];
  auto n = t.read(lib::MutBytes(buf, 10));
  ASSERT_OK(n);
  EXPECT_EQ(S(lib::Bytes(buf, *n)), "Hello");
  EXPECT_EQ(*t.read(lib::MutBytes(buf, 10)), 0u);

  auto t2 = kio::take(SliceReader(B("Hello, World!")), 5);
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*t2.read_to_end(v), 5u);
  EXPECT_EQ(S(v), "Hello");
}

// set_limit restarts the count: position goes back to 0 and the byte already read is not charged
// to the new limit. The inner reader does not go back, so the windows of 1 and 2 bytes take "A"
// and "BC" and leave "DE".
TEST(Take, SetLimitStartsANewWindow) {
  SliceReader r(B("ABCDE"));
  auto t = kio::take(r, 1);
  uint8_t buf[5];
  EXPECT_EQ(*t.read(lib::MutBytes(buf, 5)), 1u);
  t.set_limit(2);
  EXPECT_EQ(t.limit(), 2u);
  EXPECT_EQ(t.position(), 0u);
  EXPECT_EQ(*t.read(lib::MutBytes(buf, 5)), 2u);
  EXPECT_EQ(S(lib::Bytes(buf, 2)), "BC");
  EXPECT_EQ(S(r.as_bytes()), "DE");
}

// With nothing left to give, both read and read_buf must return before reaching the inner reader,
// whose own read might block or fail.
TEST(Take, ZeroLimitDoesNotCallTheInnerReader) {
  ChunkedReader r("abc");
  auto t = kio::take(r, 0);
  uint8_t buf[3];
  EXPECT_EQ(*t.read(lib::MutBytes(buf, 3)), 0u);
  FillBuffer fb(lib::MutBytes(buf, 3));
  ASSERT_OK(t.read_buf(fb.unfilled()));
  EXPECT_EQ(r.reads, 0u);
}

TEST(Take, ReadBufThroughANarrowerWindowKeepsTheCounts) {
  // The inner reader has its default read_buf: it zeroes the window it is given.
  ChunkedReader r(random_bytes(20, 1));
  auto t = kio::take(r, 5);
  uint8_t mem[12];
  std::memset(mem, 0xAA, sizeof mem);
  // The buffer starts with an initialised count of 3 out of 12, fewer than the limit of 5.
  // Afterwards the count must be 5: staying at 3 would forget bytes just written, and 12 would
  // claim bytes that still hold 0xAA.
  FillBuffer fb(lib::MutBytes(mem, 12), 3);
  ASSERT_OK(t.read_buf(fb.unfilled()));
  EXPECT_EQ(fb.len(), 5u);
  EXPECT_EQ(fb.init_len(), 5u);  // only the window was initialised by the inner reader
  EXPECT_EQ(S(fb.filled()), random_bytes(20, 1).substr(0, 5));
  EXPECT_EQ(t.limit(), 0u);
  EXPECT_EQ(mem[5], 0xAA);  // past the window nothing was touched

  // A cursor smaller than the limit goes to the inner reader as it is.
  auto t2 = kio::take(SliceReader(B("abcdef")), 10);
  FillBuffer fb2(lib::MutBytes(mem, 4));
  ASSERT_OK(t2.read_buf(fb2.unfilled()));
  EXPECT_EQ(S(fb2.filled()), "abcd");
  EXPECT_EQ(t2.limit(), 6u);
}

TEST(Take, FillBufAndConsume) {
  auto t = kio::take(SliceReader(B("abcdef")), 4);
  EXPECT_EQ(S(*t.fill_buf()), "abcd");
  t.consume(2);
  EXPECT_EQ(S(*t.fill_buf()), "cd");
  // Only two bytes of the window are left, so consuming ten is cut to two. The limit stops at 0
  // instead of wrapping round, and "ef" stays out of reach.
  t.consume(10);
  EXPECT_EQ(t.limit(), 0u);
  EXPECT_TRUE(t.fill_buf()->empty());
}

// Offsets count from the start of the window, and its length is the limit, 4, not the 6 bytes of
// the cursor. Each seek moves the inner cursor too, and the limit follows as length minus
// position.
TEST(Take, SeekWithinTheWindow) {
  Cursor<lib::Bytes> c(B("abcdef"));
  auto t = kio::take(c, 4);
  EXPECT_EQ(*t.seek(SeekFrom::Start(2)), 2u);
  EXPECT_EQ(t.position(), 2u);
  EXPECT_EQ(t.remaining(), 2u);
  ASSERT_OK(t.seek_relative(-1));
  EXPECT_EQ(t.position(), 1u);
  EXPECT_EQ(c.position(), 1u);
  EXPECT_EQ(*t.stream_len(), 4u);
  EXPECT_EQ(*t.stream_position(), 1u);
  // From position 1 these would land on 5, -1 and 5, all outside 0 to 4. A refused seek must leave
  // the position where it was.
  EXPECT_ERR(t.seek(SeekFrom::Start(5)), InvalidInput);
  EXPECT_ERR(t.seek(SeekFrom::Current(-2)), InvalidInput);
  EXPECT_ERR(t.seek_relative(4), InvalidInput);
  EXPECT_EQ(t.position(), 1u);
  EXPECT_EQ(*t.seek(SeekFrom::End(-1)), 3u);
  uint8_t b;
  EXPECT_EQ(*t.read(lib::MutBytes(&b, 1)), 1u);
  EXPECT_EQ(b, 'd');
  EXPECT_EQ(*t.read(lib::MutBytes(&b, 1)), 0u);  // end of the window
  EXPECT_TRUE(t.is_empty());
  // Going back to the start gives back the whole limit, so the window can be read again.
  ASSERT_OK(t.rewind());
  EXPECT_EQ(c.position(), 0u);
  EXPECT_EQ(t.limit(), 4u);
}

// An inner stream that records the relative steps it is moved by.
class StepRecorder final : public kio::Read, public kio::Seek<StepRecorder> {
 public:
  std::vector<int64_t> steps;
  KResult<size_t> read(lib::MutBytes) override { return size_t{0}; }
  KResult<uint64_t> seek(SeekFrom from) {
    // Take has to move its inner stream by relative steps alone; a seek from the start or the end
    // would fail here and show up in the test.
    if (from.tag() != SeekFrom::Tag::Current) return lib::Err(KErrorKind::Unsupported);
    steps.push_back(from.offset());
    // The result is deliberately no real position, so Take must work out its own instead of
    // passing this one on.
    return uint64_t{0};
  }
};

// A distance of UINT64_MAX does not fit one int64_t offset. Forward it is split as INT64_MAX twice
// plus 1. Backward one step can cover 2^63, so INT64_MIN and then -INT64_MAX are enough.
TEST(Take, SeekFurtherThanOneSignedStep) {
  StepRecorder inner;
  auto t = kio::take(inner, UINT64_MAX);
  EXPECT_EQ(*t.seek(SeekFrom::Start(UINT64_MAX)), UINT64_MAX);
  EXPECT_EQ(inner.steps, (std::vector<int64_t>{INT64_MAX, INT64_MAX, 1}));
  EXPECT_EQ(t.position(), UINT64_MAX);
  EXPECT_EQ(t.limit(), 0u);
  inner.steps.clear();
  EXPECT_EQ(*t.seek(SeekFrom::Start(0)), 0u);
  EXPECT_EQ(inner.steps, (std::vector<int64_t>{INT64_MIN, -INT64_MAX}));
  EXPECT_EQ(t.limit(), UINT64_MAX);
  inner.steps.clear();
  // A seek that goes nowhere makes no inner call at all.
  EXPECT_EQ(*t.seek(SeekFrom::Current(0)), 0u);
  EXPECT_TRUE(inner.steps.empty());
}

TEST(Take, AccessorsAndIntoInner) {
  auto t = kio::take(Cursor<lib::Bytes>(B("abc")), 2);
  // Moving the inner cursor directly is not seen by Take: the limit stays 2 and the position 0.
  // The read then takes "bc", leaving the cursor at 1 + 2 = 3.
  t.get_mut().set_position(1);
  EXPECT_EQ(t.get_ref().position(), 1u);
  EXPECT_EQ(t.limit(), 2u);
  uint8_t buf[4];
  EXPECT_EQ(*t.read(lib::MutBytes(buf, 4)), 2u);
  EXPECT_EQ(t.position(), 2u);
  auto inner = std::move(t).into_inner();
  EXPECT_EQ(inner.position(), 3u);
  // Take can seek or lend its buffer only if the inner reader can.
  static_assert(!kio::SeekStream<kio::Take<SliceReader>>);
  static_assert(!kio::BufReadStream<kio::Take<ChunkedReader>>);
  static_assert(kio::BufReadStream<kio::Take<SliceReader>>);
}

// An endless source fills any destination, but reading to its end can never finish, so those calls
// fail with NoMemory and leave the vector empty. That is why v can be used again below.
TEST(Repeat, Surface) {
  auto r = kio::repeat(0xAA);
  uint8_t buf[7];
  EXPECT_EQ(*r.read(lib::MutBytes(buf, 7)), 7u);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xAA);
  auto r2 = kio::repeat('z');
  ASSERT_OK(r2.read_exact(lib::MutBytes(buf, 7)));
  EXPECT_EQ(S(lib::Bytes(buf, 7)), "zzzzzzz");
  lib::Vec<uint8_t> v;
  EXPECT_ERR(r2.read_to_end(v), NoMemory);  // ends at once instead of reading forever
  lib::String s;
  EXPECT_ERR(r2.read_to_string(s), NoMemory);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(r2.remaining(), SIZE_MAX);
  EXPECT_EQ(S(lib::format("{:?}", r)), "Repeat { .. }");
  // Bounded by take, it is an ordinary source.
  auto five = kio::take(kio::repeat('x'), 5);
  EXPECT_EQ(*five.read_to_end(v), 5u);
  EXPECT_EQ(S(v), "xxxxx");
}

// Empty is both a source at its end and a destination that accepts everything. The vector and
// string start with "k" to show that reads append nothing and clear nothing.
TEST(Empty, Surface) {
  kio::Empty e = kio::empty();
  uint8_t buf[3] = {'a', 'b', 'c'};
  EXPECT_EQ(*e.read(lib::MutBytes(buf, 3)), 0u);
  EXPECT_ERR(e.read_exact(lib::MutBytes(buf, 3)), UnexpectedEof);
  // Asking for no bytes succeeds even at the end of input; only a non-empty request gives
  // UnexpectedEof.
  ASSERT_OK(e.read_exact(lib::MutBytes()));
  lib::Vec<uint8_t> v = V("k");
  EXPECT_EQ(*e.read_to_end(v), 0u);
  EXPECT_EQ(*e.read_until('\n', v), 0u);
  EXPECT_EQ(S(v), "k");
  lib::String s = lib::String::from("k");
  EXPECT_EQ(*e.read_to_string(s), 0u);
  EXPECT_EQ(*e.read_line(s), 0u);
  EXPECT_EQ(S(s), "k");
  EXPECT_EQ(*e.skip_until('x'), 0u);
  EXPECT_TRUE(e.fill_buf()->empty());
  EXPECT_FALSE(*e.has_data_left());
  EXPECT_EQ(*e.seek(SeekFrom::Start(10)), 0u);
  // Every seek lands on 0, even one that would fall before the start of an ordinary stream.
  EXPECT_EQ(*e.seek(SeekFrom::End(-10)), 0u);
  EXPECT_EQ(*e.stream_len(), 0u);
  EXPECT_EQ(*e.stream_position(), 0u);
  FillBuffer fb(lib::MutBytes(buf, 3));
  ASSERT_OK(e.read_buf(fb.unfilled()));
  EXPECT_ERR(e.read_buf_exact(fb.unfilled()), UnexpectedEof);
  EXPECT_EQ(S(lib::Bytes(buf, 3)), "abc");  // buffers unchanged
  EXPECT_EQ(*e.write(B("xyz")), 3u);
  ASSERT_OK(e.write_all(B("xyz")));
  ASSERT_OK(e.write_fmt("{}", 1));
  ASSERT_OK(e.flush());
  EXPECT_EQ(e.remaining(), 0u);
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(e.remaining_mut(), SIZE_MAX);
}

// Sink reports each write as complete, so write_all and copy finish without retries, and its room
// never shrinks.
TEST(Sink, Surface) {
  kio::Sink s = kio::sink();
  EXPECT_EQ(*s.write(B("abc")), 3u);
  ASSERT_OK(s.write_all(B("abc")));
  ASSERT_OK(s.write_fmt("{} {}", 1, 2));
  ASSERT_OK(s.flush());
  EXPECT_EQ(s.remaining_mut(), SIZE_MAX);
  EXPECT_FALSE(s.is_full());
  // As a copy destination it takes everything.
  SliceReader r(B("discarded"));
  EXPECT_EQ(*kio::copy(r, s), 9u);
}

}  // namespace
}  // namespace kio_test
