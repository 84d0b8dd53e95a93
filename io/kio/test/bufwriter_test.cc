// BufWriter, IntoInnerError and the panicked-writer state.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufWriter;
using kio::Cursor;
using kio::SeekFrom;

// Shares its record with the test, so it can be inspected after the writer is gone.
struct Record {
  // Bytes the writer accepted, in order. A failed write adds nothing here.
  std::string out;
  // One entry for each write call that took at least one byte, so a test can tell two calls of two
  // and four bytes from one call of six.
  std::vector<std::string> writes;
  // Scripted outcomes, used up one per write call from the front. Once it is empty, a write
  // accepts everything it is given, so a test need only script the calls it cares about.
  std::deque<Step> script;
  size_t flushes = 0;
};

// Test double whose observable state lives in a Record outside it. BufWriter takes its inner
// writer by value and may destroy it, so results kept inside the writer would be lost with it.
class SharedWriter final : public kio::Write {
 public:
  explicit SharedWriter(Record* rec) : rec_(rec) {}
  KResult<size_t> write(lib::Bytes b) override {
    size_t limit = SIZE_MAX;
    if (!rec_->script.empty()) {
      Step s = rec_->script.front();
      rec_->script.pop_front();
      // An error step returns before the record is touched, which lets a test read an unchanged
      // `out` as proof that nothing was accepted.
      if (s.kind == Step::Error) return lib::Err(s.error);
      limit = s.count;
    }
    // A count step is an upper limit, not an exact size: Step::n(3) takes 3 of 8 bytes, but 2 if
    // just 2 are offered. A count of 0 accepts nothing and still succeeds.
    size_t n = std::min(limit, b.size());
    rec_->out += S(b.first(n));
    if (n) rec_->writes.push_back(S(b.first(n)));
    return n;
  }
  KResult<void> flush() override {
    ++rec_->flushes;
    return lib::Ok();
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("Shared"); }

 private:
  // Not owned. The Record must be declared before the BufWriter, because destroying the BufWriter
  // can still write through this pointer.
  Record* rec_;
};

TEST(BufWriter, Capacity) {
  Record rec;
  EXPECT_EQ(BufWriter(32, SharedWriter(&rec)).capacity(), 32u);
  EXPECT_EQ(BufWriter(SharedWriter(&rec)).capacity(), 2048u);
  // Zero is a valid capacity and is kept as given, not replaced by the default.
  EXPECT_EQ(BufWriter<SharedWriter>::with_capacity(0, SharedWriter(&rec)).capacity(), 0u);
}

TEST(BufWriter, SmallWritesWaitForFlush) {
  Record rec;
  BufWriter w(8, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("Hello")));
  EXPECT_TRUE(rec.out.empty());
  EXPECT_EQ(S(w.buffer()), "Hello");
  // 8 bytes of capacity minus the 5 buffered ones.
  EXPECT_EQ(w.spare_capacity(), 3u);
  ASSERT_OK(w.flush());
  EXPECT_EQ(rec.out, "Hello");
  EXPECT_EQ(rec.flushes, 1u);

  Record rec2;
  BufWriter w2(8, SharedWriter(&rec2));
  ASSERT_OK(w2.write_all(B("Hello")));
  // into_inner writes the pending bytes out before it hands the inner writer back, so no separate
  // flush is needed.
  auto inner = std::move(w2).into_inner();
  ASSERT_OK(inner);
  EXPECT_EQ(rec2.out, "Hello");
}

