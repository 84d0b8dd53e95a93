// Pipes: ends, readiness, resize, FIONREAD, closing, the partial counts of cut-short
// writes, atomic small writes, and byte order across the ring's end.
#include "kapi/file/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "file_host_env.h"

namespace {

using filetest::Sink;
using filetest::Src;
using kapi::file::pipe::Pipe;
using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;

using filetest::kind_of;

struct PipeTest : ::testing::Test {
  lib::Arc<Pipe> rx, tx;
  void SetUp() override {
    filetest::reset();
    auto p = Pipe::new_();
    ASSERT_TRUE(p.is_ok());
    rx = std::move(p->first);
    tx = std::move(p->second);
  }
  size_t put(size_t n, char c = 'x') {
    Src s(std::string(n, c));
    return *tx->write(s);
  }
  std::string take(size_t n) {
    Sink d(n);
    auto r = rx->read(d);
    if (r.is_err()) EXPECT_EQ(kind_of(r.error()), KErrorKind::WouldBlock);
    return d.str();
  }
};

TEST_F(PipeTest, NewPipeEndsAndReadiness) {
  EXPECT_TRUE(rx->is_read());
  EXPECT_FALSE(tx->is_read());
  EXPECT_FALSE(rx->nonblocking());
  EXPECT_FALSE(tx->nonblocking());
  EXPECT_EQ(rx->capacity(), 65536u);
  EXPECT_EQ(rx->poll(), IoEvents());
  EXPECT_EQ(tx->poll(), IoEvents::OUT);
  EXPECT_FALSE(rx->closed());
  EXPECT_FALSE(tx->closed());
  EXPECT_EQ(rx->stat()->mode, 010444u);
  EXPECT_EQ(tx->stat()->mode, 010222u);
  EXPECT_EQ(rx->stat()->nlink, 1u);
  EXPECT_EQ(rx->stat()->blksize, 4096u);
  // Numbers, not addresses: distinct per end, small.
  std::string a(rx->path()->as_str().data(), rx->path()->len());
  std::string b(tx->path()->as_str().data(), tx->path()->len());
  EXPECT_EQ(a.rfind("pipe:[", 0), 0u);
  EXPECT_EQ(a.back(), ']');
  EXPECT_NE(a, b);
  EXPECT_EQ(a, "pipe:[" + std::to_string(rx->number()) + "]");
  EXPECT_LT(rx->number(), 1u << 20);
  ASSERT_TRUE(rx->set_nonblocking(true).is_ok());
  EXPECT_TRUE(rx->nonblocking());
  EXPECT_FALSE(tx->nonblocking());
  // Wrong ends; a destination without room takes nothing, even with data buffered.
  Sink d(10);
  EXPECT_EQ(kind_of(tx->read(d).error()), KErrorKind::BadFileDescriptor);
  Src s(std::string("ab"));
  EXPECT_EQ(kind_of(rx->write(s).error()), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(put(3), 3u);
  EXPECT_EQ(rx->poll(), IoEvents::IN);
  Sink none(0);
  EXPECT_EQ(*rx->read(none), 0u);
  EXPECT_EQ(kind_of(rx->ioctl(0x5401, 0).error()), KErrorKind::NotATty);
}

TEST_F(PipeTest, ResizeTable) {
  struct Case {
    size_t ask, cap;
  } cases[] = {{0, 4096},       {1, 4096},          {4096, 4096},
               {5000, 8192},    {12288, 16384},     {65536, 65536},
               {70000, 131072}, {1 << 20, 1 << 20}, {(1 << 20) + 1, 2 << 20}};
  for (const auto& c : cases) {
    ASSERT_TRUE(tx->resize(c.ask).is_ok()) << c.ask;
    EXPECT_EQ(rx->capacity(), c.cap) << c.ask;
  }
  // Buffered bytes survive a resize, in order; below them is refused.
  ASSERT_TRUE(tx->resize(16384).is_ok());
  EXPECT_EQ(put(5000, 'a'), 5000u);
  EXPECT_EQ(take(1000), std::string(1000, 'a'));
  EXPECT_EQ(put(4000, 'b'), 4000u);  // wraps nothing yet; 8000 buffered
  EXPECT_EQ(kind_of(tx->resize(4096).error()), KErrorKind::ResourceBusy);
  EXPECT_EQ(rx->capacity(), 16384u);
  ASSERT_TRUE(tx->resize(8000).is_ok());  // 8192 >= 8000 buffered
  EXPECT_EQ(take(10000), std::string(4000, 'a') + std::string(4000, 'b'));
}

// Linux's bounds: past 2^31 InvalidInput; above 1 MiB only for the privileged; growth past
// the global budget refused, charged only for what lies above the default capacity and
// given back by a shrink or the pipe's end.
TEST_F(PipeTest, ResizeBounds) {
  const size_t base = kapi::file::pipe::pipe_budget_used();
  EXPECT_EQ(kind_of(tx->resize((uint64_t{1} << 31) + 1).error()), KErrorKind::InvalidInput);
  EXPECT_EQ(kind_of(tx->resize(uint64_t{1} << 40).error()), KErrorKind::InvalidInput);
  EXPECT_EQ(kind_of(tx->resize(2 << 20, false).error()), KErrorKind::OperationNotPermitted);
  ASSERT_TRUE(tx->resize(1 << 20, false).is_ok());
  EXPECT_EQ(kapi::file::pipe::pipe_budget_used(), base + (1 << 20) - 65536);
  // 2^31 is past the budget: refused before anything is allocated.
  EXPECT_EQ(kind_of(tx->resize(uint64_t{1} << 31).error()), KErrorKind::OperationNotPermitted);
  EXPECT_EQ(rx->capacity(), size_t{1} << 20);
  {
    auto other = Pipe::new_().unwrap();
    ASSERT_TRUE(other.second->resize(32 << 20).is_ok());
    EXPECT_EQ(kind_of(tx->resize(64 << 20).error()), KErrorKind::OperationNotPermitted);
    EXPECT_EQ(rx->capacity(), size_t{1} << 20);
  }
  EXPECT_EQ(kapi::file::pipe::pipe_budget_used(), base + (1 << 20) - 65536);
  ASSERT_TRUE(tx->resize(32 << 20).is_ok());
  ASSERT_TRUE(tx->resize(4096).is_ok());
  EXPECT_EQ(kapi::file::pipe::pipe_budget_used(), base);
}

// Every ring counts in one total: past the soft limit a new pipe gets one page, past the
// hard limit (the soft one on the host, whose heap reports no pages) pipe() is ENFILE; a
// shrink or a pipe's end gives the bytes back.
TEST_F(PipeTest, LimitsOverAllRings) {
  using namespace kapi::file::pipe;
  ASSERT_EQ(pipe_hard_limit(), PIPE_SOFT_LIMIT);
  const KError enfile{kerrno::Errno(23)};
  std::vector<std::pair<lib::Arc<Pipe>, lib::Arc<Pipe>>> pipes;
  for (;;) {
    auto p = Pipe::new_();
    if (p.is_err()) {
      EXPECT_EQ(p.error(), enfile);
      break;
    }
    EXPECT_EQ(p->first->capacity(), PIPE_CAPACITY);
    pipes.push_back(std::move(p).unwrap());
  }
  EXPECT_EQ(pipes.size() + 1, PIPE_SOFT_LIMIT / PIPE_CAPACITY);  // the fixture's pipe
  EXPECT_EQ(pipe_bytes_total(), PIPE_SOFT_LIMIT);
  EXPECT_EQ(kind_of(tx->resize(2 * PIPE_CAPACITY).error()), KErrorKind::OperationNotPermitted);
  ASSERT_TRUE(tx->resize(PIPE_PAGE).is_ok());
  for (size_t i = 0; i < PIPE_CAPACITY / PIPE_PAGE - 1; ++i) {
    auto p = Pipe::new_();
    ASSERT_TRUE(p.is_ok());
    EXPECT_EQ(p->second->capacity(), PIPE_PAGE);
    EXPECT_EQ(p->second->kernel_bytes(), PIPE_PAGE);
    pipes.push_back(std::move(p).unwrap());
  }
  EXPECT_EQ(Pipe::new_().error(), enfile);
  pipes.clear();
  EXPECT_EQ(pipe_bytes_total(), PIPE_PAGE);
}

TEST_F(PipeTest, BytesKeepTheirOrderAcrossTheRingsEnd) {
  ASSERT_TRUE(tx->resize(4096).is_ok());
  ASSERT_TRUE(rx->set_nonblocking(true).is_ok());
  std::string sent, got;
  uint32_t seed = 7;
  for (int i = 0; i < 200; ++i) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 8) % 3000;
    std::string chunk;
    for (size_t k = 0; k < n; ++k) chunk.push_back(char('A' + (sent.size() + k) % 26));
    ASSERT_TRUE(tx->set_nonblocking(true).is_ok());
    Src s(chunk);
    auto w = tx->write(s);
    if (w.is_ok()) sent += chunk.substr(0, *w);
    got += take(1 + (seed >> 20) % 3500);
  }
  got += take(8192);
  EXPECT_EQ(got, sent);
}

