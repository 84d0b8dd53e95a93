/*
 * Checks the value types that the signal code is built from, with no process or thread involved.
 * The cases go from signal numbers and their default actions to sets of signals, to single signal
 * records, and to the action kept per signal. Several types are tested in both directions: raw
 * kernel or user values are parsed into them, then read back through accessors or their debug
 * text. Each case builds its own objects, so the order in which the cases run does not matter,
 * though within a case later checks rely on what earlier steps left behind.
 */
#include "ksignal/types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksignal/undef_libc_signals.h"

using namespace ksignal;
using D = DefaultSignalAction;

namespace {
// Builds the copy from pointer and length, so it does not rely on a terminating NUL.
std::string text(const lib::String& s) { return std::string(s.data(), s.len()); }
}  // namespace

TEST(Signo, DefaultActionsAndNames) {
  // Every row: number, name, default action.
  struct Row {
    uint8_t n;
    const char* name;
    D action;
  };
  const Row rows[] = {
      {1, "SIGHUP", D::Terminate},   {2, "SIGINT", D::Terminate},
      {3, "SIGQUIT", D::CoreDump},   {4, "SIGILL", D::CoreDump},
      {5, "SIGTRAP", D::CoreDump},   {6, "SIGABRT", D::CoreDump},
      {7, "SIGBUS", D::CoreDump},    {8, "SIGFPE", D::CoreDump},
      {9, "SIGKILL", D::Terminate},  {10, "SIGUSR1", D::Terminate},
      {11, "SIGSEGV", D::CoreDump},  {12, "SIGUSR2", D::Terminate},
      {13, "SIGPIPE", D::Terminate}, {14, "SIGALRM", D::Terminate},
      {15, "SIGTERM", D::Terminate}, {16, "SIGSTKFLT", D::Terminate},
      {17, "SIGCHLD", D::Ignore},    {18, "SIGCONT", D::Continue},
      {19, "SIGSTOP", D::Stop},      {20, "SIGTSTP", D::Stop},
      {21, "SIGTTIN", D::Stop},      {22, "SIGTTOU", D::Stop},
      {23, "SIGURG", D::Ignore},     {24, "SIGXCPU", D::CoreDump},
      {25, "SIGXFSZ", D::CoreDump},  {26, "SIGVTALRM", D::Terminate},
      {27, "SIGPROF", D::Terminate}, {28, "SIGWINCH", D::Ignore},
      {29, "SIGIO", D::Terminate},   {30, "SIGPWR", D::Terminate},
      {31, "SIGSYS", D::CoreDump},   {32, "SIGRTMIN", D::Terminate},
  };
  for (const Row& r : rows) {
    Signo s = *signo_from_repr(r.n);
    EXPECT_EQ(default_action(s), r.action) << int(r.n);
    EXPECT_EQ(text(lib::format("{:?}", s)), r.name);
    // The real-time range starts at 32 itself, so SIGRTMIN already counts as real-time although
    // its name has no number.
    EXPECT_EQ(is_realtime(s), r.n >= 32);
  }
  // Names above SIGRTMIN count from it: 33 prints as SIGRT1 and 64 as SIGRT32.
  for (uint8_t n = 33; n <= 64; ++n) {
    Signo s = *signo_from_repr(n);
    EXPECT_EQ(default_action(s), D::Terminate);
    EXPECT_EQ(text(lib::format("{:?}", s)), "SIGRT" + std::to_string(n - 32));
  }
  EXPECT_TRUE(signo_from_repr(0).is_none());
  EXPECT_TRUE(signo_from_repr(65).is_none());
  // Must end at 65: the loop alone would pass if the walk stopped early, since it only shows that
  // the numbers rise by one from 1.
  uint8_t expect = 1;
  for (Signo s : all_signals()) EXPECT_EQ(to_num(s), expect++);
  EXPECT_EQ(expect, 65);
  EXPECT_TRUE(os_action(D::Ignore).is_none());
  EXPECT_EQ(*os_action(D::Stop), SignalOSAction::Stop);
}

