// Terminal reads on real tasks and the real clock: VTIME timers and a blocking canonical
// read served by a "tty-reader" task.
#include <atomic>

#include "../../kcore/selftest/user_test_space.h"
#include "kapi/terminal/ldisc.h"
#include "kapi/vfs/dev/pty.h"
#include "kapi/vfs/dev/tty.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "osvm/osvm.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::tty::tests"

using namespace kapi::terminal;
using kapi::vfs::dev::Tty;
using kerrno::KError;
using kerrno::KErrorKind;
using unittest::TestResult;

namespace {

// A raw source fed by the test; `ready` stands for the console's interrupt.
struct Feed final : TtyRead {
  struct Bytes {
    uint8_t b[64];
    size_t head = 0, tail = 0;
  };
  kspin::SpinNoIrq<Bytes> raw;
  size_t read(lib::Slice<uint8_t> buf) override {
    auto g = raw.lock();
    size_t n = 0;
    while (n < buf.size() && g->head != g->tail) buf[n++] = g->b[g->head++ % 64];
    return n;
  }
  void type(const char* s) {
    auto g = raw.lock();
    for (; *s; ++s) g->b[g->tail++ % 64] = uint8_t(*s);
  }
};
struct Drop final : TtyWrite {
  std::atomic<size_t> bytes{0};
  size_t write(lib::Slice<const uint8_t> b) override {
    bytes += b.size();
    return b.size();
  }
};

uint64_t ms_since(uint64_t start_ns) { return (kplat::timer::now_ns() - start_ns) / 1000000; }

std::atomic<uint64_t> TICKS{0};
bool tick_counter_registered = false;
// Timer ticks, counted by a tick callback registered at the first call: the guest's own
// progress, which a loaded host slows as it slows the machine (wall time it does not).
uint64_t ticks() {
  if (!tick_counter_registered) {
    tick_counter_registered = true;
    ktask::register_timer_callback(
        [](kplat::Duration) { TICKS.fetch_add(1, std::memory_order_relaxed); });
  }
  return TICKS.load(std::memory_order_relaxed);
}

// A blocking read of at most 8 bytes: the count, or -1 for an error.
int64_t read8(const lib::Arc<Tty>& t, uint8_t* buf) {
  auto r = t->read(lib::Slice<uint8_t>(buf, 8), false);
  return r.is_ok() ? int64_t(*r) : -1;
}

void set(const lib::Arc<Tty>& t, uint8_t vmin, uint8_t vtime) {
  Termios2 m = *t->terminal()->load_termios();
  m.termios.c_lflag &= ~ICANON;
  m.termios.c_cc[VMIN] = vmin;
  m.termios.c_cc[VTIME] = vtime;
  t->terminal()->store_termios(m);
}

}  // namespace

UNITTEST(test_tty_vtime) {
  auto feed = lib::Arc<Feed>::make();
  auto tty = Tty::new_(Terminal::make_default(),
                       TtyConfig{feed, lib::Arc<Drop>::make(), ProcessMode::manual()});
  uint8_t buf[8];
  // VMIN 0, VTIME 2: nothing within 0.2 s reads as 0.
  set(tty, 0, 2);
  uint64_t t0 = kplat::timer::now_ns();
  auto r = tty->read(lib::Slice<uint8_t>(buf, 8), false);
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, size_t(0));
  UT_ASSERT(ms_since(t0) >= 190);
  // A byte that is there returns at once, well before the 20 ticks of VTIME.
  feed->type("x");
  const uint64_t tick0 = ticks();
  UT_ASSERT_EQ(read8(tty, buf), 1);
  UT_ASSERT(ticks() - tick0 < 10);
  // VMIN 3, VTIME 2: one byte, then the inter-byte timer ends the read with it.
  set(tty, 3, 2);
  feed->type("y");
  t0 = kplat::timer::now_ns();
  UT_ASSERT_EQ(read8(tty, buf), 1);
  UT_ASSERT(ms_since(t0) >= 190);
  // Three bytes satisfy VMIN without waiting.
  feed->type("abc");
  UT_ASSERT_EQ(read8(tty, buf), 3);
  // Non-blocking: WouldBlock at once.
  set(tty, 1, 0);
  UT_ASSERT(tty->read(lib::Slice<uint8_t>(buf, 8), true).is_err());
  return TestResult::Ok;
}

