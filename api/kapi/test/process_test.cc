// The process family's portable rules: clone's flag checks, wait4's pid and options, the
// job-control status words read with the C library's macros, setpgid over a process tree,
// and the records shared with Linux's headers.
// clang-format off
#include "kapi/syscall/process.h"
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <asm/prctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
#include <climits>
#include <string>
// clang-format on

namespace {

using namespace kapi::syscall::process;
using kerrno::KError;
using kerrno::KErrorKind;
using kprocess::Process;
using kprocess::ProcessGroupRef;
using kprocess::ProcessRef;

// Formats v twice, once for the character pointer and once for the length. Both temporaries live
// until the end of the full expression, so the characters are copied into the std::string before
// either is destroyed.
template <class T>
std::string debug(const T& v) {
  return std::string(lib::format("{:?}", v).as_str().data(), lib::format("{:?}", v).len());
}

// The header's constants are plain int, so each is cast to unsigned to compare like with like.
TEST(CloneFlagsTest, MatchLinux) {
  EXPECT_EQ(CloneFlags::VM, unsigned(CLONE_VM));
  EXPECT_EQ(CloneFlags::VFORK, unsigned(CLONE_VFORK));
  EXPECT_EQ(CloneFlags::THREAD, unsigned(CLONE_THREAD));
  EXPECT_EQ(CloneFlags::SETTLS, unsigned(CLONE_SETTLS));
  EXPECT_EQ(CloneFlags::PARENT_SETTID, unsigned(CLONE_PARENT_SETTID));
  EXPECT_EQ(CloneFlags::CHILD_CLEARTID, unsigned(CLONE_CHILD_CLEARTID));
  EXPECT_EQ(CloneFlags::CHILD_SETTID, unsigned(CLONE_CHILD_SETTID));
  EXPECT_EQ(CloneFlags::PIDFD, unsigned(CLONE_PIDFD));
  EXPECT_EQ(CloneFlags::DETACHED, unsigned(CLONE_DETACHED));
}

TEST(CloneFlagsTest, RefusedCombinationsAndExitSignal) {
  // The low byte, where clone carries the exit signal, is 0 here. That is why this word passes
  // with CLONE_PARENT added but fails once SIGCHLD is added too.
  const uint64_t glibc_thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                CLONE_CHILD_CLEARTID;
  // raw is the whole clone word, flags and exit signal together. ok tells whether
  // check_clone_flags must accept it.
  struct Case {
    uint64_t raw;
    bool ok;
  } cases[] = {
      {SIGCHLD, true},
      {glibc_thread, true},
      {CLONE_THREAD | CLONE_SIGHAND, false},  // without VM
      {CLONE_THREAD | CLONE_VM, false},       // without SIGHAND
      {CLONE_PIDFD | CLONE_PARENT_SETTID | SIGCHLD, false},
      {CLONE_PIDFD | SIGCHLD, true},
      {glibc_thread | CLONE_PARENT | SIGCHLD, false},  // an exit signal for a sibling thread
      {glibc_thread | CLONE_PARENT, true},
      {CLONE_VFORK | CLONE_VM | SIGCHLD, true},
  };
  for (const Case& c : cases) {
    auto r = check_clone_flags(c.raw);
    EXPECT_EQ(r.is_ok(), c.ok) << std::hex << c.raw;
    if (!c.ok) {
      // Every refusal must be the same error, and it must map to EINVAL, the number a program
      // sees.
      EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::InvalidInput));
      EXPECT_EQ(r.unwrap_err().to_errno().value(), EINVAL);
    }
  }
  auto fork = check_clone_flags(SIGCHLD).unwrap();
  EXPECT_EQ(fork.exit_signal, SIGCHLD);
  // SIGCHLD (17) lies in the low byte and is split off into exit_signal, so no flag bit remains.
  EXPECT_EQ(fork.flags.bits, 0u);
  // 65 to 255 mean none; DETACHED is dropped with the byte.
  auto none = check_clone_flags(200 | CLONE_DETACHED).unwrap();
  EXPECT_EQ(none.exit_signal, 0);
  // The raw byte is kept beside the decoded signal: 200 gives exit_signal 0 but exit_byte 200.
  EXPECT_EQ(none.exit_byte, 200);
  EXPECT_EQ(none.flags.bits, 0u);
  // 64 is the upper edge of the range that still counts as a signal.
  EXPECT_EQ(check_clone_flags(64).unwrap().exit_signal, 64);
  // vfork shares the space: VM stays.
  auto vf = check_clone_flags(CLONE_VFORK | CLONE_VM | SIGCHLD).unwrap();
  EXPECT_TRUE(vf.vfork);
  EXPECT_EQ(vf.flags.bits, unsigned(CLONE_VFORK | CLONE_VM));
  // Names come out in ascending bit order, from VM (0x100) to CHILD_CLEARTID (0x200000), whatever
  // order the caller combined them in.
  EXPECT_EQ(debug(check_clone_flags(glibc_thread).unwrap().flags),
            "VM | FS | FILES | SIGHAND | THREAD | SYSVSEM | SETTLS | PARENT_SETTID | "
            "CHILD_CLEARTID");
  EXPECT_EQ(debug(fork.flags), "(empty)");
}