TEST(BufWriter, WritesOfTheCapacityGoStraightThrough) {
  Record rec;
  BufWriter w(4, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("AB")));
  // After "AB" just 2 bytes are spare, so these 4 do not fit and "AB" must go out first to keep
  // the order. The 4 bytes then equal the capacity and skip the buffer, giving two inner writes.
  ASSERT_OK(w.write_all(B("CDEF")));
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"AB", "CDEF"}));
  EXPECT_EQ(rec.out, "ABCDEF");

  Record rec2;
  BufWriter w2(4, SharedWriter(&rec2));
  // The bypass starts at a length equal to the capacity, not one above it, so the buffer stays
  // empty although these 4 bytes would have fitted.
  EXPECT_EQ(*w2.write(B("ABCD")), 4u);
  EXPECT_EQ(rec2.out, "ABCD");
  EXPECT_TRUE(w2.buffer().empty());

  Record rec3;
  BufWriter w3(4, SharedWriter(&rec3));
  ASSERT_OK(w3.write_all(B("0123456789")));
  EXPECT_EQ(rec3.writes, std::vector<std::string>{"0123456789"});
  ASSERT_OK(w3.write_all(B("AB")));
  // The 12 bytes exceed the 2 spare ones, so the pending "AB" is flushed before they go straight
  // through. Bypassing without that flush would put them ahead of "AB".
  ASSERT_OK(w3.write_all(B("CDEFGHIJKLMN")));
  EXPECT_EQ(rec3.out, "0123456789ABCDEFGHIJKLMN");

  // A write that fills the buffer exactly after a flush is buffered.
  Record rec4;
  BufWriter w4(4, SharedWriter(&rec4));
  ASSERT_OK(w4.write_all(B("AB")));
  EXPECT_EQ(*w4.write(B("CDE")), 3u);  // 3 > 2 spare: flush "AB", then buffer "CDE"
  EXPECT_EQ(rec4.out, "AB");
  EXPECT_EQ(S(w4.buffer()), "CDE");
}

TEST(BufWriter, BypassReturnsTheInnerCountUnchanged) {
  Record rec;
  // The inner writer takes 3 of the 6 bytes. The caller must see that 3, since the remaining 3
  // were neither written nor buffered.
  rec.script = {Step::n(3)};
  BufWriter w(4, SharedWriter(&rec));
  EXPECT_EQ(*w.write(B("ABCDEF")), 3u);
  rec.script = {Step::err(KErrorKind::Interrupted)};
  EXPECT_ERR(w.write(B("ABCDEF")), Interrupted);  // no retry on the bypass
}

// With a capacity of 0 any length reaches the bypass threshold, so even a single byte goes to the
// inner writer at once, and each call stays a separate inner write.
TEST(BufWriter, ZeroCapacityPassesEverythingThrough) {
  Record rec;
  BufWriter w(0, SharedWriter(&rec));
  EXPECT_EQ(*w.write(B("a")), 1u);
  ASSERT_OK(w.write_all(B("bc")));
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"a", "bc"}));
}

TEST(BufWriter, FlushBufRetriesInterruptedAndKeepsUnacceptedBytes) {
  Record rec;
  BufWriter w(16, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("abcdefgh")));
  // Five inner calls result: an interruption, "abc" taken, another interruption, "de" taken, and
  // then, with the script used up, "fgh" taken whole. Both forms of interruption are retried
  // without being reported.
  rec.script = {Step::err(KErrorKind::Interrupted), Step::n(3), Step::err(raw_eintr()), Step::n(2)};
  ASSERT_OK(w.flush_buf());
  EXPECT_EQ(rec.out, "abcdefgh");
  EXPECT_TRUE(w.buffer().empty());

  Record rec2;
  BufWriter w2(16, SharedWriter(&rec2));
  ASSERT_OK(w2.write_all(B("abcdefgh")));
  // The first call takes "abc" and the second accepts 0 bytes. Zero progress must end the loop as
  // WriteZero, or it would spin for as long as the inner writer accepts nothing.
  rec2.script = {Step::n(3), Step::n(0)};
  EXPECT_ERR(w2.flush_buf(), WriteZero);
  EXPECT_EQ(S(w2.buffer()), "defgh");  // accepted bytes left, the rest stays in order
  // "de" is accepted before the error arrives, so the buffer must drop those 2 bytes even though
  // the call as a whole fails.
  rec2.script = {Step::n(2), Step::err(KError(linux_sysno::Errno(28)))};
  auto r = w2.flush_buf();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KError(linux_sysno::Errno(28)));  // as given, not canonicalised
  EXPECT_EQ(S(w2.buffer()), "fgh");
  ASSERT_OK(w2.flush_buf());
  EXPECT_EQ(rec2.out, "abcdefgh");  // nothing written twice
}

