// The line discipline over a fake raw source and sink: a typing table (echo bytes, what a
// reader gets, signals), long lines, flushes and VMIN.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "kapi/terminal/ldisc.h"
#include "tty_host_env.h"
// clang-format on

namespace {

using namespace kapi::terminal;
using kerrno::KError;
using kerrno::KErrorKind;
using ksignal::Signo;

// Raw input that the tests type by hand. A read takes what fits in the buffer and returns 0 when
// nothing is queued.
struct FakeSource final : TtyRead {
  std::deque<uint8_t> raw;
  size_t read(lib::Slice<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size() && !raw.empty()) {
      buf[n++] = raw.front();
      raw.pop_front();
    }
    return n;
  }
  void type(const std::string& s) { raw.insert(raw.end(), s.begin(), s.end()); }
};
// Accepts all bytes at once, so out holds exactly what was echoed, in order.
struct FakeSink final : TtyWrite {
  std::string out;
  size_t write(lib::Slice<const uint8_t> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
};

// One line discipline with its terminal and fakes. ld is built from the members above it, so it
// must stay declared last. In manual mode no reader task runs; typed bytes are processed when a
// test calls try_read or poll_read.
struct Rig {
  lib::Arc<Terminal> term = Terminal::make_default();
  lib::Arc<FakeSource> src = lib::Arc<FakeSource>::make();
  lib::Arc<FakeSink> sink = lib::Arc<FakeSink>::make();
  LineDiscipline ld{term, TtyConfig{src, sink, ProcessMode::manual()}};

  // Edits a copy and stores it as a new record, because the one from load_termios is a shared
  // snapshot.
  void change(void (*f)(Termios2&)) {
    Termios2 t = *term->load_termios();
    f(t);
    term->store_termios(t);
  }
  // Everything a reader gets now, in reads of `chunk` bytes.
  std::string drain(size_t chunk = 256) {
    std::string got;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
      auto r = ld.try_read(lib::Slice<uint8_t>(buf.data(), buf.size()));
      if (r.is_err()) {
        EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::WouldBlock));
        break;
      }
      // A zero count also ends the loop, as at an end of file; the WouldBlock branch covers input
      // that has simply run out.
      if (*r == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    return got;
  }
};

// Clears ICANON alone. ECHO and ISIG stay on, which is why the non-canonical rows below still
// expect echo and a signal.
void noncanon(Termios2& t) { t.termios.c_lflag &= ~ICANON; }