TEST_F(PipeTest, FionreadThroughUserMemory) {
  constexpr uintptr_t U = 0x10000;
  fakevm::reset();
  fakevm::map(U, std::vector<uint8_t>(16, 0xff));
  EXPECT_EQ(put(1234), 1234u);
  EXPECT_EQ(*rx->ioctl(kapi::file::pipe::FIONREAD, U + 4), 0u);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(fakevm::at(U + 4 + i)) << (8 * i);
  EXPECT_EQ(v, 1234u);
  EXPECT_EQ(*tx->ioctl(kapi::file::pipe::FIONREAD, U), 0u);  // either end answers
  EXPECT_EQ(kind_of(rx->ioctl(kapi::file::pipe::FIONREAD, U + 2).error()), KErrorKind::BadAddress);
  EXPECT_EQ(kind_of(rx->ioctl(kapi::file::pipe::FIONREAD, 0x900000).error()),
            KErrorKind::BadAddress);
  fakevm::reset();
}

TEST_F(PipeTest, ClosingEitherEnd) {
  EXPECT_EQ(put(2), 2u);
  tx = lib::Arc<Pipe>();
  EXPECT_TRUE(rx->closed());
  EXPECT_EQ(rx->poll(), IoEvents::IN | IoEvents::HUP);
  EXPECT_EQ(take(10), "xx");
  EXPECT_EQ(rx->poll(), IoEvents::HUP);
  EXPECT_EQ(take(10), "");  // end of file, no wait
  EXPECT_EQ(filetest::env().blocks, 0);

  SetUp();
  rx = lib::Arc<Pipe>();
  EXPECT_TRUE(tx->closed());
  EXPECT_EQ(tx->poll(), IoEvents::OUT | IoEvents::ERR);
  Src empty(std::string(""));
  EXPECT_EQ(*tx->write(empty), 0u);
  EXPECT_EQ(filetest::env().sigpipes, 0);
  Src s(std::string("data"));
  EXPECT_EQ(kind_of(tx->write(s).error()), KErrorKind::BrokenPipe);
  EXPECT_EQ(filetest::env().sigpipes, 1);
}