TEST(BufWriter, FailedPreliminaryFlushTakesNothing) {
  Record rec;
  BufWriter w(4, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("abc")));
  rec.script = {Step::err(KErrorKind::Io)};
  // 3 of 4 bytes are in use, so these 5 need a flush first. When it fails the call must keep none
  // of them: the caller is told of an error and may send the same bytes again.
  EXPECT_ERR(w.write(B("defgh")), Io);
  EXPECT_EQ(S(w.buffer()), "abc");
  // The first script step was consumed by the earlier attempt, so a second failure has to be
  // scripted.
  rec.script = {Step::err(KErrorKind::Io)};
  EXPECT_ERR(w.write_all(B("defgh")), Io);
  EXPECT_EQ(S(w.buffer()), "abc");
  EXPECT_TRUE(rec.out.empty());
}

TEST(BufWriter, Seek) {
  Cursor<lib::Vec<uint8_t>> cur(lib::Vec<uint8_t>{});
  ASSERT_TRUE(cur.get_mut().try_resize(20, 0).is_ok());
  BufWriter w(8, std::move(cur));
  ASSERT_OK(w.write_all(B("AB")));
  // The buffered "AB" belongs at offset 0, so it has to be written before the inner cursor moves.
  // Seeking first would put it at offset 10.
  EXPECT_EQ(*w.seek(SeekFrom::Start(10)), 10u);
  ASSERT_OK(w.write_all(B("CD")));
  ASSERT_OK(w.flush());
  EXPECT_EQ(S(w.get_ref().get_ref()).substr(0, 2), "AB");
  EXPECT_EQ(S(w.get_ref().get_ref()).substr(10, 2), "CD");
  // Offset 10 from the seek plus the 2 bytes of "CD".
  EXPECT_EQ(*w.stream_position(), 12u);
}

TEST(BufWriter, SeekDoesNotMoveWhenTheFlushFails) {
  Record rec;
  struct SeekableShared final : kio::Write, kio::Seek<SeekableShared> {
    SharedWriter w;
    // Changed by seek alone, so a value of 0 afterwards shows that the inner seek was not reached.
    uint64_t pos = 0;
    explicit SeekableShared(Record* r) : w(r) {}
    KResult<size_t> write(lib::Bytes b) override { return w.write(b); }
    KResult<void> flush() override { return w.flush(); }
    KResult<uint64_t> seek(SeekFrom f) {
      pos = f.start_offset();
      return pos;
    }
  };
  BufWriter w(8, SeekableShared(&rec));
  ASSERT_OK(w.write_all(B("ab")));
  rec.script = {Step::err(KErrorKind::Io)};
  // The seek must stop at the failed flush. Moving anyway would leave "ab" pending for the wrong
  // offset.
  EXPECT_ERR(w.seek(SeekFrom::Start(5)), Io);
  EXPECT_EQ(w.get_ref().pos, 0u);
}

TEST(BufWriter, IntoParts) {
  Record rec;
  BufWriter w(32, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("buffered")));
  auto [inner, pending] = std::move(w).into_parts();
  ASSERT_TRUE(pending.is_ok());
  EXPECT_EQ(S(*pending), "buffered");
  EXPECT_TRUE(rec.out.empty());  // nothing written, not even at destruction
}

TEST(BufWriter, GetRefAndGetMut) {
  Record rec;
  BufWriter w(8, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("test")));
  EXPECT_EQ(S(w.buffer()), "test");
  // Writing through get_mut goes around the buffer, so "direct " reaches the record before "test",
  // which was handed over earlier but is still pending.
  ASSERT_OK(w.get_mut().write_all(B("direct ")));
  ASSERT_OK(w.flush());
  EXPECT_EQ(rec.out, "direct test");
}

TEST(BufWriter, DebugText) {
  Record rec;
  BufWriter w(32, SharedWriter(&rec));
  ASSERT_OK(w.write_all(B("12345")));
  EXPECT_EQ(S(lib::format("{:?}", w)), "BufWriter { writer: Shared, buffer: 5/32 }");
  (void)std::move(w).into_parts();
}

