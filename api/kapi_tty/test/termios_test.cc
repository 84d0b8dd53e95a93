// Terminal records against the Linux headers, the default mode record, the mode queries
// and the job control.
#include <gtest/gtest.h>

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "kapi/terminal/terminal.h"
#include "tty_host_env.h"
// clang-format on

namespace my {
using namespace kapi::terminal;
// These arrays copy the values while the unqualified names still mean kapi::terminal's constants.
// The Linux headers included further down define the same names as macros, so this block has to
// stay above those includes; below them each comparison would test a header value against itself.
// The asserts compare by index, so a new entry goes at the end, with a matching assert.
constexpr uint32_t ioctls[] = {TCGETS,    TCSETS,     TCSETSW,    TCSETSF,   TIOCSCTTY, TIOCGPGRP,
                               TIOCSPGRP, TIOCGWINSZ, TIOCSWINSZ, TIOCNOTTY, TCGETS2,   TCSETS2,
                               TCSETSW2,  TCSETSF2,   TIOCGPTN,   TIOCSPTLCK};
// Two positions are also used at run time by the Queries test: flags[8] is ISIG and flags[9] is
// ICANON. Reordering the list would change which bits its rows clear.
constexpr uint32_t flags[] = {IGNCR, ICRNL,  IXON, OPOST, ONLCR, B38400,  CS8,    CREAD,
                              ISIG,  ICANON, ECHO, ECHOE, ECHOK, ECHOCTL, ECHOKE, IEXTEN};
constexpr uint32_t more_ioctls[] = {TCGETA, TCSETA, TCSETAW, TCSETAF, TIOCGSID, TCSBRK, TCSBRKP};
constexpr uint32_t more_flags[] = {NOFLSH, TOSTOP};
constexpr size_t ncc = NCC;
// The tests index c_cc through this array, with ccs[0] for VINTR and ccs[6] for VMIN, because the
// plain names are header macros by then.
constexpr size_t ccs[] = {VINTR, VQUIT, VERASE, VKILL,    VEOF,     VTIME,   VMIN,   VSWTC, VSTART,
                          VSTOP, VSUSP, VEOL,   VREPRINT, VDISCARD, VWERASE, VLNEXT, VEOL2};
}  // namespace my

#include <asm/termbits.h>
#include <stddef.h>
#include <sys/ioctl.h>

