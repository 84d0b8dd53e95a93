// LineWriter: the edge cases, and the delivery rule under random writes and short counts.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::Cursor;
using kio::LineWriter;

using VecCursor = Cursor<lib::Vec<uint8_t>>;

std::string inner_text(const LineWriter<VecCursor>& w) { return S(w.get_ref().get_ref()); }

TEST(LineWriter, CompleteLinesLeaveAtOnce) {
  LineWriter w(8, VecCursor(lib::Vec<uint8_t>{}));
  ASSERT_OK(w.write_all(B("hello\n")));
  EXPECT_EQ(inner_text(w), "hello\n");
  ASSERT_OK(w.write_all(B("world")));
  EXPECT_EQ(inner_text(w), "hello\n");
  ASSERT_OK(w.flush());
  EXPECT_EQ(inner_text(w), "hello\nworld");
}

TEST(LineWriter, SeveralLinesAndAPartialOne) {
  LineWriter w(32, VecCursor(lib::Vec<uint8_t>{}));
  ASSERT_OK(w.write_all(B("line1\nline2\n")));
  EXPECT_EQ(inner_text(w), "line1\nline2\n");
  ASSERT_OK(w.write_all(B("partial")));
  EXPECT_EQ(inner_text(w).size(), 12u);
  ASSERT_OK(w.flush());
  EXPECT_EQ(inner_text(w), "line1\nline2\npartial");

  LineWriter t(32, VecCursor(lib::Vec<uint8_t>{}));
  ASSERT_OK(t.write_all(B("first\nsecond")));
  EXPECT_EQ(inner_text(t), "first\n");
  ASSERT_OK(t.flush());
  EXPECT_EQ(inner_text(t), "first\nsecond");
}

TEST(LineWriter, PendingBytesAndNewLinesLeaveTogether) {
  ChunkedWriter inner;
  LineWriter w(32, std::move(inner));
  ASSERT_OK(w.write_all(B("buf")));
  ASSERT_OK(w.write_all(B("fered\n")));
  EXPECT_EQ(w.get_ref().writes, std::vector<std::string>{"buffered\n"});
}

TEST(LineWriter, WriteWithoutNewlineIsBuffered) {
  LineWriter w(16, VecCursor(lib::Vec<uint8_t>{}));
  EXPECT_EQ(*w.write(B("no newline here")), 15u);
  EXPECT_EQ(inner_text(w), "");
  ASSERT_OK(w.flush());
  EXPECT_EQ(inner_text(w), "no newline here");

  LineWriter v(VecCursor(lib::Vec<uint8_t>{}));
  ASSERT_OK(v.write_all(B("buffered")));
  EXPECT_EQ(inner_text(v), "");
  ASSERT_OK(v.flush());
  EXPECT_EQ(inner_text(v), "buffered");
}

TEST(LineWriter, LargeWriteWithoutNewlineGoesStraightThrough) {
  LineWriter w(ChunkedWriter{});
  std::string big(2048, 'x');
  auto n = w.write(B(big));
  ASSERT_OK(n);
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(w.get_ref().out.size(), *n);
}

TEST(LineWriter, IntoInnerAfterWrites) {
  LineWriter w(VecCursor(lib::Vec<uint8_t>{}));
  EXPECT_EQ(*w.write(B("ab")), 2u);
  EXPECT_EQ(inner_text(w), "");
  ASSERT_OK(w.write_all(B("cd\n")));
  EXPECT_EQ(inner_text(w), "abcd\n");
  auto inner = std::move(w).into_inner();
  ASSERT_OK(inner);
  EXPECT_EQ(S(inner->get_ref()), "abcd\n");
}

TEST(LineWriter, WriteFmtAndGetMut) {
  LineWriter w(4, VecCursor(lib::Vec<uint8_t>{}));
  ASSERT_OK(w.write_fmt("x={}\n", 3));
  EXPECT_EQ(inner_text(w), "x=3\n");
  ASSERT_OK(w.get_mut().write_all(B("tail")));
  EXPECT_EQ(inner_text(w), "x=3\ntail");
}

