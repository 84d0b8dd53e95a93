// Read and Write: the default operations, their retry and error rules, the fill buffer,
// and the byte slice and byte vector streams.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::FillBuffer;
using kio::SliceReader;
using kio::SliceWriter;
using kio::VecWriter;

// ---- FillBuffer / FillCursor ----

TEST(FillCursor, AdvanceAppendAndNestedCursors) {
  // Left uninitialised on purpose: a FillBuffer built without a second argument counts none of its
  // bytes as initialised, so every later init_len comes from what the cursors do.
  uint8_t mem[8];
  FillBuffer fb(lib::MutBytes(mem, 8));
  kio::FillCursor outer = fb.unfilled();
  outer.append(B("ab"));
  EXPECT_EQ(fb.len(), 2u);
  // Appended bytes count as initialised as well as filled, so both lengths move together here.
  EXPECT_EQ(fb.init_len(), 2u);
  // A reborrowed cursor works on the same buffer but counts from zero: after "cde" the inner one
  // reports 3 and the outer one 2 + 3 = 5, which leaves 8 - 5 = 3 bytes of room.
  kio::FillCursor inner = outer.reborrow();
  inner.append(B("cde"));
  EXPECT_EQ(inner.written(), 3u);
  EXPECT_EQ(outer.written(), 5u);  // the outer cursor sees the nested advance
  EXPECT_EQ(outer.capacity(), 3u);
  // ensure_init zeroes the 3 unfilled bytes and raises init_len to 8, but fills nothing. That is
  // what makes advance(3) below legal, since a cursor may only advance over initialised bytes.
  lib::MutBytes tail = inner.ensure_init();
  EXPECT_EQ(tail.size(), 3u);
  EXPECT_EQ(fb.init_len(), 8u);
  for (uint8_t b : tail) EXPECT_EQ(b, 0);
  inner.advance(3);
  // The explicit length 8 matters: built from the literal alone, the string would end at the first
  // NUL and compare only "abcde".
  EXPECT_EQ(S(fb.filled()), std::string("abcde\0\0\0", 8));
}

TEST(FillCursor, EnsureInitClearsOnlyBytesNotInitialisedBefore) {
  uint8_t mem[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  FillBuffer fb(lib::MutBytes(mem, 8), 4);  // the first 4 bytes hold values
  fb.unfilled().ensure_init();
  EXPECT_EQ(S(lib::Bytes(mem, 8)), std::string("\x09\x09\x09\x09\0\0\0\0", 8));
}

TEST(FillCursorDeath, AdvancePastInitialisedBytesStops) {
  uint8_t mem[8];
  // Capacity is 8 but only 2 bytes are initialised, so advance(3) breaks the rule by one byte
  // although there is plenty of room.
  FillBuffer fb(lib::MutBytes(mem, 8), 2);
  EXPECT_DEATH(fb.unfilled().advance(3), "advance");
}

// ---- Defaults with scripted readers and writers ----

TEST(ReadDefaults, ReadToEndInSmallPieces) {
  std::string data = random_bytes(40, 7);
  ChunkedReader r(data, 1, 3);
  lib::Vec<uint8_t> v;
  auto n = r.read_to_end(v);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(S(v), data);
}

TEST(ReadDefaults, ReadToStringInSmallPieces) {
  ChunkedReader r("hello world", 1, 5);
  lib::String s;
  auto n = r.read_to_string(s);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 11u);
  EXPECT_EQ(S(s), "hello world");
}

TEST(ReadDefaults, ReadExactRetriesInterruptedAsKindAndAsRawErrno) {
  // An interruption can arrive as the portable kind or as a raw errno value, and the retry rule
  // has to recognise both.
  for (KError e : {KError(KErrorKind::Interrupted), raw_eintr()}) {
    ChunkedReader r("abcdef");
    // One interruption comes before any progress and one after "ab". The second shows that a retry
    // continues at offset 2 and neither restarts nor loses the bytes already read. Once the script
    // is used up, the reader serves the rest.
    r.script = {Step::err(e), Step::n(2), Step::err(e)};
    uint8_t buf[6];
    ASSERT_OK(r.read_exact(lib::MutBytes(buf, 6)));
    EXPECT_EQ(S(lib::Bytes(buf, 6)), "abcdef");
  }
}

