// Buffers that know their size, one-step transfers, and closure streams.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufReader;
using kio::BufWriter;
using kio::Cursor;
using kio::FillBuffer;
using kio::SliceReader;
using kio::SliceWriter;
using kio::VecWriter;

// A source without a rule of its own (like a user-memory buffer): a Read that knows what is
// left, recording the reads.
class UserSource final : public kio::Read, public kio::IoBuf {
 public:
  explicit UserSource(std::string data) : data_(std::move(data)) {}
  std::vector<size_t> offered;
  KResult<size_t> read(lib::MutBytes buf) override {
    offered.push_back(buf.size());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t remaining() const override { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A sink without a rule of its own: a Write that knows its room.
class UserSink final : public kio::Write, public kio::IoBufMut {
 public:
  explicit UserSink(size_t room) : room_(room) {}
  std::string out;
  KResult<size_t> write(lib::Bytes buf) override {
    size_t n = std::min(buf.size(), room_);
    out += S(buf.first(n));
    room_ -= n;
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return room_; }

 private:
  size_t room_;
};

TEST(Remaining, CountsFollowTheObject) {
  SliceReader s(B("abc"));
  EXPECT_EQ(s.remaining(), 3u);
  uint8_t mem[5];
  SliceWriter m(lib::MutBytes(mem, 5));
  EXPECT_EQ(m.remaining(), 5u);
  EXPECT_EQ(m.remaining_mut(), 5u);

  Cursor<lib::Bytes> c(B("abcd"));
  c.set_position(4);
  EXPECT_TRUE(c.is_empty());
  c.set_position(100);
  EXPECT_TRUE(c.is_empty());
  Cursor<lib::MutBytes> cm(lib::MutBytes(mem, 5));
  EXPECT_EQ(cm.remaining_mut(), 5u);
  cm.set_position(5);
  EXPECT_TRUE(cm.is_full());
  EXPECT_EQ(cm.remaining_mut(), 0u);
}

TEST(WriteTo, ByteSliceIsWrittenWholeAndNotShortened) {
  SliceReader src(B("abcd"));
  lib::Vec<uint8_t> v;
  VecWriter w(v);
  auto n = kio::write_to(src, w);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(S(v), "abcd");
  EXPECT_EQ(src.remaining(), 4u);
}

TEST(WriteTo, BufferedReaderWritesItsBuffer) {
  BufReader r(8, Cursor<lib::Bytes>(B("12")));
  lib::Vec<uint8_t> v;
  VecWriter w(v);
  auto n = kio::write_to(r, w);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(S(v), "12");
  EXPECT_EQ(*kio::write_to(r, w), 0u);

  // Only the accepted bytes are consumed.
  BufReader r2(8, Cursor<lib::Bytes>(B("abcdef")));
  ChunkedWriter partial;
  partial.script = {Step::n(2)};
  EXPECT_EQ(*kio::write_to(r2, partial), 2u);
  EXPECT_EQ(S(r2.buffer()), "cdef");
}

TEST(WriteTo, GenericSourceMovesOneBoundedStep) {
  UserSource big(random_bytes(5000, 1));
  ChunkedWriter w;
  EXPECT_EQ(*kio::write_to(big, w), 2048u);
  EXPECT_EQ(w.out, random_bytes(5000, 1).substr(0, 2048));
  EXPECT_EQ(big.offered, std::vector<size_t>{2048});

  UserSource small(random_bytes(100, 2));
  ChunkedWriter w2;
  EXPECT_EQ(*kio::write_to(small, w2), 100u);
  EXPECT_EQ(small.offered, std::vector<size_t>{100});  // bounded by what is left

  UserSource empty("");
  ChunkedWriter w3;
  EXPECT_EQ(*kio::write_to(empty, w3), 0u);
  EXPECT_EQ(w3.calls, 0u);
}

TEST(WriteTo, WriterCountIsTheResultAndNothingIsRetried) {
  UserSource src("abcdef");
  ChunkedWriter w;
  w.script = {Step::n(3)};
  EXPECT_EQ(*kio::write_to(src, w), 3u);
  EXPECT_EQ(src.remaining(), 0u);  // the reader gave up all six; three reached the writer

  UserSource src2("abc");
  ChunkedWriter w2;
  w2.script = {Step::err(KErrorKind::Interrupted)};
  EXPECT_ERR(kio::write_to(src2, w2), Interrupted);
  EXPECT_EQ(w2.calls, 1u);

  auto failing = kio::read_fn(
      [](lib::MutBytes) -> KResult<size_t> { return lib::Err(KErrorKind::Interrupted); });
  ChunkedWriter w3;
  EXPECT_ERR(kio::stack_buffer_transfer(failing, w3, 10), Interrupted);
}

TEST(ReadFrom, Rules) {
  // A buffered writer takes the bytes into its buffer and does not flush.
  BufWriter bw(8, Cursor<lib::Vec<uint8_t>>(lib::Vec<uint8_t>{}));
  SliceReader mn(B("mn"));
  EXPECT_EQ(*kio::read_from(bw, mn), 2u);
  EXPECT_EQ(S(bw.buffer()), "mn");
  EXPECT_TRUE(bw.get_ref().get_ref().empty());
  ASSERT_OK(bw.flush());
  auto inner = std::move(bw).into_inner();
  ASSERT_OK(inner);
  EXPECT_EQ(S(inner->get_ref()), "mn");

  // A fill cursor takes one read_buf.
  uint8_t mem[16];
  FillBuffer fb(lib::MutBytes(mem, 16));
  kio::FillCursor cursor = fb.unfilled();
  SliceReader five(B("12345"));
  EXPECT_EQ(*kio::read_from(cursor, five), 5u);
  EXPECT_EQ(S(fb.filled()), "12345");

  // A vector without spare capacity reads nothing.
  lib::Vec<uint8_t> full = V("ab");
  full.shrink_to_fit();
  ASSERT_EQ(full.len(), full.capacity());
  ChunkedReader r("xyz");
  EXPECT_EQ(*kio::read_from(full, r), 0u);
  EXPECT_EQ(r.reads, 0u);

  // A vector with spare capacity takes at most that, without growing.
  lib::Vec<uint8_t> room;
  ASSERT_TRUE(room.try_reserve_exact(4).is_ok());
  ChunkedReader r2("abcdefgh");
  EXPECT_EQ(*kio::read_from(room, r2), 4u);
  EXPECT_EQ(S(room), "abcd");
  EXPECT_EQ(room.capacity(), 4u);

  // A mutable slice takes one read into the whole slice and is not shortened.
  uint8_t mem2[3];
  SliceWriter sw(lib::MutBytes(mem2, 3));
  ChunkedReader r3("abcdef");
  EXPECT_EQ(*kio::read_from(sw, r3), 3u);
  EXPECT_EQ(sw.remaining_mut(), 3u);
  EXPECT_EQ(r3.reads, 1u);

  // The general rule: bounded by the sink's room, through its own write.
  UserSink sink(10);
  ChunkedReader r4(random_bytes(50, 3));
  EXPECT_EQ(*kio::read_from(sink, r4), 10u);
  EXPECT_EQ(r4.offered, std::vector<size_t>{10});
  EXPECT_EQ(sink.out, random_bytes(50, 3).substr(0, 10));
}

TEST(ReadFn, ReadBufZeroesTheTailOnceAndOffersAllOfIt) {
  std::vector<std::string> seen;
  auto r = kio::read_fn([&](lib::MutBytes buf) -> KResult<size_t> {
    seen.push_back(S(buf));
    buf[0] = 'z';
    return size_t{1};
  });
  uint8_t mem[4] = {'a', 'b', 'c', 'd'};
  FillBuffer fb(lib::MutBytes(mem, 4), 2);  // "ab" hold values already
  ASSERT_OK(r.read_buf(fb.unfilled()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string("ab\0\0", 4));
  EXPECT_EQ(S(fb.filled()), "z");
}

TEST(WriteFn, WriteAndFlush) {
  std::string got;
  int calls = 0;
  auto w = kio::write_fn([&](lib::Bytes b) -> KResult<size_t> {
    ++calls;
    size_t n = std::min<size_t>(b.size(), 2);
    got += S(b.first(n));
    return n;
  });
  ASSERT_OK(w.write_all(B("hello")));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(calls, 3);
  ASSERT_OK(w.flush());
  EXPECT_EQ(calls, 3);
  ASSERT_OK(w.write_fmt("{}!", 1));
  EXPECT_EQ(got, "hello1!");
}

TEST(ReadFn, FileLikeRunningOffsetThroughReadFrom) {
  std::string file = random_bytes(3000, 4);
  uint64_t offset = 0;
  auto r = kio::read_fn([&](lib::MutBytes buf) -> KResult<size_t> {
    size_t n = std::min<size_t>(buf.size(), file.size() - offset);
    std::memcpy(buf.data(), file.data() + offset, n);
    offset += n;
    return n;
  });
  UserSink user(5000);
  EXPECT_EQ(*kio::read_from(user, r), 2048u);  // one step
  EXPECT_EQ(*kio::read_from(user, r), 952u);
  EXPECT_EQ(*kio::read_from(user, r), 0u);
  EXPECT_EQ(user.out, file);
}

}  // namespace
}  // namespace kio_test
