// copy: results, and the path chosen for each pair of types, observed through
// instrumented streams (where their memory comes from and which operations are called).
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufReader;
using kio::BufWriter;
using kio::Cursor;
using kio::SliceReader;

// A reader that records which operations are called and into which memory it reads.
class ProbeReader final : public kio::Read {
 public:
  // `max_chunk` caps how much one call delivers, which forces a copy to take several reads however
  // large its buffer is.
  explicit ProbeReader(std::string data, size_t max_chunk = SIZE_MAX)
      : data_(std::move(data)), max_chunk_(max_chunk) {}
  struct Call {
    char op;  // 'r' read, 'b' read_buf, 'e' read_to_end
    // Kept for comparing addresses only. It is null for read_to_end, where the vector picks the
    // memory.
    const uint8_t* mem;
    size_t size;
  };
  std::vector<Call> calls;
  std::deque<KError> errors;  // returned (one per call) before any data

  KResult<size_t> read(lib::MutBytes buf) override {
    // Recorded before the error check, so failed calls appear in the list too.
    calls.push_back({'r', buf.data(), buf.size()});
    if (!errors.empty()) return lib::Err(pop());
    return take(buf.data(), buf.size());
  }
  KResult<void> read_buf(kio::FillCursor c) override {
    // The address must be noted before advance below moves the start of the unfilled part.
    calls.push_back({'b', c.uninit_mut().data(), c.capacity()});
    if (!errors.empty()) return lib::Err(pop());
    lib::MutBytes tail = c.ensure_init();
    // At the end of the data take returns 0 and the cursor does not move. An unfilled cursor with
    // a success result is how read_buf signals the end.
    c.advance(take(tail.data(), tail.size()));
    return lib::Ok();
  }
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& v) override {
    calls.push_back({'e', nullptr, 0});
    // The default loop calls back into this reader, so further entries can follow the 'e'. Tests
    // therefore look for an 'e' with any() and do not expect it to be the sole call.
    return kio::default_read_to_end(*this, v);
  }
  bool any(char op) const {
    for (const auto& c : calls)
      if (c.op == op) return true;
    return false;
  }

 private:
  KError pop() {
    KError e = errors.front();
    errors.pop_front();
    return e;
  }
  size_t take(uint8_t* dst, size_t n) {
    // The smallest of the space offered, the data left and the chunk limit. With 5000 bytes, a
    // limit of 700 and 4900 already taken, the result is 100, and after that 0.
    n = std::min({n, data_.size() - pos_, max_chunk_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::string data_;
  size_t pos_ = 0;
  size_t max_chunk_;
};

// A writer that records its calls and where the bytes it was given live.
class ProbeWriter final : public kio::Write {
 public:
  struct Call {
    char op;  // 'w' write, 'a' write_all
    const uint8_t* mem;
    size_t size;
  };
  std::vector<Call> calls;
  std::string out;
  // Accepts everything and does not fail, so the 'w' or 'a' in the list shows which operation copy
  // chose and not a retry after a short write.
  KResult<size_t> write(lib::Bytes b) override {
    calls.push_back({'w', b.data(), b.size()});
    out += S(b);
    return b.size();
  }
  KResult<void> write_all(lib::Bytes b) override {
    calls.push_back({'a', b.data(), b.size()});
    out += S(b);
    return lib::Ok();
  }
  KResult<void> flush() override { return lib::Ok(); }
};

// Half-open range test: the address just past the end, base + len, counts as outside.
bool inside(const uint8_t* p, const uint8_t* base, size_t len) {
  return p >= base && p < base + len;
}

TEST(Copy, Results) {
  SliceReader hello(B("Hello, World!"));
  Cursor<lib::Vec<uint8_t>> cur(lib::Vec<uint8_t>{});
  EXPECT_EQ(*kio::copy(hello, cur), 13u);
  EXPECT_EQ(S(cur.get_ref()), "Hello, World!");

  SliceReader empty(B(""));
  ProbeWriter w;
  EXPECT_EQ(*kio::copy(empty, w), 0u);
  EXPECT_TRUE(w.out.empty());

  SliceReader data(B("some data to copy"));
  lib::Vec<uint8_t> v;
  // A byte vector serves directly as the destination here, without a Cursor around it.
  EXPECT_EQ(*kio::copy(data, v), 17u);
  EXPECT_EQ(S(v), "some data to copy");
}

TEST(CopyPath, ByteSliceWritesItselfInOneWriteAll) {
  std::string text = random_bytes(10000, 1);
  SliceReader r(B(text));
  ProbeWriter w;
  EXPECT_EQ(*kio::copy(r, w), 10000u);
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0].op, 'a');
  // Equal addresses prove that the writer was given the source's own memory, with no buffer in
  // between.
  EXPECT_EQ(w.calls[0].mem, reinterpret_cast<const uint8_t*>(text.data()));
  // The slice counts as read once the write has succeeded.
  EXPECT_TRUE(r.as_bytes().empty());

  // A failed write_all leaves the slice where it was.
  SliceReader r2(B("abc"));
  ChunkedWriter broken;
  broken.script = {Step::err(KErrorKind::BrokenPipe)};
  EXPECT_ERR(kio::copy(r2, broken), BrokenPipe);
  EXPECT_EQ(S(r2.as_bytes()), "abc");
}