// Each row types its bytes into a fresh rig and compares three results: what the reader gets, what
// is echoed, and how many signals were sent. A null mode keeps the default settings.
TEST(LineDiscipline, TypingTable) {
  struct Case {
    const char* name;
    void (*mode)(Termios2&);
    std::string typed, delivered, echoed;
    int signals;  // SIGINT/SIGQUIT/SIGTSTP sent
  };
  // In the "erase" row, a, b, DEL, c and CR are typed. DEL removes the b, so the reader gets
  // "ac\n", and its echo "\b \b" steps back, blanks the character and steps back again. In the
  // "kill" row the whole line goes, but the echo shows only ^U.
  const Case cases[] = {
      {"line", nullptr, "ls -l\r", "ls -l\n", "ls -l\n", 0},
      {"no ICRNL",
       [](Termios2& t) {
         t.termios.c_iflag &= ~ICRNL;
         noncanon(t);
       },
       "\r", "\r", "\r\n", 0},
      {"IGNCR", [](Termios2& t) { t.termios.c_iflag |= IGNCR; }, "a\rb\n", "ab\n", "ab\n", 0},
      {"erase", nullptr,
       "ab\x7f"
       "c\r",
       "ac\n", "ab\b \bc\n", 0},
      {"erase on empty", nullptr, "\x7f", "", "\b \b", 0},
      {"kill", nullptr,
       "abc\x15"
       "d\r",
       "d\n", "abc^Ud\n", 0},
      {"eof on empty", nullptr, "\x04", "", "^D", 0},
      {"eof after text", nullptr, "abc\x04", "abc", "abc^D", 0},
      // The signal characters discard the line being edited, unless NOFLSH.
      {"intr", nullptr,
       "a\x03"
       "b\r",
       "b\n", "a^Cb\n", 1},
      {"intr with NOFLSH", [](Termios2& t) { t.termios.c_lflag |= NOFLSH; },
       "a\x03"
       "b\r",
       "ab\n", "a^Cb\n", 1},
      {"quit", nullptr, "\x1c", "", "^\\", 1},
      {"susp", nullptr, "ab\x1a\r", "\n", "ab^Z\n", 1},
      {"susp disabled", [](Termios2& t) { t.termios.c_cc[VSUSP] = VDISABLE; }, "\x1a\r", "\x1a\n",
       "^Z\n", 0},
      {"intr non-canonical", noncanon, "x\x03", "x", "x^C", 1},
      {"intr without ISIG", [](Termios2& t) { t.termios.c_lflag &= ~ISIG; }, "a\x03\r", "a\x03\n",
       "a^C\n", 0},
      {"tab", nullptr, "a\tb\r", "a\tb\n", "a\tb\n", 0},
      {"utf-8", nullptr, "\xc3\xa9\r", "\xc3\xa9\n", "\xc3\xa9\n", 0},
      {"no echo", [](Termios2& t) { t.termios.c_lflag &= ~ECHO; }, "ab\r", "ab\n", "", 0},
      {"control without ECHOCTL", [](Termios2& t) { t.termios.c_lflag &= ~ECHOCTL; }, "\x01\r",
       "\x01\n", "\n", 0},
      {"two lines, one read", nullptr, "ab\rcd\r", "ab\ncd\n", "ab\ncd\n", 0},
      {"non-canonical bytes", noncanon, "q\x7f", "q\x7f", "q\b \b", 0},
  };
  for (const Case& c : cases) {
    // The record of sent signals is shared between rows, so without a reset the counts would add
    // up.
    tty_test::reset();
    Rig rig;
    // Kept in a local for the whole row: job control holds weak references only, and the
    // foreground group has to stay alive for signals to reach it.
    kprocess::ProcessRef leader = kprocess::Process::new_init(8000);
    rig.term->job_control().set_session(leader->group()->session());
    ASSERT_TRUE(rig.term->job_control().set_foreground(leader->group()).is_ok());
    if (c.mode) rig.change(c.mode);
    rig.src->type(c.typed);
    EXPECT_EQ(rig.drain(), c.delivered) << c.name;
    EXPECT_EQ(rig.sink->out, c.echoed) << c.name;
    EXPECT_EQ(int(tty_test::env().sent.size()), c.signals) << c.name;
    for (auto& s : tty_test::env().sent) EXPECT_EQ(s.pgid, 8000u);
  }
  tty_test::reset();
}

// Goes through three states: no foreground group, a group whose signal fails to send, and a
// working one. Input processing has to carry on in all of them.
TEST(LineDiscipline, SignalsNeedALiveForegroundAndFailuresAreLogged) {
  tty_test::reset();
  Rig rig;
  rig.src->type("\x03");
  EXPECT_EQ(rig.drain(), "");
  EXPECT_TRUE(tty_test::env().sent.empty());  // no foreground group recorded
  kprocess::ProcessRef leader = kprocess::Process::new_init(8100);
  rig.term->job_control().set_session(leader->group()->session());
  ASSERT_TRUE(rig.term->job_control().set_foreground(leader->group()).is_ok());
  tty_test::env().send_error = KError(KErrorKind::NoSuchProcess);
  rig.src->type(
      "\x03"
      "a\r");
  EXPECT_EQ(rig.drain(), "a\n");  // processing goes on
  tty_test::env().send_error = lib::None;
  rig.src->type("\x1c");
  EXPECT_EQ(rig.drain(), "");
  // Only the SIGQUIT is on record, so neither the ^C without a group nor the one that failed left
  // an entry.
  ASSERT_EQ(tty_test::env().sent.size(), 1u);
  EXPECT_EQ(tty_test::env().sent[0].signo, Signo::SIGQUIT);
  tty_test::reset();
}