TEST(BufWriter, RemainingMut) {
  BufWriter w(8, Cursor<lib::Vec<uint8_t>>(lib::Vec<uint8_t>{}));
  size_t before = w.remaining_mut();
  EXPECT_GT(before, 0u);
  ASSERT_OK(w.write_all(B("abc")));
  // Buffered bytes already have a claim on room in the inner writer, so they are subtracted from
  // what it can still take.
  EXPECT_EQ(w.remaining_mut(), before - 3);

  uint8_t mem[2];
  BufWriter small(8, Cursor<lib::MutBytes>(lib::MutBytes(mem, 2)));
  ASSERT_OK(small.write_all(B("abc")));
  // The inner buffer has room for 2 bytes and 3 are pending. The plain difference of -1 would wrap
  // to a huge unsigned value, so the result stops at 0.
  EXPECT_EQ(small.remaining_mut(), 0u);  // saturates
  EXPECT_TRUE(small.is_full());
  (void)std::move(small).into_parts();
}

TEST(BufWriter, DestructionFlushesAndIgnoresErrors) {
  Record rec;
  {
    // The inner scope ends the writer's life before the record is checked. No flush is called, so
    // the bytes can have arrived by destruction alone.
    BufWriter w(8, SharedWriter(&rec));
    ASSERT_OK(w.write_all(B("bye")));
  }
  EXPECT_EQ(rec.out, "bye");
  Record rec2;
  rec2.script = {Step::err(KErrorKind::Io)};
  {
    // A destructor has no result to return, so the scripted error is dropped together with the
    // bytes. Code that needs to know about a failure must call flush or into_inner itself.
    BufWriter w(8, SharedWriter(&rec2));
    ASSERT_OK(w.write_all(B("lost")));
  }
  EXPECT_TRUE(rec2.out.empty());
}

// An inner writer whose every write fails.
class AlwaysFails final : public kio::Write {
 public:
  explicit AlwaysFails(KError e) : e_(e) {}
  KResult<size_t> write(lib::Bytes) override { return lib::Err(e_); }
  // Succeeds on purpose of the tests: an error seen by them can come from write alone.
  KResult<void> flush() override { return lib::Ok(); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("AlwaysFails"); }

 private:
  KError e_;
};

TEST(IntoInnerError, HoldsTheWriterWithItsPendingBytes) {
  BufWriter w(8, AlwaysFails(KErrorKind::StorageFull));
  ASSERT_OK(w.write_all(B("abc")));
  // The write of the pending bytes fails, and the error result then carries the whole BufWriter,
  // so neither the inner writer nor "abc" is lost.
  auto r = std::move(w).into_inner();
  ASSERT_TRUE(r.is_err());
  auto err = kio::detail::take_error(std::move(r));
  EXPECT_EQ(err.error(), KError(KErrorKind::StorageFull));
  EXPECT_EQ(S(lib::format("{}", err)), "No storage space");
  // The debug text shows both the writer, with 3 of 8 bytes pending, and the error, while the
  // display text above holds the error's message alone.
  EXPECT_EQ(S(lib::format("{:?}", err)),
            "IntoInnerError(BufWriter { writer: AlwaysFails, buffer: 3/8 }, "
            "KErrorKind::StorageFull)");
  // Converting to a plain KError works on an lvalue and leaves `err` intact, as the calls after it
  // still use it.
  kio::KError as_error = err;
  EXPECT_EQ(as_error, KError(KErrorKind::StorageFull));
  EXPECT_EQ(err.into_error(), KError(KErrorKind::StorageFull));
  auto [e, writer] = std::move(err).into_parts();
  EXPECT_EQ(e, KError(KErrorKind::StorageFull));
  EXPECT_EQ(S(writer.buffer()), "abc");
  // The recovered writer still fails on write. Taking it apart yields the pending bytes without
  // another attempt to write them.
  auto [inner, pending] = std::move(writer).into_parts();
  EXPECT_EQ(S(*pending), "abc");
}