TEST(ReadDefaults, ReadExactStopsAtOtherErrorsAndShortSources) {
  ChunkedReader r("abcdef");
  r.script = {Step::n(2), Step::err(KErrorKind::BrokenPipe)};
  uint8_t buf[6] = {};
  EXPECT_ERR(r.read_exact(lib::MutBytes(buf, 6)), BrokenPipe);
  EXPECT_EQ(S(lib::Bytes(buf, 2)), "ab");  // what was read stays in the buffer

  ChunkedReader shorter("abc");
  // The source ends after 3 of 6 bytes. The end of input with the target still unfilled is an
  // error here, unlike in read_to_end.
  EXPECT_ERR(shorter.read_exact(lib::MutBytes(buf, 6)), UnexpectedEof);

  // With an empty target there is nothing to fill, so the call succeeds without asking the reader.
  // Even an exhausted source must not yield UnexpectedEof.
  ChunkedReader untouched("");
  ASSERT_OK(untouched.read_exact(lib::MutBytes()));
  EXPECT_EQ(untouched.reads, 0u);
}

TEST(ReadDefaults, SingleReadAndReadBufHandInterruptedBack) {
  ChunkedReader r("abc");
  // Two errors, because each of the two calls below uses one up. Retrying belongs to the
  // operations that loop, while a single read reports the interruption to its caller.
  r.script = {Step::err(KErrorKind::Interrupted), Step::err(KErrorKind::Interrupted)};
  uint8_t buf[3];
  EXPECT_ERR(r.read(lib::MutBytes(buf, 3)), Interrupted);
  FillBuffer fb(lib::MutBytes(buf, 3));
  EXPECT_ERR(r.read_buf(fb.unfilled()), Interrupted);
  EXPECT_EQ(fb.len(), 0u);
}

TEST(ReadDefaults, ReadBufExact) {
  ChunkedReader r("abcdef", 3, 2);
  r.script = {Step::err(KErrorKind::Interrupted)};
  uint8_t mem[6];
  FillBuffer fb(lib::MutBytes(mem, 6));
  ASSERT_OK(r.read_buf_exact(fb.unfilled()));
  EXPECT_EQ(S(fb.filled()), "abcdef");

  ChunkedReader shorter("abc");
  FillBuffer fb2(lib::MutBytes(mem, 6));
  EXPECT_ERR(shorter.read_buf_exact(fb2.unfilled()), UnexpectedEof);
  // On failure the bytes that did arrive stay filled, so the caller can see how far the read got.
  EXPECT_EQ(S(fb2.filled()), "abc");

  ChunkedReader never("");
  // A default FillBuffer has no room, so it counts as full at once and the reader is not called.
  FillBuffer empty;
  ASSERT_OK(never.read_buf_exact(empty.unfilled()));
  EXPECT_EQ(never.reads, 0u);
}

// A reader that reports more than it was given breaks the contract; the defaults stop.
class LyingReader : public kio::Read {
 public:
  // One more than the buffer holds is the smallest possible lie: for the 4-byte buffer below it
  // claims 5. Believing it would move the caller's position past the end of the memory.
  KResult<size_t> read(lib::MutBytes buf) override { return buf.size() + 1; }
};
class LyingWriter : public kio::Write {
 public:
  KResult<size_t> write(lib::Bytes buf) override { return buf.size() + 1; }
  KResult<void> flush() override { return lib::Ok(); }
};

TEST(ReadDefaultsDeath, OverReportingStreamsStop) {
  uint8_t buf[4];
  EXPECT_DEATH(
      {
        LyingReader r;
        (void)r.read_exact(lib::MutBytes(buf, 4));
      },
      "more bytes");
  EXPECT_DEATH(
      {
        LyingReader r;
        lib::Vec<uint8_t> v;
        (void)r.read_to_end(v);
      },
      "more bytes");
  EXPECT_DEATH(
      {
        LyingWriter w;
        (void)w.write_all(B("abc"));
      },
      "more bytes");
}