// New end objects (an open of /proc/PID/fd/N): a side counts as gone only when its last
// end object is.
TEST_F(PipeTest, ReopenedEnds) {
  lib::Arc<Pipe> rx2 = rx->reopen(true).unwrap();
  lib::Arc<Pipe> tx2 = rx->reopen(false).unwrap();
  EXPECT_TRUE(rx2->is_read());
  EXPECT_FALSE(tx2->is_read());
  EXPECT_EQ(put(3), 3u);
  rx = rx2;
  rx2 = lib::Arc<Pipe>();
  EXPECT_FALSE(tx->closed());  // the first read end went, the reopened one reads on
  EXPECT_EQ(take(10), "xxx");
  tx = lib::Arc<Pipe>();
  EXPECT_FALSE(rx->closed());  // tx2 writes on
  tx = tx2;
  tx2 = lib::Arc<Pipe>();
  EXPECT_EQ(put(2, 'y'), 2u);
  tx = lib::Arc<Pipe>();
  EXPECT_TRUE(rx->closed());
  EXPECT_EQ(take(10), "yy");
  EXPECT_EQ(take(10), "");
}

TEST_F(PipeTest, CutShortWritesReportWhatTheyPlaced) {
  // The reader takes 10000 bytes, then goes: the writer has placed 65536 + 10000.
  int turns = 0;
  filetest::env().on_block = [&] {
    if (turns++ == 0) {
      EXPECT_EQ(take(10000).size(), 10000u);
    } else {
      rx = lib::Arc<Pipe>();
    }
    return true;
  };
  Src big(std::string(100000, 'z'));
  EXPECT_EQ(*tx->write(big), 75536u);
  EXPECT_EQ(filetest::env().sigpipes, 1);

  // A signal while waiting for room: the bytes placed are reported, no SIGPIPE.
  SetUp();
  filetest::env().on_block = [] { return false; };
  Src big2(std::string(100000, 'z'));
  EXPECT_EQ(*tx->write(big2), 65536u);
  EXPECT_EQ(filetest::env().sigpipes, 0);
  // With nothing placed, the signal is the result.
  Src one(std::string("q"));
  EXPECT_EQ(kind_of(tx->write(one).error()), KErrorKind::Interrupted);
}

TEST_F(PipeTest, SmallWritesAreAtomic) {
  EXPECT_EQ(put(65536 - 100), 65436u);
  ASSERT_TRUE(tx->set_nonblocking(true).is_ok());
  EXPECT_EQ(tx->poll(), IoEvents());  // no room for an atomic write
  Src small(std::string(4096, 'a'));
  EXPECT_EQ(kind_of(tx->write(small).error()), KErrorKind::WouldBlock);
  EXPECT_EQ(small.remaining(), 4096u);  // nothing taken
  Src fits(std::string(100, 'a'));
  EXPECT_EQ(*tx->write(fits), 100u);
  Src none(std::string(1, 'a'));
  EXPECT_EQ(kind_of(tx->write(none).error()), KErrorKind::WouldBlock);
  // A larger write is not atomic: it places what fits.
  EXPECT_EQ(take(50).size(), 50u);
  Src large(std::string(5000, 'b'));
  EXPECT_EQ(*tx->write(large), 50u);

  // Blocking: waits for room for the whole 4096, then places them in one piece.
  ASSERT_TRUE(tx->set_nonblocking(false).is_ok());
  int turns = 0;
  filetest::env().on_block = [&] {
    ++turns;
    (void)take(3000);  // 3000, then 6000 free
    return true;
  };
  Src line(std::string(4096, 'c'));
  EXPECT_EQ(*tx->write(line), 4096u);
  EXPECT_EQ(turns, 2);
}

}  // namespace