TEST(WaitTest, PidsAndOptions) {
  // pid is wait4's first argument; kind and id are what it must decode to.
  struct Case {
    int32_t pid;
    WaitPid::Kind kind;
    uint32_t id;
  } cases[] = {
      {-1, WaitPid::Kind::Any, 0},
      {7, WaitPid::Kind::Pid, 7},
      {0, WaitPid::Kind::Pgid, 40},
      {-9, WaitPid::Kind::Pgid, 9},
      {INT_MAX, WaitPid::Kind::Pid, uint32_t(INT_MAX)},
  };
  for (const Case& c : cases) {
    // 40 stands for the caller's own process group. Only pid 0 picks it up; a pid below -1 is
    // negated into a group id, so -9 becomes group 9.
    WaitPid w = WaitPid::from(c.pid, 40).unwrap();
    EXPECT_EQ(w.kind, c.kind) << c.pid;
    EXPECT_EQ(w.id, c.id) << c.pid;
  }
  // INT_MIN has no positive counterpart in 32 bits (2147483648 does not fit in int32_t), so it
  // cannot be turned into a group id and is refused instead.
  EXPECT_EQ(WaitPid::from(INT_MIN, 40).unwrap_err(), KError(KErrorKind::NoSuchProcess));
  EXPECT_EQ(WaitPid::from(INT_MIN, 40).unwrap_err().to_errno().value(), ESRCH);
  // matches takes the child's pid first and its group second. Group 9 accepts (3, 9) but not (9,
  // 3), which would pass if the two were swapped.
  EXPECT_TRUE(WaitPid::from(-9, 1).unwrap().matches(3, 9));
  EXPECT_FALSE(WaitPid::from(-9, 1).unwrap().matches(9, 3));
  EXPECT_TRUE(WaitPid::from(3, 1).unwrap().matches(3, 9));
  EXPECT_EQ(debug(WaitPid::from(0, 5).unwrap()), "Pgid(5)");

  EXPECT_EQ(WaitOptions::NOHANG, unsigned(WNOHANG));
  EXPECT_EQ(WaitOptions::UNTRACED, unsigned(WUNTRACED));
  EXPECT_EQ(WaitOptions::CONTINUED, unsigned(WCONTINUED));
  EXPECT_EQ(WaitOptions::NOWAIT, unsigned(WNOWAIT));
  EXPECT_EQ(WaitOptions::ALL, unsigned(__WALL));
  EXPECT_EQ(WaitOptions::CLONE, unsigned(__WCLONE));
  EXPECT_TRUE(check_wait_options(WNOHANG | WUNTRACED | WCONTINUED | WNOWAIT | __WALL).is_ok());
  // Each value is a single bit outside the accepted options. 0x2000000, for instance, is the bit
  // just above WNOWAIT's 0x1000000.
  for (uint32_t bad : {0x10u, 0x100u, 0x2000000u, 0x80u})
    EXPECT_EQ(check_wait_options(bad).unwrap_err(), KError(KErrorKind::InvalidInput)) << bad;
  EXPECT_EQ(debug(check_wait_options(WNOHANG | WNOWAIT).unwrap()), "WNOHANG | WNOWAIT");
}

