// Pipes and epoll between real tasks: blocking reads woken by a write and by the last
// close, a writer woken by the reader's close, an epoll wait woken through a pipe, and the
// ping-pong and throughput benchmarks.
#include <atomic>

#include "kapi/file/epoll.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/pipe.h"
#include "kapi/file/wait.h"
#include "kcpu/bulk.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::file::tests"

using kapi::file::pipe::Pipe;
using kerrno::KError;
using kerrno::KErrorKind;
using unittest::TestResult;

namespace {

// Kernel memory as the byte source and sink of reads and writes.
class Src final : public kapi::mm::ReadBuf {
 public:
  Src(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // Takes the smaller of the room offered and the bytes left, then moves the cursor, so a pipe
  // that drains the source in several pieces gets consecutive bytes. With 10 bytes left and a
  // 4-byte buffer it copies 4 and keeps 6.
  kerrno::KResult<size_t> read(lib::MutBytes buf) override {
    const size_t k = buf.size() < n_ ? buf.size() : n_;
    kcpu::copy_bytes(buf.data(), p_, k);
    p_ += k;
    n_ -= k;
    return k;
  }
  size_t remaining() const override { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};
class Sink final : public kapi::mm::WriteBuf {
 public:
  Sink(uint8_t* p, size_t n) : p_(p), n_(n) {}
  kerrno::KResult<size_t> write(lib::Bytes buf) override {
    const size_t k = buf.size() < n_ - got ? buf.size() : n_ - got;
    kcpu::copy_bytes(p_ + got, buf.data(), k);
    got += k;
    return k;
  }
  kerrno::KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return n_ - got; }
  size_t got = 0;

 private:
  uint8_t* p_;
  size_t n_;
};

void sleep_ms(uint64_t ms) {
  (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(ms * 1000000)));
}

kerrno::KResult<size_t> put(const lib::Arc<Pipe>& p, const char* s, size_t n) {
  Src src(reinterpret_cast<const uint8_t*>(s), n);
  return p->write(src);
}

}  // namespace

UNITTEST(test_pipe_blocking_read_woken_by_write_and_by_last_close) {
  auto ends = *Pipe::new_();
  // Both ends are moved out of the pair, so rx and tx are the sole references. A copy left in the
  // pair would keep the write end open, and the second read would never see end of file.
  lib::Arc<Pipe> rx = std::move(ends.first);
  lib::Arc<Pipe> tx = std::move(ends.second);
  std::atomic<int> stage{0};
  auto writer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        sleep_ms(20);
        // Stored before the write, so a reader woken by these bytes already sees at least 1.
        stage = 1;
        (void)put(tx, "ping", 4);
        sleep_ms(20);
        // Stored before the close: end of file cannot arrive earlier, which makes the exact check
        // against 2 possible.
        stage = 2;
        tx = lib::Arc<Pipe>();  // the last write end goes
      },
      "pipe-writer", 0x10000));
  uint8_t buf[16];
  Sink first(buf, sizeof(buf));
  auto r = rx->read(first);  // empty: sleeps until the write
  // The writer may already have gone on past its next sleep on a busy host.
  UT_ASSERT(stage.load() >= 1);
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, size_t(4));
  UT_ASSERT(buf[0] == 'p' && buf[3] == 'g');
  Sink second(buf, sizeof(buf));
  auto eof = rx->read(second);  // sleeps until the close, then end of file
  UT_ASSERT_EQ(stage.load(), 2);
  UT_ASSERT(eof.is_ok());
  UT_ASSERT_EQ(*eof, size_t(0));
  // The task's closure refers to locals of this function, so it has to finish before they go out
  // of scope.
  writer->join();
  return TestResult::Ok;
}

UNITTEST(test_pipe_full_writer_woken_by_reader_close) {
  auto ends = *Pipe::new_();
  lib::Arc<Pipe> rx = std::move(ends.first);
  lib::Arc<Pipe> tx = std::move(ends.second);
  // With room for 4096 bytes the 10000-byte write below cannot complete, so the writer has to
  // sleep.
  UT_ASSERT(tx->resize(4096).is_ok());
  auto closer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        sleep_ms(20);
        // Drops the only read end, after which no room can appear and the waiting write has to
        // return.
        rx = lib::Arc<Pipe>();
      },
      "pipe-closer", 0x10000));
  static uint8_t data[10000];
  Src src(data, sizeof(data));
  auto r = tx->write(src);  // 4096 go in, then it waits for room until the reader goes
  closer->join();
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, size_t(4096));  // the bytes placed, not EPIPE
  Src more(data, 10);
  UT_ASSERT(tx->write(more).unwrap_err() == KError(KErrorKind::BrokenPipe));
  return TestResult::Ok;
}