UNITTEST(test_tty_reader_task_serves_a_blocked_reader) {
  auto feed = lib::Arc<Feed>::make();
  auto ready = lib::Arc<kpoll::PollSet>::make();
  auto tty = Tty::new_(
      Terminal::make_default(),
      TtyConfig{feed, lib::Arc<Drop>::make(),
                ProcessMode::external(
                    make_registrar([ready](const ktask::Waker& w) { ready->register_waker(w); }))});
  std::atomic<bool> typed{false};
  auto typist = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(50000000)));
        feed->type(
            "ab\x7f"
            "c\r");
        typed = true;
        (void)ready->wake();
      },
      "typist", 0x10000));
  uint8_t buf[16];
  auto r = tty->read(lib::Slice<uint8_t>(buf, 16), false);
  typist->join();
  UT_ASSERT(typed.load());
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, size_t(3));
  UT_ASSERT(buf[0] == 'a' && buf[1] == 'c' && buf[2] == '\n');
  return TestResult::Ok;
}

// A test process that leads its own session takes a terminal, reads it in the foreground
// and copies the mode record into its user memory.
UNITTEST(test_tty_owned_by_a_process) {
  return osvm::testing::in_test_space([](const memspace::AddrSpaceRef&) -> TestResult {
    kprocess::ProcessRef p = kcore::task::current_thread()->proc_data()->proc();
    UT_ASSERT(p->create_session().unwrap().is_some());
    auto feed = lib::Arc<Feed>::make();
    auto tty = Tty::new_(Terminal::make_default(),
                         TtyConfig{feed, lib::Arc<Drop>::make(), ProcessMode::manual()});
    UT_ASSERT(tty->bind_to(p).is_ok());
    UT_ASSERT(tty->terminal()->job_control().foreground().is_some());
    UT_ASSERT_EQ((*tty->terminal()->job_control().foreground())->pgid(), p->pid());

    using osvm::testing::DATA;
    UT_ASSERT(tty->ioctl(TCGETS, DATA).is_ok());
    auto copied = osvm::VirtPtr<Termios>(DATA).read_vm();
    UT_ASSERT(copied.is_ok());
    Termios got = *copied;
    Termios want = Termios::default_record();
    UT_ASSERT(__builtin_memcmp(&got, &want, sizeof got) == 0);
    UT_ASSERT(tty->ioctl(TIOCGPGRP, DATA + 64).is_ok());
    auto pgid = osvm::VirtPtr<uint32_t>(DATA + 64).read_vm();
    UT_ASSERT(pgid.is_ok());
    UT_ASSERT_EQ(*pgid, p->pid());
    UT_ASSERT(tty->ioctl(TCGETS, DATA + 1).is_err());
    UT_ASSERT(tty->ioctl(TCGETS, osvm::testing::UNMAPPED).is_err());

    feed->type(
        "ab\x7f"
        "c\r");
    uint8_t buf[16];
    auto r = tty->read(lib::Slice<uint8_t>(buf, 16), false);
    UT_ASSERT(r.is_ok());
    UT_ASSERT_EQ(*r, size_t(3));
    UT_ASSERT(buf[0] == 'a' && buf[1] == 'c' && buf[2] == '\n');
    (void)p->group()->session()->unset_terminal(tty.get());
    return TestResult::Ok;
  });
}