TEST(SignalSet, DequeueAndForms) {
  SignalSet s;
  EXPECT_FALSE(s.has(Signo::SIGINT));
  s.add(Signo::SIGINT);
  s.add(Signo::SIGKILL);
  s.add(Signo::SIGUSR1);
  SignalSet mask;
  mask.add(Signo::SIGINT);
  mask.add(Signo::SIGUSR1);
  // The lowest number present in both sets is taken out. The set holds 2, 9 and 10 and the mask 2
  // and 10, so 2 comes first, then 10, then nothing, and SIGKILL (9) stays behind.
  EXPECT_EQ(*s.dequeue(mask), Signo::SIGINT);
  EXPECT_EQ(*s.dequeue(mask), Signo::SIGUSR1);
  EXPECT_TRUE(s.dequeue(mask).is_none());
  EXPECT_EQ(s, SignalSet::of(Signo::SIGKILL));
  EXPECT_EQ(SignalSet::of(Signo::SIGHUP).bits(), 1u);
  // Signal n sits at bit n - 1, so 64 takes the top bit and a 64-bit word holds them all.
  EXPECT_EQ(SignalSet::of(Signo::SIGRT32).bits(), uint64_t(1) << 63);
  EXPECT_EQ(*SignalSet(~uint64_t(0)).dequeue(SignalSet::of(Signo::SIGRT32)), Signo::SIGRT32);
  // Added in descending order on purpose: the text lists signals by number, not by insertion.
  SignalSet t;
  t.add(Signo::SIGTERM);
  t.add(Signo::SIGINT);
  EXPECT_EQ(text(lib::format("{:?}", t)), "{SIGINT, SIGTERM}");
  EXPECT_EQ(SignalSet(t.bits()), t);  // the kernel signal set round trip
}

TEST(SignalInfo, ConstructorsAndCheckedUserRecord) {
  SignalInfo k = SignalInfo::new_kernel(Signo::SIGINT);
  EXPECT_EQ(k.signo(), Signo::SIGINT);
  // 0x80 is Linux's SI_KERNEL; the debug text below shows it in decimal, as 128.
  EXPECT_EQ(k.code(), 0x80);
  EXPECT_EQ(k.pid(), 0u);
  SignalInfo u = SignalInfo::new_user(Signo::SIGUSR1, -6, 42);
  EXPECT_EQ(u.signo(), Signo::SIGUSR1);
  EXPECT_EQ(u.code(), -6);
  EXPECT_EQ(u.pid(), 42u);
  EXPECT_EQ(u.uid(), 0u);
  EXPECT_EQ(text(lib::format("{:?}", k)), "SignalInfo { signo: SIGINT, code: 128 }");

  uint8_t raw[128] = {};
  // Only the low byte of the number counts, and it must lie in 1 to 64: 0x100 is refused because
  // its low byte is 0, while 0x140 further down is accepted as 64.
  for (uint32_t bad : {0u, 65u, 0x100u, 0xffu}) {
    std::memcpy(raw, &bad, 4);
    EXPECT_TRUE(SignalInfo::from_user(raw).is_err()) << bad;
  }
  uint32_t good = 0x140;  // low byte 64
  std::memcpy(raw, &good, 4);
  // A byte far beyond the signal number shows that the rest of the user's record is carried over
  // too.
  raw[100] = 7;
  auto r = SignalInfo::from_user(raw);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->signo(), Signo::SIGRT32);
  EXPECT_EQ(r->bytes()[100], 7);
}

TEST(SignalAction, DefaultsAndKernelSigaction) {
  SignalAction d;
  EXPECT_EQ(d.disposition.kind, SignalDisposition::Kind::Default);
  EXPECT_EQ(d.flags.bits(), 0u);
  EXPECT_TRUE(d.mask.is_empty());
  EXPECT_TRUE(d.restorer.is_none());
  EXPECT_TRUE(SignalStack{}.disabled());
  SignalActions table;
  EXPECT_EQ(table[Signo::SIGRT32].disposition.kind, SignalDisposition::Kind::Default);

  struct Case {
    KernelSigaction k;
    SignalDisposition::Kind kind;
    uint64_t flags;
    bool restorer;
  };
  // Fields are handler, flags, restorer, mask. Handler 0 means default, 1 ignore, anything else an
  // address. Unknown flag bits are dropped: 0x9 becomes 0x1. The restorer counts only when flag
  // 0x04000000 is set, so the third row loses its 0x402000.
  const Case cases[] = {
      {{1, ~uint64_t(0), 0x1234, 0}, SignalDisposition::Kind::Ignore, 0xDC000007, true},
      {{0x401000, 0x04000000, 0x402000, 0x3}, SignalDisposition::Kind::Handler, 0x04000000, true},
      {{0x401000, 0, 0x402000, 0}, SignalDisposition::Kind::Handler, 0, false},
      {{0, 0x9, 0x402000, 0}, SignalDisposition::Kind::Default, 0x1, false},
  };
  for (const Case& c : cases) {
    SignalAction a = SignalAction::from(c.k);
    EXPECT_EQ(a.disposition.kind, c.kind);
    EXPECT_EQ(a.flags.bits(), c.flags);
    EXPECT_EQ(a.restorer.is_some(), c.restorer);
    if (c.restorer) EXPECT_EQ(*a.restorer, c.k.restorer);
    EXPECT_EQ(a.mask.bits(), c.k.mask);
  }
  // Mask 0x3 is bits 0 and 1, hence SIGHUP and SIGINT. The handler prints in hex but the restorer
  // in decimal: 4202496 is 0x402000.
  EXPECT_EQ(SignalAction::from(cases[1].k).disposition.handler, 0x401000u);
  EXPECT_EQ(text(lib::format("{:?}", SignalAction::from(cases[1].k))),
            "SignalAction { flags: RESTORER, disposition: Handler(0x401000), mask: {SIGHUP, "
            "SIGINT}, restorer: Some(4202496) }");
}