TEST(WriteDefaults, WriteAll) {
  ChunkedWriter w;
  // For "hello" this gives an interruption, then "he", then an interruption as raw errno, then
  // "llo" in an unscripted write. The output must hold each byte once.
  w.script = {Step::err(KErrorKind::Interrupted), Step::n(2), Step::err(raw_eintr())};
  ASSERT_OK(w.write_all(B("hello")));
  EXPECT_EQ(w.out, "hello");

  ChunkedWriter zero;
  // A write that accepts nothing from a non-empty input has to become an error, or write_all would
  // loop without progress.
  zero.script = {Step::n(0)};
  EXPECT_ERR(zero.write_all(B("x")), WriteZero);
  ChunkedWriter untouched;
  ASSERT_OK(untouched.write_all(B("")));
  EXPECT_EQ(untouched.calls, 0u);

  ChunkedWriter broken;
  broken.script = {Step::n(1), Step::err(KErrorKind::BrokenPipe)};
  EXPECT_ERR(broken.write_all(B("abc")), BrokenPipe);
  EXPECT_EQ(broken.out, "a");
}

TEST(WriteDefaults, WriteFmt) {
  lib::Vec<uint8_t> v;
  VecWriter w(v);
  ASSERT_OK(w.write_fmt("hello {}", 7));
  EXPECT_EQ(S(v), "hello 7");
  // The writer appends to the vector, so it is emptied between the cases to compare each result
  // alone.
  v.clear();
  ASSERT_OK(w.write_fmt("num={}", 42));
  EXPECT_EQ(S(v), "num=42");
  v.clear();
  ASSERT_OK(w.write_fmt(lib::fmt::format_args("{}-{}", 1, "two")));
  EXPECT_EQ(S(v), "1-two");
}

TEST(WriteDefaults, WriteFmtStopsAtTheFirstFailingPiece) {
  ChunkedWriter w;
  // SIZE_MAX puts no limit on the first write, so it takes the whole literal "a". Literals and
  // arguments reach the stream as separate writes: the second call carries "1" and fails, and "b",
  // "2" and "c" are not attempted.
  w.script = {Step::n(SIZE_MAX), Step::err(KErrorKind::BrokenPipe)};
  EXPECT_ERR(w.write_fmt("a{}b{}c", 1, 2), BrokenPipe);
  EXPECT_EQ(w.out, "a");
  EXPECT_EQ(w.calls, 2u);  // the failing write was the last one: formatting ended there
}

// Reports a formatting error although no write has failed, so write_fmt has no stream error to
// hand back and stops instead.
struct FailingHook {
  lib::fmt::Result fmt_display(lib::fmt::Formatter&) const { return lib::Err(lib::fmt::Error{}); }
};

TEST(WriteDefaultsDeath, HookErrorWithoutStreamErrorStops) {
  EXPECT_DEATH(
      {
        lib::Vec<uint8_t> v;
        VecWriter w(v);
        (void)w.write_fmt("x{}", FailingHook{});
      },
      "a formatting trait implementation returned an error when the underlying stream did not");
}

TEST(ReadToString, FreeFunction) {
  // No valid UTF-8 text contains 0xFF or 0xFE, so the whole input is rejected.
  const uint8_t bad[] = {0xFF, 0xFE, 0x80};
  SliceReader r1(lib::Bytes(bad, 3));
  EXPECT_ERR(kio::read_to_string(r1), IllegalBytes);
  SliceReader r2(B("standalone test"));
  auto s = kio::read_to_string(r2);
  ASSERT_OK(s);
  EXPECT_EQ(S(*s), "standalone test");
}