// Ctrl-C typed while the foreground process is blocked in a read: the reader task sends
// SIGINT to the group, and the read ends with Interrupted.
UNITTEST(test_tty_ctrl_c_interrupts_a_blocked_read) {
  return osvm::testing::in_test_space([](const memspace::AddrSpaceRef&) -> TestResult {
    kcore::task::ProcessDataRef pd = kcore::task::current_thread()->proc_data();
    kprocess::ProcessRef p = pd->proc();
    UT_ASSERT(kcore::task::create_session(p).unwrap().is_some());
    kcore::task::add_task_to_table(ktask::current_ref());
    auto feed = lib::Arc<Feed>::make();
    auto ready = lib::Arc<kpoll::PollSet>::make();
    auto tty =
        Tty::new_(Terminal::make_default(),
                  TtyConfig{feed, lib::Arc<Drop>::make(),
                            ProcessMode::external(make_registrar(
                                [ready](const ktask::Waker& w) { ready->register_waker(w); }))});
    UT_ASSERT(tty->bind_to(p).is_ok());
    auto typist = ktask::api::spawn_task(ktask::TaskInner::make(
        [&] {
          (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(50000000)));
          feed->type("ab\x03");
          (void)ready->wake();
        },
        "typist", 0x10000));
    uint8_t buf[16];
    auto r = tty->read(lib::Slice<uint8_t>(buf, 16), false);
    typist->join();
    (void)p->group()->session()->unset_terminal(tty.get());
    UT_ASSERT(r.is_err());
    UT_ASSERT(r.error() == KError(KErrorKind::Interrupted));
    UT_ASSERT(pd->signal()->has_pending());
    return TestResult::Ok;
  });
}

// A pseudo-terminal on real tasks: a blocking master write of 5000 bytes (more than the
// ring holds) completes as a raw slave reader takes them, every byte once and in order; the
// slave's "tty-reader" task ends when the pair goes.
UNITTEST(test_pty_blocking_write_and_reader_end) {
  auto pair = kapi::vfs::dev::create_pty_pair().unwrap();
  {
    Termios2 m = *pair.slave->terminal()->load_termios();
    m.termios.c_lflag &= ~(ICANON | ECHO);
    m.termios.c_cc[VMIN] = 1;
    m.termios.c_cc[VTIME] = 0;
    pair.slave->terminal()->store_termios(m);
  }
  constexpr size_t N = 5000;
  static uint8_t out[N], in[N];
  for (size_t i = 0; i < N; ++i) out[i] = uint8_t('a' + i % 26);
  std::atomic<int64_t> wrote{-1};
  lib::Arc<Tty> master = pair.master;
  auto writer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        auto r = master->write(lib::Slice<const uint8_t>(out, N), false);
        wrote = r.is_ok() ? int64_t(*r) : -1;
      },
      "pty-writer", 0x10000));
  size_t got = 0;
  while (got < N) {
    auto r = pair.slave->read(lib::Slice<uint8_t>(in + got, N - got), false);
    UT_ASSERT(r.is_ok());
    got += *r;
  }
  writer->join();
  UT_ASSERT_EQ(wrote.load(), int64_t(N));
  UT_ASSERT(__builtin_memcmp(in, out, N) == 0);
  // A non-blocking write into a full ring: what fits, then WouldBlock. The slave's reader
  // task may run between two writes (a tick) and take up to its staging buffer and its input
  // ring from the pty ring, so later writes may store that much before WouldBlock.
  auto first = pair.master->write(lib::Slice<const uint8_t>(out, N), true);
  UT_ASSERT(first.is_ok());
  UT_ASSERT_EQ(*first, kapi::vfs::dev::PTY_RING);
  size_t more = 0;
  for (;;) {
    auto r = pair.master->write(lib::Slice<const uint8_t>(out, N), true);
    if (r.is_err()) {
      UT_ASSERT(r.error() == KError(KErrorKind::WouldBlock));
      break;
    }
    UT_ASSERT(*r > 0);
    more += *r;
    UT_ASSERT(more <= 2 * kapi::terminal::kInputRing);
  }

  // Only the reader task still holds the terminal once both ends are gone; it ends.
  lib::Weak<Terminal> term = pair.slave->terminal().downgrade();
  master = lib::Arc<Tty>();
  pair = kapi::vfs::dev::PtyPair{};
  for (int i = 0; i < 50 && term.upgrade().is_some(); ++i)
    (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(2000000)));
  UT_ASSERT(term.upgrade().is_none());
  return TestResult::Ok;
}
