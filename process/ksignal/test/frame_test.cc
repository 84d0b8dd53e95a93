#include "ksignal/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../osvm/test/fake_vm.h"
#include "ksignal/manager.h"
#include "ksignal/undef_libc_signals.h"

using namespace ksignal;

namespace ksignal_test {
extern int fpu_saves, fpu_restores, fpu_resets;
extern uint8_t fpu_last_restored[512];
}  // namespace ksignal_test

namespace {

constexpr uint64_t STACK_LO = 0x7ff000000000, STACK_TOP = STACK_LO + 0x4000;
constexpr uint64_t HANDLER = 0x401000;

UserContext interrupted() {
  UserContext c{};
  uint64_t* w = reinterpret_cast<uint64_t*>(&c.tf);
  for (int i = 0; i < 15; ++i) w[i] = 0x1000 + i;  // rax .. r15
  c.tf.vector = 14;
  c.tf.error_code = 6;
  c.tf.rip = 0x400123;
  c.tf.cs = 0x23;
  c.tf.rflags = 0x246;
  c.tf.rsp = STACK_TOP - 0x100 + 8;  // not 16-aligned
  c.tf.ss = 0x1b;
  c.fs_base = 0x7000;
  c.gs_base = 0x8000;
  return c;
}

template <class T>
T user(uint64_t addr) {
  T v;
  for (size_t i = 0; i < sizeof(T); ++i) reinterpret_cast<uint8_t*>(&v)[i] = fakevm::at(addr + i);
  return v;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevm::reset();
    fakevm::map(STACK_LO, std::vector<uint8_t>(0x4000, 0));
    proc = ProcessSignalManager::new_(ActionsRef::make(), 0x60001000);
    thread = ThreadSignalManager::new_(5, proc);
  }
  void handle(Signo s, uint64_t flags = 0, SignalSet mask = {}) {
    SignalAction a;
    a.disposition = {SignalDisposition::Kind::Handler, HANDLER};
    a.flags = SignalActionFlags::from_user(flags);
    a.mask = mask;
    ASSERT_TRUE(proc->actions()->lock()->set(s, a).is_ok());
  }
  lib::Option<std::pair<SignalInfo, SignalOSAction>> deliver(UserContext& c, Signo s,
                                                             SyscallRestart* r = nullptr) {
    EXPECT_TRUE(thread->send_signal(SignalInfo::new_user(s, 0, 77)).is_ok());
    return thread->check_signals(c, lib::None, r);
  }
  lib::Arc<ProcessSignalManager> proc;
  lib::Arc<ThreadSignalManager> thread;
};

TEST_F(DeliveryTest, FrameMatchesLinuxLayout) {
  handle(Signo::SIGUSR1);
  (void)thread->set_blocked(SignalSet::of(Signo::SIGINT));
  UserContext c = interrupted();
  const UserContext before = c;
  auto r = deliver(c, Signo::SIGUSR1);
  ASSERT_TRUE(r.is_some());
  EXPECT_EQ(r->second, SignalOSAction::Handler);
  const uint64_t f = c.tf.rsp;
  EXPECT_EQ((f + 8) % 16, 0u);
  EXPECT_EQ(c.tf.rip, HANDLER);
  EXPECT_EQ(c.tf.rdi, 10u);
  EXPECT_EQ(c.tf.rsi - f, 312u);
  EXPECT_EQ(c.tf.rdx - f, 8u);
  // The frame and its FXSAVE image lie below the red zone.
  EXPECT_LE(f + sizeof(RtSigFrame), before.tf.rsp - RED_ZONE);
  EXPECT_EQ(user<uint64_t>(f), 0x60001000u);
  const uint64_t uc = f + 8, mc = uc + 40;
  EXPECT_EQ(user<uint64_t>(uc + 16), 0u);  // uc_stack {0, 2, 0}
  EXPECT_EQ(user<int32_t>(uc + 24), 2);
  EXPECT_EQ(user<uint64_t>(uc + 32), 0u);
  EXPECT_EQ(user<uint64_t>(mc + 16 * 8), before.tf.rip);  // gregs[REG_RIP]
  EXPECT_EQ(user<uint64_t>(mc + 15 * 8), before.tf.rsp);  // gregs[REG_RSP]
  EXPECT_EQ(user<uint64_t>(mc + 13 * 8), before.tf.rax);  // gregs[REG_RAX]
  EXPECT_EQ(user<uint64_t>(mc + 17 * 8), before.tf.rflags);
  EXPECT_EQ(user<uint16_t>(mc + 144), 0x23);
  EXPECT_EQ(user<uint64_t>(mc + 152), 6u);   // err
  EXPECT_EQ(user<uint64_t>(mc + 160), 14u);  // trapno
  EXPECT_EQ(user<uint64_t>(mc + 168), 0u);   // oldmask
  EXPECT_EQ(user<uint64_t>(mc + 176), 0u);   // cr2
  const uint64_t fp = user<uint64_t>(mc + 184);
  EXPECT_EQ(fp, f + 648);
  EXPECT_EQ(fp % 64, 0u);
  EXPECT_EQ(fakevm::at(fp + 3), 21);  // the saved image
  EXPECT_EQ(user<uint64_t>(uc + 296), SignalSet::of(Signo::SIGINT).bits());
  EXPECT_EQ(user<int32_t>(f + 312), 10);              // si_signo
  EXPECT_EQ(user<int32_t>(f + 312 + 16), 77);         // si_pid
  EXPECT_EQ(user<uint64_t>(f + 440 + 176), 0x7000u);  // the context copy's FS base
  // During the handler: the signal itself and the old mask are blocked.
  EXPECT_TRUE(thread->blocked().has(Signo::SIGUSR1));
  EXPECT_TRUE(thread->blocked().has(Signo::SIGINT));
  EXPECT_GE(ksignal_test::fpu_resets, 1);
}