TEST(ReadToString, AppendRules) {
  // Valid bytes are kept together with the reader's error; invalid ones are rolled back.
  {
    // The first read delivers all of "ok" and the second fails. The text received is valid, so it
    // stays after "x" and the reader's error is returned.
    ChunkedReader r("ok");
    r.script = {Step::n(SIZE_MAX), Step::err(KErrorKind::BrokenPipe)};
    lib::String s = lib::String::from("x");
    EXPECT_ERR(r.read_to_string(s), BrokenPipe);
    EXPECT_EQ(S(s), "xok");
  }
  {
    // 0xC3 starts a two-byte character whose second byte does not arrive. The text is checked even
    // though the read failed: the lone byte is dropped, yet the caller gets BrokenPipe, not
    // IllegalBytes.
    ChunkedReader r("\xC3");  // half a character, then an error
    r.script = {Step::n(SIZE_MAX), Step::err(KErrorKind::BrokenPipe)};
    lib::String s = lib::String::from("x");
    EXPECT_ERR(r.read_to_string(s), BrokenPipe);
    EXPECT_EQ(S(s), "x");
  }
  {
    // 0x80 can only continue a character. The valid "tail" behind it is discarded too, because the
    // rollback covers everything this call appended.
    ChunkedReader r("\x80tail");  // invalid from the first byte
    lib::String s = lib::String::from("keep");
    EXPECT_ERR(r.read_to_string(s), IllegalBytes);
    EXPECT_EQ(S(s), "keep");
  }
  {
    // A character split across reads is judged whole.
    ChunkedReader r("a\xC3\xA9z", 1, 1);
    // With one byte per read, 0xC3 and 0xA9 arrive separately. Checking each piece alone would
    // reject a valid character.
    lib::String s;
    ASSERT_OK(r.read_to_string(s));
    EXPECT_EQ(S(s), "a\xC3\xA9z");
  }
}

// ---- default_read_to_end: allocation and window rules ----

TEST(ReadToEnd, EmptySourceDoesNotAllocate) {
  ChunkedReader r("");
  lib::Vec<uint8_t> v;
  auto n = r.read_to_end(v);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  // The end of the source is found by reading into a small buffer outside the vector, so an empty
  // source costs no heap memory.
  EXPECT_EQ(v.capacity(), 0u);
}

TEST(ReadToEnd, ExactlySizedVectorIsNotGrown) {
  SliceReader src(B("Hello, World!"));
  ChunkedReader r("Hello, World!");
  lib::Vec<uint8_t> v;
  ASSERT_TRUE(v.try_reserve_exact(13).is_ok());
  // After 13 bytes the vector is full, but only one more read can tell whether the source has
  // ended. That read must not go through the vector, which would have to grow for it.
  auto n = r.read_to_end(v);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(S(v), "Hello, World!");
  EXPECT_EQ(v.capacity(), 13u);

  lib::Vec<uint8_t> w;
  ASSERT_TRUE(w.try_reserve_exact(13).is_ok());
  auto m = src.read_to_end(w);
  ASSERT_OK(m);
  EXPECT_EQ(*m, 13u);
  EXPECT_EQ(S(w), "Hello, World!");
}

TEST(ReadToEnd, AppendsAfterExistingBytesAndCountsOnlyNewOnes) {
  ChunkedReader r(random_bytes(5000, 3), 2, 700);
  lib::Vec<uint8_t> v = V("prefix");
  auto n = r.read_to_end(v);
  ASSERT_OK(n);
  // The vector ends up with 5006 bytes, but the 6 of "prefix" are not part of the result.
  EXPECT_EQ(*n, 5000u);
  EXPECT_EQ(S(v), "prefix" + random_bytes(5000, 3));
}

TEST(ReadToEnd, BytesReceivedBeforeAnErrorStay) {
  ChunkedReader r("abcdef");
  r.script = {Step::n(3), Step::err(KErrorKind::ConnectionReset)};
  lib::Vec<uint8_t> v;
  // Unlike read_to_string there is no validity to protect, so nothing is rolled back on an error.
  EXPECT_ERR(r.read_to_end(v), ConnectionReset);
  EXPECT_EQ(S(v), "abc");
}

TEST(ReadToEnd, ShortReadsNeverGetAWindowAboveTheDefault) {
  ChunkedReader r(random_bytes(20000, 4), 5, 100);
  lib::Vec<uint8_t> v;
  ASSERT_OK(r.read_to_end(v));
  EXPECT_EQ(S(v), random_bytes(20000, 4));
  // offered holds the buffer size passed to each read. Reads that leave their window partly empty
  // give no reason to enlarge it.
  for (size_t o : r.offered) EXPECT_LE(o, kio::DEFAULT_BUF_SIZE);
}