namespace {

using kapi::terminal::JobControl;
using kapi::terminal::Terminal;
using kapi::terminal::Termios;
using kapi::terminal::Termios2;
using kapi::terminal::WindowSize;
using kerrno::KError;
using kerrno::KErrorKind;
using ksignal::Signo;

// In these asserts "struct termios" and its relatives are the global types from the Linux headers,
// while the capitalised names are this kernel's. User programs exchange these records as raw bytes
// through ioctls, so size and field offsets both have to agree.
static_assert(sizeof(Termios) == sizeof(struct termios));
static_assert(sizeof(Termios2) == sizeof(struct termios2));
static_assert(sizeof(WindowSize) == sizeof(struct winsize));
static_assert(offsetof(Termios, c_lflag) == offsetof(struct termios, c_lflag));
static_assert(offsetof(Termios, c_line) == offsetof(struct termios, c_line));
static_assert(offsetof(Termios, c_cc) == offsetof(struct termios, c_cc));
static_assert(offsetof(Termios2, c_ispeed) == offsetof(struct termios2, c_ispeed));
static_assert(offsetof(Termios2, c_ospeed) == offsetof(struct termios2, c_ospeed));
static_assert(offsetof(WindowSize, ws_xpixel) == offsetof(struct winsize, ws_xpixel));
// The left side holds the saved kernel value and the right side is now the header's macro, so an
// entry that differs stops the build.
static_assert(my::ioctls[0] == TCGETS && my::ioctls[1] == TCSETS && my::ioctls[2] == TCSETSW &&
              my::ioctls[3] == TCSETSF && my::ioctls[4] == TIOCSCTTY &&
              my::ioctls[5] == TIOCGPGRP && my::ioctls[6] == TIOCSPGRP &&
              my::ioctls[7] == TIOCGWINSZ && my::ioctls[8] == TIOCSWINSZ &&
              my::ioctls[9] == TIOCNOTTY && my::ioctls[10] == TCGETS2 &&
              my::ioctls[11] == TCSETS2 && my::ioctls[12] == TCSETSW2 &&
              my::ioctls[13] == TCSETSF2 && my::ioctls[14] == TIOCGPTN &&
              my::ioctls[15] == TIOCSPTLCK);
static_assert(my::more_ioctls[0] == TCGETA && my::more_ioctls[1] == TCSETA &&
              my::more_ioctls[2] == TCSETAW && my::more_ioctls[3] == TCSETAF &&
              my::more_ioctls[4] == TIOCGSID && my::more_ioctls[5] == TCSBRK &&
              my::more_ioctls[6] == TCSBRKP);
static_assert(my::more_flags[0] == NOFLSH && my::more_flags[1] == TOSTOP);
static_assert(my::ncc == NCC);
static_assert(offsetof(kapi::terminal::Termio, c_line) == offsetof(struct termio, c_line));
static_assert(offsetof(kapi::terminal::Termio, c_cc) == offsetof(struct termio, c_cc));
static_assert(sizeof(kapi::terminal::Termio) == sizeof(struct termio));
// The request number carries the size of its argument in bits 16 to 29: 0x802c542a holds 0x2c,
// which is 44, the size of Termios2, and 0x80045430 holds 4. A change in the record's size would
// therefore change the number too.
static_assert(TCGETS2 == 0x802c542a && TCSETS2 == 0x402c542b && TIOCGPTN == 0x80045430 &&
              TIOCSPTLCK == 0x40045431);
static_assert(my::flags[0] == IGNCR && my::flags[1] == ICRNL && my::flags[2] == IXON &&
              my::flags[3] == OPOST && my::flags[4] == ONLCR && my::flags[5] == B38400 &&
              my::flags[6] == CS8 && my::flags[7] == CREAD && my::flags[8] == ISIG &&
              my::flags[9] == ICANON && my::flags[10] == ECHO && my::flags[11] == ECHOE &&
              my::flags[12] == ECHOK && my::flags[13] == ECHOCTL && my::flags[14] == ECHOKE &&
              my::flags[15] == IEXTEN);
static_assert(my::ccs[0] == VINTR && my::ccs[1] == VQUIT && my::ccs[2] == VERASE &&
              my::ccs[3] == VKILL && my::ccs[4] == VEOF && my::ccs[5] == VTIME &&
              my::ccs[6] == VMIN && my::ccs[7] == VSWTC && my::ccs[8] == VSTART &&
              my::ccs[9] == VSTOP && my::ccs[10] == VSUSP && my::ccs[11] == VEOL &&
              my::ccs[12] == VREPRINT && my::ccs[13] == VDISCARD && my::ccs[14] == VWERASE &&
              my::ccs[15] == VLNEXT && my::ccs[16] == VEOL2);

// Compares the record as raw memory in three pieces: 17 bytes for the four 32-bit flag words and
// c_line, 19 bytes of c_cc from offset 17, and two 4-byte speeds from offset 36, together 44. The
// expected bytes are in little-endian order.
TEST(Termios, DefaultRecordByteForByte) {
  const Termios2 t = Termios2::default_record();
  uint8_t raw[44];
  memcpy(raw, &t, 44);
  const uint8_t head[17] = {0x00, 0x05, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xBF,
                            0x00, 0x00, 0x00, 0x3B, 0x8A, 0x00, 0x00, 0x00};
  const uint8_t cc[19] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0,    1, 0, 0, 0,
                          0x1A, 0,    0x12, 0x0F, 0x17, 0x16, 0, 0, 0};
  const uint8_t speeds[8] = {15, 0, 0, 0, 15, 0, 0, 0};
  EXPECT_EQ(memcmp(raw, head, 17), 0);
  EXPECT_EQ(memcmp(raw + 17, cc, 19), 0);
  EXPECT_EQ(memcmp(raw + 36, speeds, 8), 0);
  EXPECT_TRUE(t.echo());
  EXPECT_TRUE(t.canonical());
  EXPECT_EQ(t.cc(my::ccs[6]), 1);  // VMIN

  auto term = Terminal::make_default();
  WindowSize w = term->window_size();
  EXPECT_EQ(w.ws_row, 28);
  EXPECT_EQ(w.ws_col, 110);
  EXPECT_EQ(w.ws_xpixel, 0);
  EXPECT_EQ(w.ws_ypixel, 0);
  EXPECT_EQ(term->pty_number(), 0u);
}