TEST_F(DeliveryTest, SigreturnRestoresEverything) {
  handle(Signo::SIGUSR2, SignalActionFlags::NODEFER, SignalSet::of(Signo::SIGKILL));
  UserContext c = interrupted();
  const UserContext before = c;
  ASSERT_TRUE(deliver(c, Signo::SIGUSR2).is_some());
  EXPECT_FALSE(thread->blocked().has(Signo::SIGUSR2));  // NODEFER
  EXPECT_FALSE(thread->blocked().has(Signo::SIGKILL));
  const uint64_t f = c.tf.rsp;
  // The handler clobbers everything, returns (pops the address) and calls rt_sigreturn.
  uint64_t* w = reinterpret_cast<uint64_t*>(&c.tf);
  for (int i = 0; i < 15; ++i) w[i] = 0xdead;
  c.tf.rsp = f + 8;
  c.tf.rflags = 0x202;
  c.fs_base = 0x9999;
  // The program edits its frame: every flag bit, foreign selectors, KILL/STOP in the mask.
  const uint64_t mc = f + 8 + 40;
  for (int i = 0; i < 8; ++i) fakevm::at(mc + 17 * 8 + i) = 0xff;
  fakevm::at(mc + 144) = 0x08;
  uint64_t m = SignalSet::of(Signo::SIGKILL).bits() | SignalSet::of(Signo::SIGSTOP).bits() |
               SignalSet::of(Signo::SIGHUP).bits();
  for (int i = 0; i < 8; ++i) fakevm::at(f + 8 + 296 + i) = uint8_t(m >> (8 * i));
  const int restores = ksignal_test::fpu_restores;
  ASSERT_TRUE(thread->restore(c).is_ok());
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(w[i], reinterpret_cast<const uint64_t*>(&before.tf)[i]) << i;
  EXPECT_EQ(c.tf.rip, before.tf.rip);
  EXPECT_EQ(c.tf.rsp, before.tf.rsp);
  EXPECT_EQ(c.tf.cs, 0x23u);
  EXPECT_EQ(c.tf.ss, 0x1bu);
  EXPECT_EQ(c.tf.rflags, 0x202u | 0x50dd5u);
  EXPECT_EQ(c.fs_base, 0x7000u);
  EXPECT_EQ(thread->blocked(), SignalSet::of(Signo::SIGHUP));
  EXPECT_EQ(ksignal_test::fpu_restores, restores + 1);
  EXPECT_EQ(ksignal_test::fpu_last_restored[3], 21);

  // A frame that cannot be read leaves the context alone.
  c.tf.rsp = 0x10000;
  const UserContext kept = c;
  EXPECT_TRUE(thread->restore(c).is_err());
  EXPECT_EQ(std::memcmp(&c, &kept, sizeof(c)), 0);
}