// The table of actions: a copy is independent of its source, and execve's reset keeps only
// the ignored signals (as ignored, with no flags or mask).
TEST(SignalActions, CopiesAndExecReset) {
  SignalActions t;
  SignalAction handler = SignalAction::from({0x401000, 0x10000000, 0, 0x2});
  SignalAction ignore = SignalAction::from({1, 0x4, 0, 0x1});
  EXPECT_TRUE(t.all_default());
  // Storing a default action explicitly must not make the table count as changed.
  ASSERT_TRUE(t.set(Signo::SIGUSR2, SignalAction{}).is_ok());
  EXPECT_TRUE(t.all_default());
  ASSERT_TRUE(t.set(Signo::SIGUSR1, handler).is_ok());
  EXPECT_FALSE(t.all_default());
  ASSERT_TRUE(t.set(Signo::SIGPIPE, ignore).is_ok());
  // Taken while SIGUSR1 has a handler and SIGPIPE is ignored; the reset of the source that follows
  // must not reach it.
  auto copy = t.try_clone();
  ASSERT_TRUE(copy.is_ok());
  t.reset(Signo::SIGUSR1);
  EXPECT_EQ(t[Signo::SIGUSR1].disposition.kind, SignalDisposition::Kind::Default);
  EXPECT_EQ((*copy)[Signo::SIGUSR1].disposition.handler, 0x401000u);
  EXPECT_EQ((*copy)[Signo::SIGUSR1].flags.bits(), 0x10000000u);

  // SA_RESETHAND's reset at delivery: the handler goes, its flags stay (Linux's sigaction
  // reads SA_SIGINFO and SA_RESETHAND back afterwards).
  SignalActions r;
  ASSERT_TRUE(r.set(Signo::SIGUSR2, SignalAction::from({0x401000, 0x80000004, 0, 0x2})).is_ok());
  r.reset_handler(Signo::SIGUSR2);
  EXPECT_EQ(r[Signo::SIGUSR2].disposition.kind, SignalDisposition::Kind::Default);
  EXPECT_EQ(r[Signo::SIGUSR2].flags.bits(), 0x80000004u);

  // The copy still has both entries here: SIGUSR1 falls back to default, while SIGPIPE stays
  // ignored but loses its flag 0x4 and mask 0x1.
  copy->reset_handlers();
  for (Signo s : all_signals()) {
    const SignalAction& a = (*copy)[s];
    EXPECT_EQ(a.disposition.kind, s == Signo::SIGPIPE ? SignalDisposition::Kind::Ignore
                                                      : SignalDisposition::Kind::Default);
    EXPECT_EQ(a.flags.bits(), 0u);
    EXPECT_TRUE(a.mask.is_empty());
  }
  // With nothing ignored the reset leaves every action at the default; so does a copy of
  // a table that never left it.
  ASSERT_TRUE(t.set(Signo::SIGPIPE, SignalAction{}).is_ok());
  t.reset_handlers();
  // The source is a temporary destroyed at the end of this statement, so the loop reads the copy
  // after its source is gone.
  auto fresh = SignalActions().try_clone();
  ASSERT_TRUE(fresh.is_ok());
  for (Signo s : all_signals()) {
    EXPECT_EQ(t[s].disposition.kind, SignalDisposition::Kind::Default);
    EXPECT_EQ((*fresh)[s].disposition.kind, SignalDisposition::Kind::Default);
  }
}