UNITTEST(test_epoll_wait_woken_through_a_pipe) {
  using kapi::file::epoll::Epoll;
  using kapi::file::epoll::LinuxEpollEvent;
  auto ends = *Pipe::new_();
  lib::Arc<Pipe> rx = std::move(ends.first);
  lib::Arc<Pipe> tx = std::move(ends.second);
  // The read end gets a descriptor in the kernel tasks' (global) table.
  int32_t fd;
  {
    // The inner scope drops the write guard before the epoll add, whose own descriptor lookup
    // would otherwise meet a table still locked by this task.
    kapi::file::FdTableRef table = FD_TABLE.get();
    auto w = table->write();
    fd = *(*w)->add(kapi::file::FileLikeRef(rx), false, 1024);
  }
  auto ep = *Epoll::new_();
  UT_ASSERT(ep->add(fd, 77, kpoll::IoEvents::IN, kapi::file::epoll::EPOLLET).is_ok());
  auto writer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        sleep_ms(20);
        (void)put(tx, "x", 1);
      },
      "epoll-writer", 0x10000));
  LinuxEpollEvent out[4];
  auto attempt = [&] { return ep->poll_events(lib::Slice<LinuxEpollEvent>(out, 4)); };
  // The attempt returns WouldBlock until the writer's byte has queued the interest; then it
  // reports one event.
  auto n = kapi::file::block_io(*ep, kpoll::IoEvents::IN, false, attempt);
  writer->join();
  // Closed before the assertions on the result, so a failed one does not leave the descriptor in
  // the shared table.
  UT_ASSERT(kapi::file::close_file_like(fd).is_ok());
  UT_ASSERT(n.is_ok());
  UT_ASSERT_EQ(*n, size_t(1));
  const uint64_t data = out[0].data;
  const uint32_t events = out[0].events;
  UT_ASSERT_EQ(data, uint64_t(77));
  UT_ASSERT_EQ(events, uint32_t(1));
  return TestResult::Ok;
}

UNITTEST(bench_pipe_ping_pong) {
  auto a = *Pipe::new_();
  auto b = *Pipe::new_();
  constexpr int N = 2000;
  // The partner reads from pipe a and echoes into pipe b. Just one byte is in flight at a time, so
  // the loop measures the hand-over between the tasks rather than copying.
  auto partner = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        uint8_t c;
        for (int i = 0; i < N; ++i) {
          Sink in(&c, 1);
          if (a.first->read(in).is_err()) return;
          Src out(&c, 1);
          if (b.second->write(out).is_err()) return;
        }
      },
      "pipe-pong", 0x10000));
  uint8_t c = 'p';
  const uint64_t ns0 = kplat::timer::now_ns();
  const uint64_t t0 = kcpu::rdtsc();
  for (int i = 0; i < N; ++i) {
    Src out(&c, 1);
    UT_ASSERT(a.second->write(out).is_ok());
    Sink in(&c, 1);
    UT_ASSERT(b.first->read(in).is_ok());
  }
  const uint64_t cycles = (kcpu::rdtsc() - t0) / N;
  const uint64_t ns = (kplat::timer::now_ns() - ns0) / N;
  partner->join();
  (void)klogger::print_fmt(
      "pipe bench: ping-pong {} cycles ({} ns) per round trip, one byte each way between two "
      "tasks\n",
      cycles, ns);
  return TestResult::Ok;
}

UNITTEST(bench_pipe_throughput) {
  auto p = *Pipe::new_();
  constexpr size_t CHUNK = 65536;
  constexpr size_t TOTAL = 64u << 20;
  static uint8_t wbuf[CHUNK];
  static uint8_t rbuf[CHUNK];
  auto writer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        // 64 MiB in 64 KiB chunks makes 1024 writes. The loop counts whole chunks and ignores the
        // returned count; the reader's check of the total catches a short one.
        for (size_t sent = 0; sent < TOTAL; sent += CHUNK) {
          Src src(wbuf, CHUNK);
          if (p.second->write(src).is_err()) break;
        }
        // Dropping the last write end is what gives the reader its 0-byte read; without it the
        // reading loop would sleep for good after the last chunk.
        p.second = lib::Arc<Pipe>();
      },
      "pipe-writer", 0x10000));
  size_t got = 0;
  const uint64_t ns0 = kplat::timer::now_ns();
  const uint64_t t0 = kcpu::rdtsc();
  for (;;) {
    Sink in(rbuf, CHUNK);
    auto r = p.first->read(in);
    UT_ASSERT(r.is_ok());
    if (*r == 0) break;
    got += *r;
  }
  const uint64_t cycles = kcpu::rdtsc() - t0;
  const uint64_t ns = kplat::timer::now_ns() - ns0;
  writer->join();
  UT_ASSERT_EQ(got, TOTAL);
  // The product is about 6.7e16 and fits 64 bits. For 32 ms it gives 67108864 * 1000000000 /
  // 32000000 = 2097152000 bytes per second, shifted down to 2000 MiB/s; a zero time skips the
  // division.
  const uint64_t mib_s = ns == 0 ? 0 : (uint64_t(TOTAL) * 1000000000ull / ns) >> 20;
  (void)klogger::print_fmt(
      "pipe bench: throughput {} MiB/s with 64 KiB writes ({} MiB in {} ms, {} cycles per "
      "KiB)\n",
      mib_s, TOTAL >> 20, ns / 1000000, cycles / (TOTAL >> 10));
  return TestResult::Ok;
}