TEST(CopyPath, GeneralPairGoesThroughTheStackBuffer) {
  // No read yields more than 700 bytes, so 5000 bytes need at least eight reads and the loop is
  // really exercised.
  ProbeReader r(random_bytes(5000, 2), 700);
  ProbeWriter w;
  EXPECT_EQ(*kio::copy(r, w), 5000u);
  // random_bytes gives the same bytes for the same length and seed, so the expected text can be
  // rebuilt instead of stored.
  EXPECT_EQ(w.out, random_bytes(5000, 2));
  for (const auto& c : r.calls) {
    EXPECT_EQ(c.op, 'b');
    EXPECT_LE(c.size, kio::DEFAULT_BUF_SIZE);
  }
  for (const auto& c : w.calls) EXPECT_EQ(c.op, 'a');
  // One stack buffer for the whole copy.
  EXPECT_EQ(r.calls.front().mem, r.calls.back().mem);
  EXPECT_EQ(r.calls.front().size, kio::DEFAULT_BUF_SIZE);

  // The vector-backed cursor is a general writer.
  ProbeReader r2("abc");
  Cursor<lib::Vec<uint8_t>> cur(lib::Vec<uint8_t>{});
  EXPECT_EQ(*kio::copy(r2, cur), 3u);
  // A Cursor over a vector must not take the byte-vector path: it writes at its position, while
  // read_to_end on the vector would append at the end.
  EXPECT_FALSE(r2.any('e'));
  EXPECT_EQ(r2.calls.front().size, kio::DEFAULT_BUF_SIZE);
}

TEST(CopyPath, ByteVectorUsesTheReadersReadToEnd) {
  ProbeReader r(random_bytes(3000, 3));
  lib::Vec<uint8_t> v;
  EXPECT_EQ(*kio::copy(r, v), 3000u);
  // Copy leaves the growth of the vector to the reader, so a reader with its own read_to_end gets
  // to use it.
  EXPECT_TRUE(r.any('e'));
  EXPECT_EQ(S(v), random_bytes(3000, 3));

  // A small BufReader: its buffered bytes, then the inner reader's read_to_end.
  BufReader br(8, ProbeReader("hello"));
  lib::Vec<uint8_t> v2;
  EXPECT_EQ(*kio::copy(br, v2), 5u);
  EXPECT_EQ(S(v2), "hello");
  EXPECT_TRUE(br.get_ref().any('e'));
}