TEST_F(DeliveryTest, StacksAndFailures) {
  // Alternate stack: built at its top, no red zone; nested: below the interrupted rsp.
  constexpr uint64_t ALT = STACK_LO + 0x1000;
  thread->set_stack(SignalStack{.sp = ALT, .flags = 0, .size = 0x1000});
  handle(Signo::SIGUSR1, SignalActionFlags::ONSTACK | SignalActionFlags::NODEFER);
  UserContext c = interrupted();
  ASSERT_TRUE(deliver(c, Signo::SIGUSR1).is_some());
  EXPECT_EQ(c.tf.rsp, frame_address(ALT + 0x1000, false));
  const uint64_t first = c.tf.rsp;
  ASSERT_TRUE(deliver(c, Signo::SIGUSR1).is_some());
  EXPECT_EQ(c.tf.rsp, frame_address(first, true));

  // Disabled alternate stack: the thread's own even with ONSTACK.
  thread->set_stack(SignalStack{.sp = ALT, .flags = ksignal::abi::SS_DISABLE, .size = 0x1000});
  c = interrupted();
  ASSERT_TRUE(deliver(c, Signo::SIGUSR1).is_some());
  EXPECT_GT(c.tf.rsp, ALT + 0x1000);

  // An unmapped stack: the thread dies of SIGSEGV with a core dump.
  c = interrupted();
  c.tf.rsp = 0x20000000;
  auto r = deliver(c, Signo::SIGUSR1);
  ASSERT_TRUE(r.is_some());
  EXPECT_EQ(r->second, SignalOSAction::CoreDump);
  EXPECT_EQ(r->first.signo(), Signo::SIGSEGV);
}

TEST_F(DeliveryTest, DefaultsIgnoredAndResetHand) {
  UserContext c = interrupted();
  EXPECT_TRUE(deliver(c, Signo::SIGCHLD).is_none());
  EXPECT_EQ(deliver(c, Signo::SIGRTMIN)->second, SignalOSAction::Terminate);
  auto r = deliver(c, Signo::SIGTERM);
  EXPECT_EQ(r->second, SignalOSAction::Terminate);
  EXPECT_EQ(deliver(c, Signo::SIGTSTP)->second, SignalOSAction::Stop);
  handle(Signo::SIGINT, SignalActionFlags::RESETHAND);
  EXPECT_EQ(deliver(c, Signo::SIGINT)->second, SignalOSAction::Handler);
  EXPECT_EQ((*proc->actions()->lock())[Signo::SIGINT].disposition.kind,
            SignalDisposition::Kind::Default);
}

// The first process: a signal it has no handler for is dropped when sent (SIGKILL and
// SIGSTOP from other processes included), one it handles is delivered; one queued while
// blocked is skipped if its action is still the default at delivery; the kernel's own
// SIGKILL (a group exit, the out-of-memory killer) still ends it.
TEST_F(DeliveryTest, FirstProcessSurvivesSignalsItDoesNotHandle) {
  proc->set_unkillable(true);
  UserContext c = interrupted();
  for (Signo s : {Signo::SIGALRM, Signo::SIGTERM, Signo::SIGKILL, Signo::SIGSTOP, Signo::SIGSEGV,
                  Signo::SIGRTMIN}) {
    SCOPED_TRACE(int(to_num(s)));
    EXPECT_FALSE(*thread->send_signal(SignalInfo::new_user(s, 0, 9)));
    EXPECT_TRUE(proc->send_signal(SignalInfo::new_user(s, 0, 9))->is_none());
    EXPECT_TRUE(thread->pending().is_empty());
    EXPECT_TRUE(thread->check_signals(c, lib::None).is_none());
  }
  handle(Signo::SIGALRM);
  EXPECT_EQ(deliver(c, Signo::SIGALRM)->second, SignalOSAction::Handler);
  // Blocked: queued (the action may change before the unblock), then skipped.
  (void)thread->set_blocked(SignalSet::of(Signo::SIGTERM));
  EXPECT_FALSE(*thread->send_signal(SignalInfo::new_user(Signo::SIGTERM, 0, 9)));
  EXPECT_TRUE(thread->pending().has(Signo::SIGTERM));
  (void)thread->set_blocked(SignalSet());
  EXPECT_TRUE(thread->check_signals(c, lib::None).is_none());
  EXPECT_TRUE(thread->pending().is_empty());
  // The kernel's SIGKILL ends it; so does anything once it is killable again.
  EXPECT_TRUE(*thread->send_signal(SignalInfo::new_kernel(Signo::SIGKILL)));
  EXPECT_EQ(thread->check_signals(c, lib::None)->second, SignalOSAction::Terminate);
  proc->set_unkillable(false);
  EXPECT_EQ(deliver(c, Signo::SIGTERM)->second, SignalOSAction::Terminate);
}