// The words the kernel builds, as a C library reads them.
TEST(WaitTest, StatusWords) {
  // An exit code sits in the second byte with the low seven bits zero: code 3 gives 0x300.
  const int exited = 3 << 8;
  EXPECT_TRUE(WIFEXITED(exited));
  EXPECT_EQ(WEXITSTATUS(exited), 3);
  // A stop puts 0x7f in the low byte and the signal above it, so SIGTSTP (20) gives 0x147f.
  const int stopped = stopped_status(SIGTSTP);
  EXPECT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(WSTOPSIG(stopped), SIGTSTP);
  EXPECT_FALSE(WIFCONTINUED(stopped));
  EXPECT_TRUE(is_stopped_status(stopped));
  EXPECT_TRUE(WIFCONTINUED(CONTINUED_STATUS));
  // The stopped and continued words must exclude each other, since a shell tells the two job
  // changes apart by these macros.
  EXPECT_FALSE(WIFSTOPPED(CONTINUED_STATUS));
  EXPECT_FALSE(is_stopped_status(CONTINUED_STATUS));
  // Death by a signal is the bare signal number in the low seven bits, without a shift.
  EXPECT_TRUE(WIFSIGNALED(SIGKILL));
  EXPECT_EQ(WTERMSIG(SIGKILL), SIGKILL);
  EXPECT_FALSE(is_stopped_status(SIGKILL));
  // Equal sizes catch a missing or widened field, but not two fields of the same size swapped.
  EXPECT_EQ(sizeof(Rusage), sizeof(struct rusage));
}

TEST(TaskControlTest, RecordsMatchLinux) {
  EXPECT_EQ(arch_prctl_code(ARCH_SET_FS), lib::Option<ArchPrctlCode>(ArchPrctlCode::SetFs));
  EXPECT_EQ(arch_prctl_code(ARCH_GET_GS), lib::Option<ArchPrctlCode>(ArchPrctlCode::GetGs));
  EXPECT_EQ(arch_prctl_code(ARCH_GET_CPUID), lib::Option<ArchPrctlCode>(ArchPrctlCode::GetCpuid));
  EXPECT_EQ(arch_prctl_code(ARCH_SET_CPUID), lib::Option<ArchPrctlCode>(ArchPrctlCode::SetCpuid));
  // 0x1005 falls in the gap between ARCH_GET_GS (0x1004) and ARCH_GET_CPUID (0x1011), so a plain
  // range check over the codes would wrongly accept it.
  EXPECT_TRUE(arch_prctl_code(0x1005).is_none());
  EXPECT_TRUE(arch_prctl_code(-1).is_none());
  // Compares the first five characters, the length of "SetFs".
  EXPECT_EQ(std::string(arch_prctl_name(ArchPrctlCode::SetFs).data(), 5), "SetFs");
  EXPECT_EQ(PRCTL_SET_NAME, unsigned(PR_SET_NAME));
  EXPECT_EQ(PRCTL_GET_NAME, unsigned(PR_GET_NAME));
  EXPECT_EQ(PRCTL_SET_SECCOMP, unsigned(PR_SET_SECCOMP));
  EXPECT_EQ(PRCTL_MCE_KILL, unsigned(PR_MCE_KILL));
  EXPECT_EQ(PRCTL_SET_MM, unsigned(PR_SET_MM));
  EXPECT_EQ(CAP_VERSION_3, unsigned(_LINUX_CAPABILITY_VERSION_3));
  // Version 3 splits the 64 capability bits over two 32-bit data records, so this count decides
  // how many CapData a call transfers.
  EXPECT_EQ(CAP_RECORDS, size_t(_LINUX_CAPABILITY_U32S_3));
  EXPECT_EQ(sizeof(CapHeader), sizeof(struct __user_cap_header_struct));
  EXPECT_EQ(sizeof(CapData), sizeof(struct __user_cap_data_struct));
}