TEST(CopyPath, LargeBufReaderDrainsThroughItsOwnBuffer) {
  BufReader br(ProbeReader("reader to writer"));
  // Taken while the buffer is still empty. Later buffer() starts at the first unread byte, which
  // need not be the start of the storage.
  const uint8_t* storage = br.buffer().data();
  ProbeWriter w;
  EXPECT_EQ(*kio::copy(br, w), 16u);
  EXPECT_EQ(w.out, "reader to writer");
  for (const auto& c : w.calls) {
    EXPECT_EQ(c.op, 'a');
    // The writer gets slices of the reader's buffer, so the bytes are not moved through a second
    // buffer on the way.
    EXPECT_TRUE(inside(c.mem, storage, br.capacity()));
  }
  for (const auto& c : br.get_ref().calls) EXPECT_TRUE(inside(c.mem, storage, br.capacity()));

  // Into a BufWriter of the same capacity the reader's buffer still wins.
  BufReader br2(ProbeReader("reader to writer"));
  const uint8_t* storage2 = br2.buffer().data();
  // Both buffers hold 2048 bytes, and the tie goes to the reader: the inner reads land in its
  // storage, not in the writer's.
  BufWriter bw(2048, Cursor<lib::Vec<uint8_t>>(lib::Vec<uint8_t>{}));
  EXPECT_EQ(*kio::copy(br2, bw), 16u);
  for (const auto& c : br2.get_ref().calls) EXPECT_TRUE(inside(c.mem, storage2, br2.capacity()));
  // The 16 bytes fit in the writer's buffer and are still pending, because copy does not flush its
  // destination.
  ASSERT_OK(bw.flush());
  EXPECT_EQ(S(bw.get_ref().get_ref()), "reader to writer");
}

TEST(CopyPath, SmallBufReaderIntoAGeneralWriterUsesTheStackBuffer) {
  // A buffer of 2 bytes would mean nine small reads for these 18 bytes, so copy brings its own
  // larger one.
  BufReader br(2, ProbeReader("non-special reader"));
  const uint8_t* storage = br.buffer().data();
  Cursor<lib::Vec<uint8_t>> cur(lib::Vec<uint8_t>{});
  EXPECT_EQ(*kio::copy(br, cur), 18u);
  EXPECT_EQ(S(cur.get_ref()), "non-special reader");
  // The BufReader passes the stack cursor straight to its inner reader.
  for (const auto& c : br.get_ref().calls) {
    EXPECT_EQ(c.op, 'b');
    EXPECT_FALSE(inside(c.mem, storage, br.capacity()));
  }
}

TEST(CopyPath, LargeBufWriterIsReadIntoDirectly) {
  std::string text = random_bytes(8000, 4);
  // At 1500 bytes a read, 8000 bytes take at least six reads, more than the 4096-byte buffer can
  // hold without flushing in between.
  ProbeReader r(text, 1500);
  BufWriter bw(4096, ProbeWriter());
  const uint8_t* storage = bw.buffer().data();
  EXPECT_EQ(*kio::copy(r, bw), 8000u);
  for (const auto& c : r.calls) {
    EXPECT_EQ(c.op, 'b');
    EXPECT_TRUE(inside(c.mem, storage, bw.capacity()));
    // Each read is offered at least DEFAULT_BUF_SIZE bytes, so the writer has to be flushed as
    // soon as its spare room falls below that, even though it is not yet full.
    EXPECT_GE(c.size, kio::DEFAULT_BUF_SIZE);
  }
  // What was read last is still pending.
  EXPECT_FALSE(bw.buffer().empty());
  // What was flushed followed by what is pending must give the whole text, with no gap and no
  // repeat at a flush.
  EXPECT_EQ(bw.get_ref().out + S(bw.buffer()), text);
  ASSERT_OK(bw.flush());
  EXPECT_EQ(bw.get_ref().out, text);
  // Flushes write straight from the buffer.
  for (const auto& c : bw.get_ref().calls) EXPECT_TRUE(inside(c.mem, storage, bw.capacity()));

  // A BufReader smaller than the BufWriter yields to it and bypasses its own buffer.
  BufReader br(2048, ProbeReader(text));
  BufWriter bw2(4096, ProbeWriter());
  const uint8_t* storage2 = bw2.buffer().data();
  EXPECT_EQ(*kio::copy(br, bw2), 8000u);
  // The inner reads land in the writer's storage, so the reader's own 2048 bytes are left out of
  // the path.
  for (const auto& c : br.get_ref().calls) EXPECT_TRUE(inside(c.mem, storage2, 4096));
  ASSERT_OK(bw2.flush());
  EXPECT_EQ(bw2.get_ref().out, text);
}