TEST_F(DeliveryTest, SavedMaskGoesIntoTheFrameOrBack) {
  // A ppoll replaced the mask {HUP} by {}: the frame saves {HUP}.
  (void)thread->set_blocked(SignalSet());
  thread->set_saved_mask(SignalSet::of(Signo::SIGHUP));
  handle(Signo::SIGUSR1);
  UserContext c = interrupted();
  ASSERT_TRUE(deliver(c, Signo::SIGUSR1).is_some());
  EXPECT_EQ(user<uint64_t>(c.tf.rsp + 8 + 296), SignalSet::of(Signo::SIGHUP).bits());
  // Without a frame the mask is put back at once.
  (void)thread->set_blocked(SignalSet());
  thread->set_saved_mask(SignalSet::of(Signo::SIGHUP));
  UserContext d = interrupted();
  EXPECT_TRUE(thread->check_signals(d, lib::None).is_none());
  EXPECT_EQ(thread->blocked(), SignalSet::of(Signo::SIGHUP));
}

TEST_F(DeliveryTest, RestartRule) {
  struct Case {
    int64_t result;
    bool handler, sa_restart, restarted;
    int64_t rax_after;  // when not restarted
  } cases[] = {
      {-ERESTARTSYS, true, true, true, 0},
      {-ERESTARTSYS, true, false, false, -4},
      {-ERESTARTSYS, false, false, true, 0},
      {-ERESTARTNOHAND, true, true, false, -4},
      {-ERESTARTNOHAND, false, false, true, 0},
      {-ERESTARTNOINTR, true, false, true, 0},
      {-4, true, true, false, -4},
      {5, false, false, false, 5},
  };
  for (const Case& k : cases) {
    UserContext c = interrupted();
    c.tf.rax = uint64_t(k.result);
    SyscallRestart r{true, 0};
    apply_restart(r, c, k.handler, k.sa_restart);
    EXPECT_FALSE(r.pending);
    if (k.restarted) {
      EXPECT_EQ(c.tf.rax, 0u);
      EXPECT_EQ(c.tf.rip, 0x400123u - 2);
    } else {
      EXPECT_EQ(int64_t(c.tf.rax), k.rax_after);
      EXPECT_EQ(c.tf.rip, 0x400123u);
    }
  }
  // A restart block: EINTR under a handler, else restart_syscall (219).
  for (bool handler : {true, false}) {
    UserContext c = interrupted();
    c.tf.rax = uint64_t(-ERESTART_RESTARTBLOCK);
    SyscallRestart r{true, 35};
    apply_restart(r, c, handler, true);
    EXPECT_EQ(c.tf.rax, handler ? uint64_t(-4) : 219u);
    EXPECT_EQ(c.tf.rip, handler ? 0x400123u : 0x400123u - 2);
  }
  EXPECT_EQ(interrupted_result(0), -ERESTARTSYS);      // read
  EXPECT_EQ(interrupted_result(202), -ERESTARTSYS);    // futex
  EXPECT_EQ(interrupted_result(35), -ERESTARTNOHAND);  // nanosleep
  EXPECT_EQ(interrupted_result(7), -ERESTARTNOHAND);   // poll
  EXPECT_EQ(interrupted_result(232), -EINTR_ERRNO);    // epoll_wait

  // Through delivery: the frame saves the rewound context, so the handler returns into
  // the system call again.
  handle(Signo::SIGUSR1, SignalActionFlags::RESTART);
  UserContext c = interrupted();
  c.tf.rax = uint64_t(-ERESTARTSYS);
  SyscallRestart r{true, 0};
  ASSERT_TRUE(deliver(c, Signo::SIGUSR1, &r).is_some());
  const uint64_t mc = c.tf.rsp + 8 + 40;
  EXPECT_EQ(user<uint64_t>(mc + 16 * 8), 0x400123u - 2);
  EXPECT_EQ(user<uint64_t>(mc + 13 * 8), 0u);
}

TEST(FrameTest, FxsaveMxcsrIsMasked) {
  uint8_t fx[512] = {};
  const uint32_t all = 0xffffffff;
  std::memcpy(fx + FXSAVE_MXCSR, &all, 4);
  sanitize_fxsave(fx, 0);
  uint32_t v;
  std::memcpy(&v, fx + FXSAVE_MXCSR, 4);
  EXPECT_EQ(v, 0xffbfu);
  std::memcpy(fx + FXSAVE_MXCSR, &all, 4);
  sanitize_fxsave(fx, 0xffff);
  std::memcpy(&v, fx + FXSAVE_MXCSR, 4);
  EXPECT_EQ(v, 0xffffu);
}

}  // namespace
