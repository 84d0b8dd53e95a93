// Seek and BufRead: the defaults, delimiter-driven reading, and the Split and Lines
// iterators.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufReader;
using kio::Cursor;
using kio::SeekFrom;
using kio::SliceReader;

// Collects the lines as strings. The reader is moved from even when it is an lvalue, and unwrap
// stops the test on an error item, so this suits only input that reads without failing.
template <class B>
std::vector<std::string> all_lines(B&& reader) {
  std::vector<std::string> out;
  auto lines = std::move(reader).lines();
  while (auto item = lines.next()) out.push_back(S(item->unwrap()));
  return out;
}

// The same for split: the items come without their delimiter, and the reader is used up.
template <class B>
std::vector<std::string> all_items(B&& reader, uint8_t delim) {
  std::vector<std::string> out;
  auto split = std::move(reader).split(delim);
  while (auto item = split.next()) out.push_back(S(item->unwrap()));
  return out;
}

// A carriage return goes only together with the line feed after it, so the final "c\r" keeps its
// own. Each input runs through a BufReader and straight from the slice, and both must agree.
TEST(Lines, LineEndsAreRemoved) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"hello\r\nworld\r\n", {"hello", "world"}},
      {"line1\nline2\nline3\n", {"line1", "line2", "line3"}},
      {"first\nsecond", {"first", "second"}},
      {"a\rb\nc\r", {"a\rb", "c\r"}},  // a carriage return alone stays
      {"\n\n", {"", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_lines(BufReader(SliceReader(B(c.input)))), c.lines) << c.input;
    EXPECT_EQ(all_lines(SliceReader(B(c.input))), c.lines) << c.input;
  }
}