TEST(ReadToEnd, FullReadsDoubleTheWindow) {
  // Without a piece limit the reader fills whatever it is offered, which is the condition for the
  // window to grow.
  ChunkedReader r(random_bytes(100000, 5));
  lib::Vec<uint8_t> v;
  ASSERT_OK(r.read_to_end(v));
  EXPECT_EQ(S(v), random_bytes(100000, 5));
  size_t largest = 0;
  for (size_t o : r.offered) largest = std::max(largest, o);
  EXPECT_GT(largest, kio::DEFAULT_BUF_SIZE);
}

TEST(ReadToEnd, SizeHintSetsTheWindow) {
  ChunkedReader r(random_bytes(10000, 6));
  lib::Vec<uint8_t> v;
  ASSERT_OK(kio::default_read_to_end(r, v, size_t{5000}));  // 5000 + 1024 -> 6144
  EXPECT_EQ(S(v), random_bytes(10000, 6));
  size_t largest = 0;
  for (size_t o : r.offered) largest = std::max(largest, o);
  // 5000 + 1024 = 6024, rounded up to 6144. The source holds more than one such window, so the
  // first read fills it completely, and still no larger window follows: a hint fixes the size.
  EXPECT_EQ(largest, 6144u);
}

// A reader with its own read_buf that records how much of each window it finds initialised.
class InitRecordingReader : public kio::Read {
 public:
  explicit InitRecordingReader(size_t total) : left_(total) {}
  std::vector<std::pair<size_t, size_t>> seen;  // (capacity, initialised) per call
  KResult<size_t> read(lib::MutBytes buf) override {
    // At most 10 bytes per call, so the 100 bytes need many passes. Both read functions draw on
    // the same left_ count.
    size_t n = std::min<size_t>({buf.size(), left_, 10});
    std::memset(buf.data(), 'x', n);
    left_ -= n;
    return n;
  }
  KResult<void> read_buf(kio::FillCursor c) override {
    seen.push_back({c.capacity(), c.init_len()});
    size_t n = std::min<size_t>({c.capacity(), left_, 10});
    // Initialises the whole window but fills only n bytes of it.
    lib::MutBytes tail = c.ensure_init();
    std::memset(tail.data(), 'x', n);
    // When left_ is 0 this advances by nothing, and a read_buf that succeeds without filling
    // anything means end of input.
    c.advance(n);
    left_ -= n;
    return lib::Ok();
  }

 private:
  size_t left_;
};

TEST(ReadToEnd, ZeroedBytesAreCarriedToTheNextWindow) {
  InitRecordingReader r(100);
  lib::Vec<uint8_t> v;
  // Room for 1000 bytes keeps the vector from growing during the test, since new storage would not
  // hold the zeroed bytes being tracked.
  ASSERT_TRUE(v.try_reserve_exact(1000).is_ok());
  ASSERT_OK(r.read_to_end(v));
  EXPECT_EQ(v.len(), 100u);
  // Three calls are needed for both branches of the loop below to run: the step from an
  // uninitialised window, and the step from a partly used one.
  ASSERT_GE(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[0].second, 0u);
  // After a pass that initialised its whole window and filled 10 bytes, the rest of that
  // window is known to be initialised.
  for (size_t i = 1; i < r.seen.size(); ++i)
    EXPECT_EQ(r.seen[i].second,
              r.seen[i - 1].second == 0 ? r.seen[i - 1].first - 10 : r.seen[i - 1].second - 10)
        << "call " << i;
}

TEST(ReadToEnd, VectorThatCannotGrowGivesNoMemoryAndKeepsItsBytes) {
  ChunkedReader r(random_bytes(100, 8));
  lib::Vec<uint8_t> v;
  lib::testing::alloc_fail_after = 1;  // the probe's 32 bytes get room, nothing more
  auto res = r.read_to_end(v);
  // Restored before the checks, so that they do not run while allocations fail.
  lib::testing::alloc_fail_after = -1;
  EXPECT_ERR(res, NoMemory);
  // These 32 bytes have already left the reader, so dropping them on the failure would lose data.
  EXPECT_EQ(S(v), random_bytes(100, 8).substr(0, 32));
}