TEST(Termios, Queries) {
  Termios t = Termios::default_record();
  EXPECT_FALSE(t.is_eol('a'));
  EXPECT_FALSE(t.is_eol(' '));
  EXPECT_TRUE(t.is_eol('\n'));
  EXPECT_FALSE(t.is_eol(0));  // VEOL 0 is disabled
  struct Row {
    uint32_t clear;  // lflag bits cleared
    uint8_t c;
    lib::Option<Signo> s;
  };
  // Each row starts from the default record, clears the given bits and asks which signal the byte
  // raises. Byte 0x03 still gives SIGINT with ICANON cleared, but nothing once ISIG is cleared.
  const Row rows[] = {
      {0, 'a', lib::None},
      {0, '\n', lib::None},
      {0, 0x03, Signo::SIGINT},
      {0, 0x1C, Signo::SIGQUIT},
      {0, 0x1A, Signo::SIGTSTP},
      {0, 0, lib::None},
      {my::flags[9], 0x03, Signo::SIGINT},  // ISIG alone decides
      {my::flags[8], 0x03, lib::None},
      {my::flags[8], 0x1C, lib::None},
  };
  for (const Row& r : rows) {
    // A fresh copy for each row keeps cleared bits from carrying over into the next one.
    Termios x = t;
    x.c_lflag &= ~r.clear;
    EXPECT_EQ(x.signo_for(r.c).is_some(), r.s.is_some()) << int(r.c);
    // EXPECT does not stop the test on a mismatch, so both options are checked again before they
    // are dereferenced.
    if (r.s.is_some() && x.signo_for(r.c).is_some()) EXPECT_EQ(*x.signo_for(r.c), *r.s);
  }
  Termios2 t2 = Termios2::default_record();
  EXPECT_EQ(t2.echo(), t.echo());
  EXPECT_EQ(t2.canonical(), t.canonical());
  EXPECT_EQ(t2.cc(my::ccs[0]), 3);
}

// Uses two groups of one session, the leader's own and g2, plus a stranger from another session.
// The steps build on each other: no session, then a session with a foreground group, then a change
// of that group seen by a waiter.
TEST(JobControl, ForegroundAndRefusals) {
  // The kernel-task check below needs an environment without a current process, so state from an
  // earlier test has to go first.
  tty_test::reset();
  using kprocess::Process;
  kprocess::ProcessRef leader = Process::new_init(7001);
  kprocess::ProcessRef member = Process::fork(leader, 7002);
  auto g2 = member->create_group().unwrap().unwrap();
  kprocess::ProcessRef stranger = Process::new_init(7100);

  JobControl jc;
  // Nobody recorded: everyone is in the foreground.
  EXPECT_TRUE(jc.in_foreground(leader));
  EXPECT_TRUE(jc.in_foreground(stranger));
  EXPECT_TRUE(jc.current_in_foreground());  // a kernel task
  // No session: refused, nothing recorded.
  EXPECT_EQ(jc.set_foreground(leader->group()).unwrap_err(),
            KError(KErrorKind::OperationNotPermitted));
  EXPECT_TRUE(jc.foreground().is_none());

  // The session has to be recorded before set_foreground, which accepts only a group belonging to
  // it.
  jc.set_session(leader->group()->session());
  ASSERT_TRUE(jc.set_foreground(leader->group()).is_ok());
  EXPECT_TRUE(jc.in_foreground(leader));
  // The member shares the leader's session but sits in g2, so the group decides, not the session.
  EXPECT_FALSE(jc.in_foreground(member));
  // current_in_foreground() judges this process: false while the leader's group is in front, true
  // at the end once g2 is.
  tty_test::env().current = member;
  EXPECT_FALSE(jc.current_in_foreground());
  // Another session's group: refused, the foreground unchanged.
  EXPECT_EQ(jc.set_foreground(stranger->group()).unwrap_err(),
            KError(KErrorKind::OperationNotPermitted));
  EXPECT_TRUE(jc.in_foreground(leader));

  // A waiter for the foreground wakes on a change, not on setting the same group again.
  struct Counter {
    // The data pointer is the address of the local counter and nothing owns it, so clone hands
    // back the same pointer and drop leaves it alone. The counter is destroyed before jc, so drop
    // must not start to touch it.
    static const void* clone(const void* d) { return d; }
    static void wake(const void* d) { ++*static_cast<int*>(const_cast<void*>(d)); }
    static void drop(const void*) {}
  };
  // Waking releases nothing here, so one function can fill both wake slots.
  static constexpr ktask::RawWakerVTable vt{&Counter::clone, &Counter::wake, &Counter::wake,
                                            &Counter::drop};
  int woken = 0;
  ktask::Waker w = ktask::Waker::from_raw(&woken, &vt);
  ktask::Context cx(w);
  jc.register_waker(cx, kpoll::IoEvents::OUT);  // ignored
  // An empty queue shows that the OUT registration was not stored at all, rather than stored and
  // never woken.
  EXPECT_EQ(jc.poll_fg().len(), 0u);
  jc.register_waker(cx, kpoll::IoEvents::IN);
  ASSERT_TRUE(jc.set_foreground(leader->group()).is_ok());
  EXPECT_EQ(woken, 0);
  // The waiter is not registered again after the unchanged set above, so this wake also proves
  // that its registration survived that call.
  ASSERT_TRUE(jc.set_foreground(g2).is_ok());
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(jc.current_in_foreground());
  tty_test::reset();
}

}  // namespace