TEST(IntoInnerError, NewWrappedAndIntoInner) {
  kio::IntoInnerError<int> e(7, KErrorKind::Io);
  // Replaces the held value and keeps the error: 7 becomes a string of seven 'x' while Io is
  // carried over.
  auto wrapped = std::move(e).new_wrapped([](int v) { return std::string(v, 'x'); });
  EXPECT_EQ(wrapped.error(), KError(KErrorKind::Io));
  EXPECT_EQ(std::move(wrapped).into_inner(), "xxxxxxx");
}

// ---- The panicked state: a call into the inner writer that never returned. ----

struct Abandoned {};

class ThrowingWriter final : public kio::Write {
 public:
  explicit ThrowingWriter(Record* rec) : rec_(rec) {}
  // Public so that tests can switch it through get_mut while a BufWriter owns this object.
  bool armed = true;
  KResult<size_t> write(lib::Bytes b) override {
    // Throws before the record is touched, so an abandoned call leaves no bytes in `out`.
    if (armed) throw Abandoned{};
    rec_->out += S(b);
    return b.size();
  }
  // Overridden as well so that an armed writer throws whichever of the two calls BufWriter makes.
  // When disarmed, default_write_all goes through write above, which appends the bytes once.
  KResult<void> write_all(lib::Bytes b) override {
    if (armed) throw Abandoned{};
    return kio::default_write_all(*this, b);
  }
  KResult<void> flush() override { return lib::Ok(); }

 private:
  Record* rec_;
};

TEST(BufWriter, AbandonedFlushLeavesThePanickedState) {
  Record rec;
  auto w = std::make_unique<BufWriter<ThrowingWriter>>(8, ThrowingWriter(&rec));
  ASSERT_OK(w->write_all(B("abc")));
  // The exception leaves flush_buf midway, so BufWriter cannot know how much the inner writer
  // took. From here on its pending bytes are marked as doubtful.
  EXPECT_THROW((void)w->flush_buf(), Abandoned);
  w->get_mut().armed = false;
  // Taken apart now, the pending bytes come back as WriterPanicked.
  auto [inner, pending] = std::move(*w).into_parts();
  ASSERT_TRUE(pending.is_err());
  // Refers into `pending`, which must outlive it. The bytes can still be read, but the caller has
  // to go through the error to reach them.
  const kio::WriterPanicked& p = pending.error();
  EXPECT_EQ(S(p.buffer()), "abc");
  // The capacity is read from the object, so the check does not depend on the buffer holding
  // exactly the 8 bytes asked for.
  EXPECT_EQ(S(lib::format("{:?}", p)),
            "WriterPanicked { buffer: 3/" + std::to_string(p.buffer().capacity()) + " }");
  EXPECT_FALSE(S(lib::format("{}", p)).empty());
  EXPECT_TRUE(rec.out.empty());
}

TEST(BufWriter, AbandonedBypassSkipsTheDestructionFlush) {
  Record rec;
  {
    BufWriter w(4, ThrowingWriter(&rec));
    w.get_mut().armed = false;
    ASSERT_OK(w.write_all(B("ab")));
    ASSERT_OK(w.flush());
    ASSERT_OK(w.write_all(B("cd")));  // pending
    w.get_mut().armed = true;
    EXPECT_THROW((void)w.write(B("123456789")), Abandoned);  // flush of "cd" abandoned
    // Disarmed again so that a flush at destruction would succeed and show up in the record. The
    // missing "cd" therefore proves that none was tried.
    w.get_mut().armed = false;
  }
  EXPECT_EQ(rec.out, "ab");  // "cd" is not written at destruction

  Record rec2;
  {
    BufWriter w(4, ThrowingWriter(&rec2));
    w.get_mut().armed = true;
    // The buffer is empty and 9 bytes exceed the capacity of 4, so the exception comes from the
    // direct inner call and not from a flush.
    EXPECT_THROW((void)w.write_all(B("123456789")), Abandoned);  // the bypass itself
    w.get_mut().armed = false;
    // The buffer still accepts bytes after an abandoned call, but destruction does not write them.
    ASSERT_OK(w.write_all(B("x")));
  }
  EXPECT_TRUE(rec2.out.empty());
}

}  // namespace
}  // namespace kio_test
