// Terminal devices: read attempts and readiness against job control, the ioctl table over a
// fake user memory, and taking a controlling terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "kapi/vfs/dev/tty.h"
#include "kapi/vfs/dev/tty_read.h"
#include "../../../process/osvm/test/fake_vm.h"
#include "tty_host_env.h"
// clang-format on

namespace {

using namespace kapi::terminal;
using kapi::vfs::dev::CurrentTty;
using kapi::vfs::dev::Tty;
using kerrno::KError;
using kerrno::KErrorKind;
using kprocess::Process;
using kprocess::ProcessRef;

struct Src final : TtyRead {
  std::deque<uint8_t> raw;
  size_t read(lib::Slice<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size() && !raw.empty()) {
      buf[n++] = raw.front();
      raw.pop_front();
    }
    return n;
  }
};
struct Sink final : TtyWrite {
  std::string out;
  size_t write(lib::Slice<const uint8_t> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
};

constexpr uintptr_t U = 0x10000;  // a mapped user page

struct TtyRig {
  lib::Arc<Src> src = lib::Arc<Src>::make();
  lib::Arc<Sink> sink = lib::Arc<Sink>::make();
  lib::Arc<Tty> tty =
      Tty::new_(Terminal::make_default(), TtyConfig{src, sink, ProcessMode::manual()});
  TtyRig() {
    tty_test::reset();
    fakevm::reset();
    fakevm::map(U, std::vector<uint8_t>(4096, 0));
  }
  ~TtyRig() {
    tty_test::reset();
    fakevm::reset();
  }
  void type(const char* s) { src->raw.insert(src->raw.end(), s, s + strlen(s)); }
  KError ioctl_err(uint32_t cmd, uintptr_t arg) { return tty->ioctl(cmd, arg).unwrap_err(); }
  void ok(uint32_t cmd, uintptr_t arg) {
    auto res = tty->ioctl(cmd, arg);
    ASSERT_TRUE(res.is_ok()) << std::hex << cmd << " " << std::dec << res.error().code();
    EXPECT_EQ(*res, 0u);
  }
  template <class T>
  T get(uintptr_t a) {
    T v;
    for (size_t i = 0; i < sizeof(T); ++i) reinterpret_cast<uint8_t*>(&v)[i] = fakevm::at(a + i);
    return v;
  }
  template <class T>
  void put(uintptr_t a, const T& v) {
    for (size_t i = 0; i < sizeof(T); ++i)
      fakevm::at(a + i) = reinterpret_cast<const uint8_t*>(&v)[i];
  }
};

TEST(Tty, ModeRecordIoctls) {
  TtyRig r;
  r.ok(TCGETS, U);
  Termios t = r.get<Termios>(U);
  Termios d = Termios::default_record();
  EXPECT_EQ(memcmp(&t, &d, sizeof t), 0);
  EXPECT_EQ(r.ioctl_err(TCGETS, U + 1), KError(KErrorKind::BadAddress));
  EXPECT_EQ(r.ioctl_err(TCGETS, 0x900000), KError(KErrorKind::BadAddress));  // unmapped

  Termios2 t2 = Termios2::default_record();
  t2.c_ispeed = 4098;
  t2.c_ospeed = 13;
  t2.termios.c_lflag &= ~ECHO;
  r.put(U, t2);
  r.ok(TCSETS2, U);
  r.ok(TCGETS2, U + 256);
  EXPECT_EQ(r.get<Termios2>(U + 256).c_ispeed, 4098u);
  r.put(U, t2.termios);
  r.ok(TCSETS, U);
  r.ok(TCGETS2, U + 256);
  Termios2 back = r.get<Termios2>(U + 256);
  EXPECT_EQ(back.c_ispeed, 15u);
  EXPECT_EQ(back.c_ospeed, 15u);
  EXPECT_FALSE(back.echo());
  // A failed copy changes nothing.
  EXPECT_EQ(r.ioctl_err(TCSETS2, 0x900000), KError(KErrorKind::BadAddress));
  EXPECT_EQ(r.tty->terminal()->load_termios()->c_ispeed, 15u);

  // The old termio record: 16-bit flags and 8 control characters; a set keeps the upper flag
  // bits and the other characters.
  Termios wide = Termios::default_record();
  wide.c_iflag |= 0x10000;
  wide.c_cc[VSUSP] = 5;
  r.put(U, wide);
  r.ok(TCSETS, U);
  r.ok(TCGETA, U + 128);
  Termio old = r.get<Termio>(U + 128);
  EXPECT_EQ(old.c_iflag, 0x500);
  EXPECT_EQ(old.c_lflag, 0x8a3b);
  EXPECT_EQ(old.c_cc[VINTR], 3);
  EXPECT_EQ(old.c_cc[VMIN], 1);
  old.c_iflag = 0;
  old.c_lflag &= ~ECHO;
  old.c_cc[VINTR] = 7;
  r.put(U + 128, old);
  for (uint32_t cmd : {TCSETA, TCSETAW, TCSETAF}) r.ok(cmd, U + 128);
  Termios merged = r.tty->terminal()->load_termios()->termios;
  EXPECT_EQ(merged.c_iflag, 0x10000u);
  EXPECT_EQ(merged.c_lflag, 0x8a33u);
  EXPECT_EQ(merged.c_cc[VINTR], 7);
  EXPECT_EQ(merged.c_cc[VSUSP], 5);
  EXPECT_EQ(r.ioctl_err(TCSETA, 0x900000), KError(KErrorKind::BadAddress));

  // TCSETS keeps a typed line, TCSETSF drops it.
  r.type("kept\r");
  r.put(U, Termios::default_record());
  r.ok(TCSETS, U);
  uint8_t buf[16];
  EXPECT_EQ(r.tty->read_at(lib::Slice<uint8_t>(buf, 16), 0).unwrap(), 5u);
  r.type("gone\r");
  EXPECT_TRUE(r.tty->poll().contains(kpoll::IoEvents::IN));
  r.ok(TCSETSF, U);
  EXPECT_EQ(r.tty->read_at(lib::Slice<uint8_t>(buf, 16), 0).unwrap_err(),
            KError(KErrorKind::WouldBlock));
}

TEST(Tty, SizesNumbersAndUnknownCommands) {
  TtyRig r;
  r.ok(TIOCGWINSZ, U);
  WindowSize w = r.get<WindowSize>(U);
  EXPECT_EQ(w.ws_row, 28);
  EXPECT_EQ(w.ws_col, 110);
  r.put(U, WindowSize{50, 132, 1, 2});
  r.ok(TIOCSWINSZ, U);
  r.ok(TIOCGWINSZ, U + 64);
  EXPECT_EQ(r.get<WindowSize>(U + 64).ws_col, 132);
  EXPECT_EQ(r.ioctl_err(TIOCGWINSZ, U + 1), KError(KErrorKind::BadAddress));
  r.put<uint32_t>(U, 77);
  r.ok(TIOCGPTN, U);
  EXPECT_EQ(r.get<uint32_t>(U), 0u);
  r.ok(TIOCSPTLCK, U);
  EXPECT_EQ(r.ioctl_err(0x541B, U), KError(KErrorKind::NotATty));  // FIONREAD
  EXPECT_EQ(r.ioctl_err(0x540B, 0), KError(KErrorKind::NotATty));  // TCFLSH
  EXPECT_EQ(r.ioctl_err(TIOCGPGRP, U), KError(KErrorKind::NoSuchProcess));
  // A new size sends SIGWINCH to the foreground group; the same size again does not.
  ProcessRef leader = Process::new_init(9300);
  r.tty->terminal()->job_control().set_session(leader->group()->session());
  ASSERT_TRUE(r.tty->terminal()->job_control().set_foreground(leader->group()).is_ok());
  r.put(U, WindowSize{50, 132, 1, 2});
  r.ok(TIOCSWINSZ, U);
  EXPECT_TRUE(tty_test::env().sent.empty());
  r.put(U, WindowSize{50, 80, 1, 2});
  r.ok(TIOCSWINSZ, U);
  ASSERT_EQ(tty_test::env().sent.size(), 1u);
  EXPECT_EQ(tty_test::env().sent[0].pgid, 9300u);
  EXPECT_EQ(tty_test::env().sent[0].signo, ksignal::Signo::SIGWINCH);
  // A write returns the full length at once.
  const uint8_t msg[] = {'h', 'i', '\n'};
  EXPECT_EQ(r.tty->write_at(lib::Slice<const uint8_t>(msg, 3), 99).unwrap(), 3u);
  EXPECT_EQ(r.sink->out, "hi\n");
  EXPECT_EQ(r.tty->flags().bits(), 3u);
  EXPECT_EQ(r.tty->mmap().kind(), kcore::vfs::DeviceMmap::Kind::None);

  CurrentTty cur;
  uint8_t b[1];
  EXPECT_EQ(cur.read_at(lib::Slice<uint8_t>(b, 1), 0).unwrap_err().to_errno().value(), 6);
  EXPECT_EQ(cur.ioctl(TCGETS, U).unwrap_err().to_errno().value(), 6);
  EXPECT_EQ(cur.write_at(lib::Slice<const uint8_t>(msg, 3), 0).unwrap(), 0u);
}

TEST(Tty, ControllingTerminalAndForeground) {
  TtyRig second;
  TtyRig r;
  ProcessRef leader = Process::new_init(9001);
  ProcessRef child = Process::fork(leader, 9002);
  auto job = child->create_group().unwrap().unwrap();
  ProcessRef other = Process::new_init(9100);
  tty_test::env().groups = {leader->group(), job, other->group()};

  // Only a session leader may take it.
  tty_test::env().current = child;
  EXPECT_EQ(r.ioctl_err(TIOCSCTTY, 0), KError(KErrorKind::OperationNotPermitted));
  tty_test::env().current = leader;
  r.ok(TIOCSCTTY, 0);
  EXPECT_TRUE(leader->group()->session()->terminal().is_some());
  r.ok(TIOCSCTTY, 0);  // already its terminal
  r.ok(TIOCGPGRP, U);
  EXPECT_EQ(r.get<uint32_t>(U), 9001u);
  r.ok(TIOCGSID, U + 4);
  EXPECT_EQ(r.get<uint32_t>(U + 4), 9001u);
  EXPECT_EQ(second.ioctl_err(TIOCGSID, U), KError(KErrorKind::NotATty));
  // Another live session cannot take it; a session that has one cannot take another.
  tty_test::env().current = other;
  EXPECT_EQ(r.ioctl_err(TIOCSCTTY, 0), KError(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(second.tty->bind_to(leader).unwrap_err(), KError(KErrorKind::OperationNotPermitted));

  // TIOCSPGRP reads the group: the shell hands the terminal to a job.
  tty_test::env().current = leader;
  r.put<uint32_t>(U, 9002);
  r.ok(TIOCSPGRP, U);
  r.ok(TIOCGPGRP, U + 8);
  EXPECT_EQ(r.get<uint32_t>(U + 8), 9002u);
  r.put<uint32_t>(U, 4242);
  EXPECT_EQ(r.ioctl_err(TIOCSPGRP, U), KError(KErrorKind::NoSuchProcess));
  r.put<uint32_t>(U, 9100);
  EXPECT_EQ(r.ioctl_err(TIOCSPGRP, U), KError(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(r.ioctl_err(TIOCSPGRP, U + 2), KError(KErrorKind::BadAddress));

  // The leader is now in the background, its group orphaned (it has no parent): reads and
  // mode changes fail with EIO; poll tells what is there, whoever asks.
  r.type("line\r");
  uint8_t buf[16];
  auto read = [&] { return r.tty->read_at(lib::Slice<uint8_t>(buf, 16), 0); };
  EXPECT_EQ(read().unwrap_err(), KError(KErrorKind::Io));
  r.put(U + 64, Termios::default_record());
  EXPECT_EQ(r.ioctl_err(TCSETS, U + 64), KError(KErrorKind::Io));
  EXPECT_EQ(r.tty->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  tty_test::env().current = child;
  EXPECT_EQ(read().unwrap(), 5u);
  // A shell ignores SIGTTOU and takes the terminal back; the job, now in the background
  // with its parent in the session, gets SIGTTIN for a read (EIO if it ignores or blocks
  // it) and, under TOSTOP, SIGTTOU for a write.
  tty_test::env().current = leader;
  tty_test::env().ignored = {ksignal::Signo::SIGTTOU};
  r.put<uint32_t>(U, 9001);
  r.ok(TIOCSPGRP, U);
  EXPECT_TRUE(tty_test::env().sent.empty());
  tty_test::env().current = child;
  tty_test::env().ignored = {};
  EXPECT_EQ(read().unwrap_err(), KError(KErrorKind::Interrupted));
  ASSERT_EQ(tty_test::env().sent.size(), 1u);
  EXPECT_EQ(tty_test::env().sent[0].pgid, 9002u);
  EXPECT_EQ(tty_test::env().sent[0].signo, ksignal::Signo::SIGTTIN);
  tty_test::env().ignored = {ksignal::Signo::SIGTTIN};
  EXPECT_EQ(read().unwrap_err(), KError(KErrorKind::Io));
  const uint8_t out[] = {'o'};
  EXPECT_EQ(r.tty->write_at(lib::Slice<const uint8_t>(out, 1), 0).unwrap(), 1u);
  Termios tostop = Termios::default_record();
  tostop.c_lflag |= TOSTOP;
  r.tty->terminal()->store_termios(Termios2{tostop, B38400, B38400});
  EXPECT_EQ(r.tty->write_at(lib::Slice<const uint8_t>(out, 1), 0).unwrap_err(),
            KError(KErrorKind::Interrupted));
  ASSERT_EQ(tty_test::env().sent.size(), 2u);
  EXPECT_EQ(tty_test::env().sent[1].signo, ksignal::Signo::SIGTTOU);
  tty_test::env().ignored = {};
  r.tty->terminal()->store_termios(Termios2::default_record());

  // Detaching clears only the session's side; a second detach warns and succeeds.
  tty_test::env().current = leader;
  r.ok(TIOCNOTTY, 0);
  EXPECT_TRUE(leader->group()->session()->terminal().is_none());
  r.ok(TIOCNOTTY, 0);
  // The same session may take it again.
  r.ok(TIOCSCTTY, 0);
  (void)leader->group()->session()->unset_terminal(r.tty.get());
}

// A fake clock and the input that arrives on it: the wait retries the attempt at each
// arrival and gives up with TimedOut at the deadline.
struct Clock {
  static inline uint64_t now_ns = 0;
  static inline std::map<uint64_t, std::string> arrivals;  // time (ms) -> bytes
  static inline Src* src = nullptr;
};
struct FakeWait {
  static kplat::Duration now() { return kplat::Duration::from_nanos(Clock::now_ns); }
  template <class Op>
  static KResult<size_t> wait(kpoll::Pollable&, bool non_blocking,
                              lib::Option<kplat::Duration> deadline, Op op,
                              kpoll::IoEvents = kpoll::IoEvents::IN) {
    for (;;) {
      KResult<size_t> r = op();
      if (r.is_ok() || r.error() != KError(KErrorKind::WouldBlock) || non_blocking) return r;
      const uint64_t next =
          Clock::arrivals.empty() ? UINT64_MAX : Clock::arrivals.begin()->first * 1000000;
      const uint64_t until = deadline.is_some() ? deadline->as_nanos() : UINT64_MAX;
      if (next == UINT64_MAX && until == UINT64_MAX) {
        ADD_FAILURE() << "the read would wait for ever";
        return lib::Err(KErrorKind::BadState);
      }
      if (until < next) {
        Clock::now_ns = until;
        return lib::Err(KErrorKind::TimedOut);
      }
      Clock::now_ns = next;
      const std::string& bytes = Clock::arrivals.begin()->second;
      Clock::src->raw.insert(Clock::src->raw.end(), bytes.begin(), bytes.end());
      Clock::arrivals.erase(Clock::arrivals.begin());
    }
  }
};

TEST(Tty, VminVtimeOnAFakeClock) {
  struct Case {
    uint8_t vmin, vtime;
    std::map<uint64_t, std::string> arrivals;
    size_t want;
    uint64_t at_ms;  // when the read returns
  };
  const Case cases[] = {
      {0, 5, {}, 0, 500},                                        // nothing within VTIME: 0
      {0, 5, {{300, "a"}}, 1, 300},                              // a byte in time
      {0, 5, {{700, "a"}}, 0, 500},                              // too late
      {3, 2, {{100, "a"}, {250, "b"}, {400, "c"}}, 3, 400},      // VMIN reached
      {3, 2, {{1000, "a"}, {1150, "b"}, {1400, "c"}}, 2, 1350},  // gap > VTIME after "b"
      {2, 0, {{100, "a"}, {5000, "b"}}, 2, 5000},                // no timer: VMIN decides
      {3, 2, {{100, "abcde"}}, 5, 100},                          // more than VMIN at once
  };
  for (const Case& c : cases) {
    TtyRig r;
    Termios2 m = *r.tty->terminal()->load_termios();
    m.termios.c_lflag &= ~ICANON;
    m.termios.c_cc[VMIN] = c.vmin;
    m.termios.c_cc[VTIME] = c.vtime;
    r.tty->terminal()->store_termios(m);
    Clock::now_ns = 0;
    Clock::arrivals = c.arrivals;
    Clock::src = r.src.get();
    uint8_t buf[16];
    auto got = r.tty->read_with<FakeWait>(lib::Slice<uint8_t>(buf, 16), false);
    ASSERT_TRUE(got.is_ok()) << int(c.vmin) << "/" << int(c.vtime);
    EXPECT_EQ(*got, c.want) << int(c.vmin) << "/" << int(c.vtime) << " at " << c.at_ms;
    EXPECT_EQ(Clock::now_ns / 1000000, c.at_ms) << int(c.vmin) << "/" << int(c.vtime);
  }
}

}  // namespace