TEST(LineWriter, WriteRules) {
  // Complete lines, then the tail buffered.
  ChunkedWriter inner;
  LineWriter w(8, std::move(inner));
  EXPECT_EQ(*w.write(B("ab\ncd")), 5u);
  EXPECT_EQ(w.get_ref().out, "ab\n");
  EXPECT_EQ(S(w.buffer()), "cd");
  // A tail at least as long as the capacity is not taken.
  EXPECT_EQ(*w.write(B("e\n12345678")), 2u);
  EXPECT_EQ(w.get_ref().out, "ab\ncde\n");
  EXPECT_TRUE(w.buffer().empty());

  // The underlying writer takes nothing: nothing is buffered.
  ChunkedWriter none;
  none.script = {Step::n(0)};
  LineWriter z(8, std::move(none));
  EXPECT_EQ(*z.write(B("ab\ncd")), 0u);
  EXPECT_TRUE(z.buffer().empty());

  // It takes part of the lines: that part is the result.
  ChunkedWriter part;
  part.script = {Step::n(2)};
  LineWriter p(8, std::move(part));
  EXPECT_EQ(*p.write(B("abc\nd")), 2u);
  EXPECT_EQ(p.get_ref().out, "ab");
  EXPECT_TRUE(p.buffer().empty());

  // A failed flush of pending bytes takes none of the data.
  ChunkedWriter failing;
  LineWriter f(8, std::move(failing));
  ASSERT_OK(f.write_all(B("pend")));
  f.get_mut().script = {Step::err(KErrorKind::Io)};
  EXPECT_ERR(f.write(B("x\n")), Io);
  EXPECT_EQ(S(f.buffer()), "pend");
}

TEST(LineWriter, CompletedPendingLineIsFlushedByTheNextWrite) {
  // write_all's final flush fails, leaving pending bytes that end in a newline.
  ChunkedWriter inner;
  LineWriter w(16, std::move(inner));
  ASSERT_OK(w.write_all(B("ab")));
  w.get_mut().script = {Step::err(KErrorKind::Io)};
  EXPECT_ERR(w.write_all(B("c\n")), Io);
  EXPECT_EQ(S(w.buffer()), "abc\n");
  ASSERT_OK(w.write_all(B("more")));
  EXPECT_EQ(w.get_ref().out, "abc\n");
  EXPECT_EQ(S(w.buffer()), "more");
}

TEST(LineWriter, IntoInnerFailureHandsBackTheLineWriter) {
  ChunkedWriter inner;
  LineWriter w(8, std::move(inner));
  ASSERT_OK(w.write_all(B("abc")));
  w.get_mut().script = {Step::err(KErrorKind::BrokenPipe)};
  auto r = std::move(w).into_inner();
  ASSERT_TRUE(r.is_err());
  auto err = kio::detail::take_error(std::move(r));
  EXPECT_EQ(err.error(), KError(KErrorKind::BrokenPipe));
  LineWriter<ChunkedWriter> back = std::move(err).into_inner();
  EXPECT_EQ(S(back.buffer()), "abc");
  ASSERT_OK(back.flush());
  EXPECT_EQ(back.get_ref().out, "abc");
}

TEST(LineWriter, DebugText) {
  struct Named final : kio::Write {
    KResult<size_t> write(lib::Bytes b) override { return b.size(); }
    KResult<void> flush() override { return lib::Ok(); }
    lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("Named"); }
  };
  LineWriter w(16, Named{});
  ASSERT_OK(w.write_all(B("abc")));
  EXPECT_EQ(S(lib::format("{:?}", w)), "LineWriter { writer: Named, buffer: 3/16, .. }");
}

// The delivery rule: after a successful write_all, or a write whose count reaches past the
// last newline of its data, the underlying writer holds every byte up to the last newline
// written so far; what it holds is always a prefix of what was written, and pending plus
// delivered bytes are exactly what was written. Inner writes come back short and
// interrupted at random.
TEST(LineWriter, DeliveryRuleUnderRandomWrites) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    size_t cap = 1 + rng() % 24;
    LineWriter w(cap, ChunkedWriter(seed, 1 + rng() % 9, 20));
    std::string written;
    for (int step = 0; step < 60; ++step) {
      std::string piece;
      size_t len = rng() % 40;
      for (size_t i = 0; i < len; ++i)
        piece += rng() % 5 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
      bool use_write = rng() % 2;
      size_t taken;
      if (use_write) {
        auto r = w.write(B(piece));
        if (r.is_err()) {
          ASSERT_TRUE(kio::is_interrupted(r.error()));
          continue;
        }
        taken = *r;
      } else {
        ASSERT_OK(w.write_all(B(piece)));
        taken = piece.size();
      }
      written += piece.substr(0, taken);
      const std::string& out = w.get_ref().out;
      ASSERT_EQ(written.compare(0, out.size(), out), 0) << "seed " << seed << " step " << step;
      ASSERT_EQ(out + S(w.buffer()), written);
      size_t nl = piece.rfind('\n');
      bool reaches = nl != std::string::npos && taken > nl;
      if (!use_write || reaches) {
        size_t last = written.rfind('\n');
        size_t need = last == std::string::npos ? 0 : last + 1;
        ASSERT_GE(out.size(), need) << "seed " << seed << " step " << step;
      }
    }
    ASSERT_OK(w.flush());
    ASSERT_EQ(w.get_ref().out, written);
  }
}

}  // namespace
}  // namespace kio_test