// Checks the two limits on a line: how much one read can return, and how long a line may grow
// while it is edited.
TEST(LineDiscipline, LongLinesAndTheLineCap) {
  Rig rig;
  std::string line(100, 'x');
  rig.src->type(line + "\r");
  // The line is 101 bytes with its newline, more than the ring holds, so drain needs several reads
  // although its buffer has room for 200.
  std::string got = rig.drain(200);
  EXPECT_EQ(got, line + "\n");
  // The pieces: the ring holds 80 bytes at most.
  rig.src->type(line + "\r");
  uint8_t buf[200];
  // The 101 bytes arrive as 80 and then 21: the first read empties a full ring, and the rest
  // follows on the next.
  EXPECT_EQ(rig.ld.try_read(lib::Slice<uint8_t>(buf, 200)).unwrap(), 80u);
  EXPECT_EQ(rig.ld.try_read(lib::Slice<uint8_t>(buf, 200)).unwrap(), 21u);

  // Past 4095 bytes a line takes only its end.
  rig.sink->out.clear();
  rig.src->type(std::string(5000, 'y') + "\r");
  got = rig.drain();
  // Of the 5000 characters, those past kLineMax are dropped without echo, while the line end is
  // still accepted. Reader and sink therefore both see kLineMax characters plus the newline.
  EXPECT_EQ(got, std::string(kLineMax, 'y') + "\n");
  EXPECT_EQ(rig.sink->out.size(), kLineMax + 1);
}

// Typed input can be in the ring as a finished line, in the line being edited, or still raw in the
// source. drain_input discards the first two and leaves the third, so only "cd\n" comes out.
TEST(LineDiscipline, DrainKeepsUnprocessedInput) {
  Rig rig;
  rig.src->type("xy\r");
  EXPECT_TRUE(rig.ld.poll_read());  // "xy\n" in the ring
  rig.src->type("ab");
  // True because the first line is still unread; the unfinished "ab" is not readable by itself.
  EXPECT_TRUE(rig.ld.poll_read());  // "ab" being edited
  rig.src->type("cd\r");            // raw, not processed yet
  rig.ld.drain_input();
  EXPECT_EQ(rig.drain(), "cd\n");
}

// Follows VMIN and VTIME through non-canonical reads. The steps build on each other, as bytes left
// by a refused read are picked up by the next one.
TEST(LineDiscipline, VminAndShortBuffers) {
  Rig rig;
  uint8_t buf[16];
  auto read = [&](size_t len) { return rig.ld.try_read(lib::Slice<uint8_t>(buf, len)); };
  rig.change(noncanon);  // VMIN 1, VTIME 0
  EXPECT_EQ(read(4).unwrap_err(), KError(KErrorKind::WouldBlock));
  rig.change([](Termios2& t) { t.termios.c_cc[VMIN] = 0; });
  EXPECT_EQ(read(4).unwrap(), 0u);  // VMIN 0, VTIME 0: at once, nothing
  rig.change([](Termios2& t) { t.termios.c_cc[VMIN] = 4; });
  rig.src->type("ab");
  // Two bytes are fewer than the four VMIN asks for, so the read is refused, but "ab" stays
  // queued.
  EXPECT_EQ(read(10).unwrap_err(), KError(KErrorKind::WouldBlock));
  // A buffer shorter than VMIN is filled, not refused.
  EXPECT_EQ(read(2).unwrap(), 2u);
  rig.src->type("cdef");
  // "ab" has been taken by now, so these are the four new bytes, just enough for VMIN although the
  // buffer has room for ten.
  EXPECT_EQ(read(10).unwrap(), 4u);
  rig.change([](Termios2& t) {
    t.termios.c_cc[VMIN] = 0;
    t.termios.c_cc[VTIME] = 5;
  });
  // With VTIME set, an empty read gives WouldBlock instead of 0, leaving the caller to wait until
  // the deadline.
  EXPECT_EQ(read(4).unwrap_err(), KError(KErrorKind::WouldBlock));  // the timer decides
  // A zero-length read returns 0 at once, even where a longer one would have to wait.
  EXPECT_EQ(rig.ld.try_read(lib::Slice<uint8_t>(buf, 0)).unwrap(), 0u);
}