// ---- Byte slice ----

TEST(SliceReader, ReadAndReadExactOfOneByte) {
  SliceReader r(B("xyz"));
  uint8_t b;
  auto n = r.read(lib::MutBytes(&b, 1));
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(b, 'x');
  ASSERT_OK(r.read_exact(lib::MutBytes(&b, 1)));
  EXPECT_EQ(b, 'y');
  EXPECT_EQ(S(r.as_bytes()), "z");
}

TEST(SliceReader, ShortSourceRules) {
  uint8_t buf[6] = {'-', '-', '-', '-', '-', '-'};
  SliceReader r(B("abcde"));
  // The slice knows its length beforehand, so it fails without copying, yet it still uses up the
  // source. The default read_exact instead leaves a partial result in the buffer.
  EXPECT_ERR(r.read_exact(lib::MutBytes(buf, 6)), UnexpectedEof);
  EXPECT_TRUE(r.as_bytes().empty());
  EXPECT_EQ(S(lib::Bytes(buf, 6)), "------");  // nothing copied

  SliceReader r2(B("abcde"));
  FillBuffer fb(lib::MutBytes(buf, 6));
  // Here the cursor can record a partial fill, so the 5 available bytes are copied before the
  // error.
  EXPECT_ERR(r2.read_buf_exact(fb.unfilled()), UnexpectedEof);
  EXPECT_EQ(S(fb.filled()), "abcde");
  EXPECT_TRUE(r2.as_bytes().empty());
}

TEST(SliceReader, ReadBufAndReadToEnd) {
  SliceReader r(B("abcdef"));
  uint8_t mem[4];
  FillBuffer fb(lib::MutBytes(mem, 4));
  ASSERT_OK(r.read_buf(fb.unfilled()));
  EXPECT_EQ(S(fb.filled()), "abcd");
  lib::Vec<uint8_t> v;
  auto n = r.read_to_end(v);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(S(v), "ef");
}

TEST(SliceReader, ReadToStringChecksBeforeConsuming) {
  const uint8_t bad[] = {'a', 0xFF};
  SliceReader r(lib::Bytes(bad, 2));
  lib::String s = lib::String::from("keep");
  EXPECT_ERR(r.read_to_string(s), IllegalBytes);
  EXPECT_EQ(S(s), "keep");
  // Both bytes are still unread: the slice checks its text before moving on, so the caller can
  // fetch the same data as raw bytes.
  EXPECT_EQ(r.as_bytes().size(), 2u);
}

TEST(SliceReader, NoMemoryLeavesSourceAndTargetUnchanged) {
  SliceReader r(B("abcdef"));
  lib::Vec<uint8_t> v;
  lib::String s;
  // Zero makes the very next allocation fail. Memory has to be obtained before the source is
  // advanced, otherwise the 6 bytes would be gone from both sides.
  lib::testing::alloc_fail_after = 0;
  auto a = r.read_to_end(v);
  auto b = r.read_to_string(s);
  lib::testing::alloc_fail_after = -1;
  EXPECT_ERR(a, NoMemory);
  EXPECT_ERR(b, NoMemory);
  EXPECT_EQ(r.as_bytes().size(), 6u);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(s.is_empty());
}

TEST(SliceWriter, WriteAndWriteAll) {
  uint8_t mem[4];
  SliceWriter w(lib::MutBytes(mem, 4));
  auto n = w.write(B("abcd"));
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(S(lib::Bytes(mem, 4)), "abcd");
  // A full target is not an error for a single write, which reports 0 bytes taken. write_all below
  // turns that same 0 into WriteZero.
  auto full = w.write(B("e"));
  ASSERT_OK(full);
  EXPECT_EQ(*full, 0u);

  uint8_t mem2[3];
  SliceWriter w2(lib::MutBytes(mem2, 3));
  EXPECT_ERR(w2.write_all(B("xyzw")), WriteZero);
  EXPECT_EQ(S(lib::Bytes(mem2, 3)), "xyz");  // the part that fitted stays written
  EXPECT_EQ(w2.remaining_mut(), 0u);
  EXPECT_TRUE(w2.is_full());
}