// setpgid over a small tree: init (1) → shell (10, session 10) → job (11), job's child (12);
// another session (20) with its group.
class SetPgid : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs anew for each test, so an init process that already exists is reused. TearDown
    // leaves init alone for the same reason.
    init = kprocess::init_proc().is_some() ? *kprocess::init_proc() : Process::new_init(1);
    shell = Process::fork(init, 10);
    (void)shell->create_session();
    // Forked after the shell has created its session, so that job and then grandchild start inside
    // session 10 rather than init's.
    job = Process::fork(shell, 11);
    grandchild = Process::fork(job, 12);
    other = Process::fork(init, 20);
    (void)other->create_session();
  }
  void TearDown() override {
    // Children go before their parents: grandchild, job, then shell. Each process is exited before
    // it is freed.
    for (auto& p : {grandchild, job, shell, other}) {
      p->exit();
      p->free();
    }
  }
  // Runs set_process_group as caller, with lookups that see only the fixture's five processes.
  kerrno::KResult<void> call(const ProcessRef& caller, int32_t pid, int32_t pgid) {
    // A pid outside the five gives None, which is how pid 77 below ends in ESRCH.
    auto find_p = [&](uint32_t id) -> lib::Option<ProcessRef> {
      for (auto& p : {init, shell, job, grandchild, other})
        if (p->pid() == id) return p;
      return lib::None;
    };
    // A group is found through a current member, so it can be looked up only while one of the five
    // is in it. Group 10 stays reachable because the shell never leaves it.
    auto find_g = [&](uint32_t id) -> lib::Option<ProcessGroupRef> {
      for (auto& p : {init, shell, job, grandchild, other})
        if (p->pgid() == id) return p->group();
      return lib::None;
    };
    return set_process_group(caller, pid, pgid, find_p, find_g,
                             [](const ProcessRef& p) -> kerrno::KResult<void> {
                               // Whatever error create_group gives is reported as NoMemory.
                               if (p->create_group().is_err())
                                 return lib::Err(kerrno::KErrorKind::NoMemory);
                               return lib::Ok();
                             });
  }
  ProcessRef init, shell, job, grandchild, other;
};

// The steps build on each other: the group 11 made by the first call is the one the grandchild
// joins later. Reordering them changes the expected results.
TEST_F(SetPgid, LinuxRules) {
  // The shell's new job: setpgid(0, getpid()) in the child makes a group of its own.
  EXPECT_TRUE(call(job, 0, 11).is_ok());
  EXPECT_EQ(job->pgid(), 11u);
  // The shell moves the grandchild? Not its child: ESRCH.
  EXPECT_EQ(call(shell, 12, 11).unwrap_err(), KError(KErrorKind::NoSuchProcess));
  // The job moves its own child into its group (same session), then back to the shell's.
  EXPECT_TRUE(call(job, 12, 11).is_ok());
  EXPECT_EQ(grandchild->pgid(), 11u);
  EXPECT_TRUE(call(job, 12, 10).is_ok());
  EXPECT_EQ(grandchild->pgid(), 10u);
  // pgid 0 means the target's own id.
  EXPECT_TRUE(call(job, 12, 0).is_ok());
  // No process was in group 12 before, so this goes through the callback that creates a group
  // rather than through find_g.
  EXPECT_EQ(grandchild->pgid(), 12u);
  // A group that does not exist (or lies in another session): EPERM.
  EXPECT_EQ(call(job, 0, 99).unwrap_err(), KError(KErrorKind::OperationNotPermitted));
  // find_g does find group 20, through other, so the refusal here comes from the session rule; 99
  // above fails because the lookup finds nothing.
  EXPECT_EQ(call(job, 0, 20).unwrap_err(), KError(KErrorKind::OperationNotPermitted));
  // A session leader cannot move.
  EXPECT_EQ(call(shell, 0, 11).unwrap_err(), KError(KErrorKind::OperationNotPermitted));
  // A process that is not there: ESRCH; a negative group: EINVAL.
  EXPECT_EQ(call(shell, 77, 0).unwrap_err(), KError(KErrorKind::NoSuchProcess));
  EXPECT_EQ(call(job, 0, -3).unwrap_err(), KError(KErrorKind::InvalidInput));
  // The refused calls must have left the job where the first step put it.
  EXPECT_EQ(job->pgid(), 11u);
}

}  // namespace