TEST(CopyPath, SmallBufWriterUsesTheStackBuffer) {
  SliceReader r(B("buffered copy"));
  BufWriter big(2048, ProbeWriter());
  EXPECT_EQ(*kio::copy(r, big), 13u);
  EXPECT_TRUE(big.get_ref().out.empty());  // pending until flush
  ASSERT_OK(big.flush());
  EXPECT_EQ(big.get_ref().out, "buffered copy");

  SliceReader r2(B("small buf"));
  BufWriter small(2, ProbeWriter());
  // 9 bytes exceed the capacity of 2, so write_all bypasses the small buffer and the text is
  // complete without a flush.
  EXPECT_EQ(*kio::copy(r2, small), 9u);
  EXPECT_EQ(small.get_ref().out, "small buf");  // written straight through

  ProbeReader r3("through the stack");
  BufWriter small2(16, ProbeWriter());
  const uint8_t* storage = small2.buffer().data();
  EXPECT_EQ(*kio::copy(r3, small2), 17u);
  // A 16-byte buffer is too small to be read into directly, so the reader must be given other
  // memory, even though the destination is a BufWriter.
  for (const auto& c : r3.calls) EXPECT_FALSE(inside(c.mem, storage, 16));
  ASSERT_OK(small2.flush());
  EXPECT_EQ(small2.get_ref().out, "through the stack");
}

TEST(Copy, InterruptedReadsAreRetriedOnEveryPath) {
  std::string text = random_bytes(6000, 5);
  {
    ProbeReader r(text, 1000);
    // The error is returned before any data, so a retry loses nothing and the total must still be
    // 6000.
    r.errors = {KErrorKind::Interrupted};
    ProbeWriter w;
    EXPECT_EQ(*kio::copy(r, w), 6000u);
    EXPECT_EQ(w.out, text);
  }
  {
    BufReader br(ProbeReader(text, 1000));
    // Both forms of interruption come in a row, so a path that retried just once would fail here.
    br.get_mut().errors = {raw_eintr(), KErrorKind::Interrupted};
    ProbeWriter w;
    EXPECT_EQ(*kio::copy(br, w), 6000u);
    EXPECT_EQ(w.out, text);
  }
  {
    ProbeReader r(text, 1000);
    r.errors = {KErrorKind::Interrupted, raw_eintr()};
    BufWriter bw(4096, ProbeWriter());
    EXPECT_EQ(*kio::copy(r, bw), 6000u);
    ASSERT_OK(bw.flush());
    EXPECT_EQ(bw.get_ref().out, text);
  }
  {
    ProbeReader r(text);
    // On this path the retry happens inside read_to_end and not in a loop of copy itself.
    r.errors = {KErrorKind::Interrupted};
    lib::Vec<uint8_t> v;
    EXPECT_EQ(*kio::copy(r, v), 6000u);
    EXPECT_EQ(S(v), text);
  }
}

TEST(Copy, OtherErrorsEndTheCopy) {
  ProbeReader r("abc");
  // The error precedes the data, and since it is not an interruption it goes to the caller at
  // once.
  r.errors = {KErrorKind::ConnectionReset};
  ProbeWriter w;
  EXPECT_ERR(kio::copy(r, w), ConnectionReset);

  ChunkedReader src(random_bytes(100, 6));
  ChunkedWriter sink;
  // The first write takes 10 bytes and the next fails. Those 10 stay written, but the error result
  // carries no count, so the caller cannot learn from it how far the copy got.
  sink.script = {Step::n(10), Step::err(KErrorKind::StorageFull)};
  EXPECT_ERR(kio::copy(src, sink), StorageFull);
  EXPECT_EQ(sink.out, random_bytes(100, 6).substr(0, 10));
}

}  // namespace
}  // namespace kio_test