TEST(VecWriter, AppendsEverything) {
  lib::Vec<uint8_t> v;
  VecWriter w(v);
  ASSERT_OK(w.write(B("Hello")));
  ASSERT_OK(w.write_all(B(" World")));
  ASSERT_OK(w.flush());
  EXPECT_EQ(S(v), "Hello World");
  // The limit is the largest size a vector may reach, less the 11 bytes it already holds (5 + 6).
  EXPECT_EQ(w.remaining_mut(), static_cast<size_t>(PTRDIFF_MAX) - 11);

  lib::testing::alloc_fail_after = 0;
  // 100 bytes are enough to force the vector to grow. The temporary string lives until the end of
  // this statement, so its bytes stay valid during the call.
  auto r = w.write(B(std::string(100, 'x')));
  lib::testing::alloc_fail_after = -1;
  EXPECT_ERR(r, NoMemory);
  EXPECT_EQ(S(v), "Hello World");
}

// ---- Owning pointers and references ----

TEST(Forwarding, BoxedStreamsUseTheTargetsOwnOperations) {
  lib::Box<kio::Read> r = lib::Box<SliceReader>::make(B("abcde"));
  uint8_t buf[6];
  EXPECT_ERR(r->read_exact(lib::MutBytes(buf, 6)), UnexpectedEof);  // slice rule: empties

  lib::Box<kio::Read> r2 = lib::Box<SliceReader>::make(B("text"));
  lib::String s;
  ASSERT_OK(r2->read_to_string(s));
  EXPECT_EQ(S(s), "text");

  lib::Box<kio::Write> w = lib::Box<kio::Cursor<lib::Vec<uint8_t>>>::make(lib::Vec<uint8_t>{});
  ASSERT_OK(w->write(B("a")));
  ASSERT_OK(w->write_all(B("b")));
  ASSERT_OK(w->write_fmt("{}", 'c'));
  ASSERT_OK(w->flush());
  // The Write interface gives no access to the vector. The downcast is valid because the box was
  // made from exactly this cursor type.
  auto& cur = static_cast<kio::Cursor<lib::Vec<uint8_t>>&>(*w);
  EXPECT_EQ(S(cur.get_ref()), "abc");
}

TEST(Forwarding, ByRefAndBoxedForwardEveryOperation) {
  kio::Cursor<lib::Vec<uint8_t>> c(V("line1\nline2\n"));
  // The wrapper refers to c and keeps no position of its own, so each move made through ref shows
  // up in c.position().
  auto ref = kio::by_ref(c);
  lib::String line;
  ASSERT_OK(ref.read_line(line));
  EXPECT_EQ(S(line), "line1\n");
  EXPECT_EQ(*ref.stream_position(), 6u);
  EXPECT_EQ(c.position(), 6u);
  ASSERT_OK(ref.rewind());
  EXPECT_EQ(*ref.stream_len(), 12u);
  ASSERT_OK(ref.seek_relative(2));
  EXPECT_EQ(c.position(), 2u);
  // Moving from offset 2 to the end makes the next write append. Without it, "3" would overwrite
  // the "n" of "line1".
  ASSERT_OK(ref.seek(kio::SeekFrom::End(0)));
  ASSERT_OK(ref.write_fmt("{}", 3));
  EXPECT_EQ(S(c.get_ref()), "line1\nline2\n3");
  EXPECT_EQ(ref.remaining(), 0u);

  kio::Boxed<kio::Cursor<lib::Vec<uint8_t>>> owned(
      lib::Box<kio::Cursor<lib::Vec<uint8_t>>>::make(V("a\nb")));
  // lines() takes over the boxed cursor. The last line "b" has no newline and still counts, and no
  // empty line follows it.
  auto lines = std::move(owned).lines();
  EXPECT_EQ(S(lines.next()->unwrap()), "a");
  EXPECT_EQ(S(lines.next()->unwrap()), "b");
  EXPECT_TRUE(lines.next().is_none());
}

}  // namespace
}  // namespace kio_test