// A delimiter ends an item rather than separating two, so "XX" gives two empty items, not three,
// and an input with or without a final X gives the same list.
TEST(Split, TrailingDelimiterGivesNoEmptyItem) {
  struct Case {
    std::string input;
    std::vector<std::string> items;
  } cases[] = {
      {"aXbXcX", {"a", "b", "c"}},
      {"aXbXc", {"a", "b", "c"}},
      {"", {}},
      {"XX", {"", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_items(Cursor<lib::Bytes>(B(c.input)), 'X'), c.items) << c.input;
}

// A buffered reader whose fill_buf fails once in the middle.
class FailingOnce final : public kio::Read, public kio::BufRead<FailingOnce> {
 public:
  explicit FailingOnce(std::string data, size_t fail_at)
      : data_(std::move(data)), fail_at_(fail_at) {}
  KResult<size_t> read(lib::MutBytes) override { return size_t{0}; }
  // The failure leaves pos_ alone, so the next call carries on from the same offset and no data is
  // lost. With "abcd\nef" and 2, the calls offer "ab", then the error, then "cd\nef".
  KResult<lib::Bytes> fill_buf() {
    if (pos_ == fail_at_ && !failed_) {
      failed_ = true;
      return lib::Err(KErrorKind::Io);
    }
    size_t end = pos_ < fail_at_ ? fail_at_ : data_.size();  // stops short of the failure
    return B(data_).slice(pos_, end);
  }
  // There is no clamping here: callers must not consume more than the last fill_buf offered.
  void consume(size_t n) { pos_ += n; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_at_;
  bool failed_ = false;
};

TEST(ReadUntil, ErrorKeepsWhatWasAppendedAndDoesNotEndIteration) {
  FailingOnce r("abcd\nef", 2);
  lib::Vec<uint8_t> v;
  EXPECT_ERR(r.read_until('\n', v), Io);
  EXPECT_EQ(S(v), "ab");
  auto n = r.read_until('\n', v);
  ASSERT_OK(n);
  // The count covers this call alone, "cd\n", not the five bytes now in the vector.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(S(v), "abcd\n");

  // The first fill offers "ab\nc". After the line "ab", the "c" is consumed before the error at
  // offset 4, so the next line starts at "d". The error comes out as an item, and None only at the
  // real end.
  auto lines = FailingOnce("ab\ncd", 4).lines();
  EXPECT_EQ(S(lines.next()->unwrap()), "ab");
  auto failed = lines.next();
  ASSERT_TRUE(failed.is_some());
  EXPECT_ERR(*failed, Io);
  EXPECT_EQ(S(lines.next()->unwrap()), "d");  // "c" went into the failed line's attempt
  EXPECT_TRUE(lines.next().is_none());
}

TEST(ReadUntil, OnCursor) {
  Cursor<lib::Bytes> c(B("Hello, World!"));
  lib::Vec<uint8_t> v;
  auto n = c.read_until(',', v);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(S(v), "Hello,");
  // Without the delimiter, read_until takes all 12 remaining bytes and still succeeds; only the 0
  // of the next call marks the end.
  Cursor<lib::Bytes> none(B("no delimiter"));
  lib::Vec<uint8_t> w;
  EXPECT_EQ(*none.read_until(';', w), 12u);
  EXPECT_EQ(*none.read_until(';', w), 0u);
}

// The line feed at index 4321 makes a line of 4322 bytes. A buffer of seven bytes needs at least
// 618 fills for it, so the search must carry on across each of them.
TEST(ReadUntil, LongRunsAcrossManyRefills) {
  std::string data(5000, 'a');
  data[4321] = '\n';
  BufReader r(7, ChunkedReader(data, 9, 5));
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*r.read_until('\n', v), 4322u);
  EXPECT_EQ(S(v), data.substr(0, 4322));
}

// The delimiter is skipped and counted: "abcX" and "defX" are 4 each, then "gh" is 2.
TEST(SkipUntil, CountsTheDelimiter) {
  SliceReader r(B("abcXdefXgh"));
  EXPECT_EQ(*r.skip_until('X'), 4u);
  EXPECT_EQ(*r.skip_until('X'), 4u);
  EXPECT_EQ(*r.skip_until('X'), 2u);  // up to the end
  EXPECT_EQ(*r.skip_until('X'), 0u);
}

TEST(ReadLine, KeepsTheLineFeed) {
  SliceReader r(B("hello\nworld\n"));
  lib::String s;
  EXPECT_EQ(*r.read_line(s), 6u);
  EXPECT_EQ(S(s), "hello\n");
  // read_line appends, so without this the second line would follow the first in the same string.
  s.clear();
  EXPECT_EQ(*r.read_line(s), 6u);
  EXPECT_EQ(S(s), "world\n");
  EXPECT_EQ(*r.read_line(s), 0u);
}

// The byte 0xFF never occurs in UTF-8. The string returns to its old content, but the bad line is
// gone from the reader, so a caller can go on with the next one.
TEST(ReadLine, InvalidUtf8IsRolledBackButConsumed) {
  const uint8_t data[] = {'o', 'k', 0xFF, '\n', 'n', 'e', 'x', 't'};
  SliceReader r(lib::Bytes(data, sizeof data));
  lib::String s = lib::String::from("pre");
  EXPECT_ERR(r.read_line(s), IllegalBytes);
  EXPECT_EQ(S(s), "pre");
  EXPECT_EQ(S(r.as_bytes()), "next");
}

// fill_buf and has_data_left consume nothing; only consume moves the reader on.
TEST(BufRead, SliceFillAndConsumeAndHasDataLeft) {
  SliceReader r(B("abcdef"));
  EXPECT_EQ(S(*r.fill_buf()), "abcdef");
  r.consume(2);
  EXPECT_EQ(S(*r.fill_buf()), "cdef");
  EXPECT_TRUE(*r.has_data_left());
  r.consume(4);
  EXPECT_FALSE(*r.has_data_left());
}

TEST(Seek, CursorOperations) {
  Cursor<lib::Vec<uint8_t>> c(V("0123456789"));
  EXPECT_EQ(*c.seek(SeekFrom::Start(5)), 5u);
  EXPECT_EQ(*c.seek(SeekFrom::Current(3)), 8u);
  EXPECT_EQ(*c.seek(SeekFrom::Current(-2)), 6u);
  EXPECT_EQ(*c.seek(SeekFrom::End(0)), 10u);
  EXPECT_EQ(*c.seek(SeekFrom::End(-3)), 7u);
  ASSERT_OK(c.rewind());
  EXPECT_EQ(c.position(), 0u);
  c.set_position(5);
  ASSERT_OK(c.seek_relative(3));
  EXPECT_EQ(*c.stream_position(), 8u);
  ASSERT_OK(c.seek_relative(-5));
  EXPECT_EQ(*c.stream_position(), 3u);
  // The length is the whole size, not what is left, and asking for it must not depend on the
  // position: it is 10 both from 3 and from the end.
  EXPECT_EQ(*c.stream_len(), 10u);
  ASSERT_OK(c.seek(SeekFrom::End(0)));
  EXPECT_EQ(*c.stream_len(), 10u);

  Cursor<lib::Vec<uint8_t>> zeros(lib::Vec<uint8_t>{});
  // The vector grows after the cursor was built, so the end has to be measured from its present
  // size.
  ASSERT_TRUE(zeros.get_mut().try_resize(100, 0).is_ok());
  ASSERT_OK(zeros.seek(SeekFrom::End(0)));
  EXPECT_EQ(*zeros.stream_len(), 100u);
  EXPECT_EQ(zeros.position(), 100u);
}

// A stream that supplies only `seek`, like a file: length and position come from it.
class SeekOnly final : public kio::Seek<SeekOnly> {
 public:
  uint64_t pos = 0;
  uint64_t len = 50;
  size_t seeks = 0;
  KResult<uint64_t> seek(SeekFrom from) {
    ++seeks;
    switch (from.tag()) {
      case SeekFrom::Tag::Start:
        pos = from.start_offset();
        break;
      case SeekFrom::Tag::End:
        // The signed offset is converted to unsigned and the sum wraps modulo 2^64, so End(-1)
        // gives 49.
        pos = len + from.offset();
        break;
      case SeekFrom::Tag::Current:
        pos = pos + from.offset();
        break;
    }
    return pos;
  }
};

// The default stream_len can learn the length only by seeking to the end, so it must seek back; 7
// before and after shows it does.
TEST(Seek, DefaultsThroughSeekRestoreThePosition) {
  SeekOnly s;
  s.pos = 7;
  EXPECT_EQ(*s.stream_len(), 50u);
  EXPECT_EQ(s.pos, 7u);
  EXPECT_EQ(*s.stream_position(), 7u);
  ASSERT_OK(s.seek_relative(-2));
  EXPECT_EQ(s.pos, 5u);
  ASSERT_OK(s.rewind());
  EXPECT_EQ(s.pos, 0u);
  static_assert(kio::SeekStream<SeekOnly>);
  static_assert(!kio::SeekStream<SliceReader>);
}

TEST(SeekFrom, VariantsCompareAndPrint) {
  EXPECT_EQ(SeekFrom::Start(3), SeekFrom::Start(3));
  // The same number means different places from different origins, so the variant takes part in
  // the comparison.
  EXPECT_NE(SeekFrom::Start(3), SeekFrom::Current(3));
  EXPECT_NE(SeekFrom::End(-1), SeekFrom::Current(-1));
  EXPECT_EQ(SeekFrom::End(-3).offset(), -3);
  EXPECT_EQ(S(lib::format("{:?}", SeekFrom::Start(5))), "Start(5)");
  EXPECT_EQ(S(lib::format("{:?}", SeekFrom::End(-3))), "End(-3)");
  EXPECT_EQ(S(lib::format("{:?}", SeekFrom::Current(2))), "Current(2)");
}

TEST(Forwarding, ReferenceAndBoxedCursorReadLinesAndSeekLikeTheCursor) {
  Cursor<lib::Bytes> c(B("one\ntwo\n"));
  auto ref = kio::by_ref(c);
  ASSERT_OK(ref.seek(SeekFrom::Start(4)));
  // The wrapper is used up by lines(), but the position lives in c. This second wrapper therefore
  // starts at 4, where the seek through the first one left it.
  EXPECT_EQ(all_lines(kio::by_ref(c)), std::vector<std::string>{"two"});
  EXPECT_EQ(c.position(), 8u);
  EXPECT_EQ(*ref.stream_len(), 8u);

  kio::Boxed<Cursor<lib::Bytes>> boxed(lib::Box<Cursor<lib::Bytes>>::make(B("x\ny")));
  ASSERT_OK(boxed.seek(SeekFrom::End(-1)));
  EXPECT_EQ(*boxed.stream_position(), 2u);
  // The seek above left the position at 2; without the rewind only "y" would be read.
  ASSERT_OK(boxed.rewind());
  EXPECT_EQ(all_lines(std::move(boxed)), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace kio_test