// Covers the two other process modes: External, where a task moves input into the ring, and None,
// where bytes pass through unedited.
TEST(LineDiscipline, ReaderTaskAndRawMode) {
  tty_test::reset();
  auto term = Terminal::make_default();
  auto src = lib::Arc<FakeSource>::make();
  auto sink = lib::Arc<FakeSink>::make();
  int registered = 0;
  LineDiscipline ld(
      term,
      TtyConfig{src, sink,
                ProcessMode::external(make_registrar([&](const ktask::Waker&) { ++registered; }))});
  // The test environment collects the reader task instead of running it, so the test decides when
  // it is polled.
  ASSERT_EQ(tty_test::env().loops.size(), 1u);
  ktask::Waker noop;
  ktask::Context cx(noop);
  src->type(std::string(100, 'z') + "\r");
  // The task fills the ring with 80 of the 101 bytes and has to stop there, pending, with its
  // waker registered once. Reading those 80 makes room, and the next poll delivers the other 21.
  EXPECT_TRUE(tty_test::env().loops[0].poll(cx).is_pending());
  EXPECT_EQ(registered, 1);
  uint8_t buf[128];
  EXPECT_EQ(ld.try_read(lib::Slice<uint8_t>(buf, 128)).unwrap(), 80u);
  (void)tty_test::env().loops[0].poll(cx);  // woken through poll_tx
  EXPECT_EQ(ld.try_read(lib::Slice<uint8_t>(buf, 128)).unwrap(), 21u);
  EXPECT_EQ(ld.try_read(lib::Slice<uint8_t>(buf, 128)).unwrap_err(),
            KError(KErrorKind::WouldBlock));

  // Mode None: the raw bytes as they are, nothing lost when the ring fills.
  auto ready = lib::Arc<kpoll::PollSet>::make();
  auto raw = lib::Arc<FakeSource>::make();
  LineDiscipline master(term, TtyConfig{raw, sink, ProcessMode::none(ready)});
  std::string in;
  // 100 bytes, more than the 80-byte ring holds, read back in small pieces to show that a full
  // ring loses nothing.
  for (int i = 0; i < 50; ++i) in += "a\n";
  raw->type(in);
  std::string got;
  for (;;) {
    auto r = master.try_read(lib::Slice<uint8_t>(buf, 7));
    if (r.is_err()) break;
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(got, in);
  tty_test::reset();
}

// Ring of five: a push of seven takes 1 to 5, and popping three leaves 4 and 5. Pushing 6 and 7
// then runs past the end of the storage, and one pop must still return 4, 5, 6, 7 in order.
TEST(SpscRing, WrapsAndSplits) {
  auto [tx, rx] = lib::SpscRing::make(5);
  const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(tx.push_slice(lib::Slice<const uint8_t>(in, 7)), 5u);
  EXPECT_TRUE(tx.is_full());
  uint8_t out[8];
  EXPECT_EQ(rx.pop_slice(lib::Slice<uint8_t>(out, 3)), 3u);
  EXPECT_EQ(tx.push_slice(lib::Slice<const uint8_t>(in + 5, 2)), 2u);
  EXPECT_EQ(rx.pop_slice(lib::Slice<uint8_t>(out, 8)), 4u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[2], 6);
  EXPECT_EQ(out[3], 7);
  EXPECT_TRUE(rx.is_empty());
  EXPECT_EQ(tx.push_slice(lib::Slice<const uint8_t>(in, 2)), 2u);
  // clear returns how many bytes it dropped, after which the full capacity is free again.
  EXPECT_EQ(rx.clear(), 2u);
  EXPECT_EQ(tx.free_len(), 5u);
}

}  // namespace
