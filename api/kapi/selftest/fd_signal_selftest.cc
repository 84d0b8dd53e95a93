// Signal and process file objects on real tasks: a pidfd through a test process's real exit
// path, and a signalfd reader asleep in the kernel woken by a signal that no thread takes.
#include <atomic>

#include "../../kcore/selftest/user_test_space.h"
#include "kapi/file/pidfd.h"
#include "kapi/file/signalfd.h"
#include "kapi/task.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kpoll/poll_io.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "osvm/osvm.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::file::tests"

extern "C" const uint8_t uprog_spin[];

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using kpoll::IoEvents;
using unittest::TestResult;

namespace {

void sleep_ms(uint64_t ms) {
  (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(ms * 1000000)));
}

ksignal::SignalInfo kernel_signal(ksignal::Signo s) { return ksignal::SignalInfo::new_kernel(s); }

}  // namespace

// A pidfd of a test process: nothing while the process runs; a task waiting on it wakes at
// the exit (SIGKILL through the user-thread loop's exit path); still readable once the
// process record is gone.
UNITTEST(test_pidfd_readable_at_exit_and_after) {
  memspace::AddrSpaceRef space = osvm::testing::make_test_space();
  auto made = kapi::task::new_user_task(
      "pidfd-test",
      kapi::task::UserContext::make(osvm::testing::uaddr(uprog_spin), osvm::testing::STACK_TOP, 0),
      0);
  UT_ASSERT(made.is_ok());
  ktask::TaskRef task = std::move(*made);
  const uint32_t pid = uint32_t(task->id());
  kcore::task::ProcessDataRef pd = osvm::testing::new_test_process(pid, space);
  osvm::testing::attach_thread(task, pd);
  kcore::task::add_task_to_table(task);
  auto pidfd = kapi::file::PidFd::new_(pd).unwrap();
  UT_ASSERT(pidfd->poll() == IoEvents());
  task = ktask::api::spawn_task(std::move(task));

  std::atomic<bool> woke{false};
  auto waiter = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        auto r = ktask::block_on(kpoll::poll_io(*pidfd, IoEvents::IN, false, [&] {
          return pidfd->poll().contains(IoEvents::IN)
                     ? KResult<size_t>(size_t(1))
                     : KResult<size_t>(lib::Err(KErrorKind::WouldBlock));
        }));
        woke = r.is_ok();
      },
      "pidfd-waiter", 0x10000));
  sleep_ms(30);
  UT_ASSERT(!woke.load());
  UT_ASSERT(pidfd->poll() == IoEvents());
  UT_ASSERT(pidfd->process().is_some());
  UT_ASSERT(
      kcore::task::send_signal_to_process(pid, kernel_signal(ksignal::Signo::SIGKILL)).is_ok());
  (void)task->join();
  UT_ASSERT_EQ(waiter->join(), 0);
  UT_ASSERT(woke.load());
  UT_ASSERT(pd->proc()->is_zombie());
  UT_ASSERT(pidfd->poll() == IoEvents::IN);

  // The record goes (reaped, every handle dropped): the pidfd stays readable.
  pd->proc()->free();
  pd = kcore::task::ProcessDataRef();
  task = ktask::TaskRef();
  for (int i = 0; i < 50 && pidfd->process().is_some(); ++i) sleep_ms(2);
  UT_ASSERT(pidfd->process().is_none());
  UT_ASSERT(pidfd->poll() == IoEvents::IN);
  auto path = pidfd->path();
  UT_ASSERT(path.is_ok() && path->as_str() == lib::StrView("anon_inode:[pidfd]"));
  return TestResult::Ok;
}

// A thread blocks SIGUSR1 and sleeps in a signalfd read; the signal is then sent to its
// process. It interrupts no thread, yet the reader wakes through the process's signal poll
// set and gets the record in its user memory.
UNITTEST(test_signalfd_reader_wakes_for_a_blocked_signal) {
  return osvm::testing::in_test_space([](const memspace::AddrSpaceRef&) -> TestResult {
    kcore::task::Thread* me = kcore::task::current_thread();
    const uint32_t pid = me->proc_data()->pid();
    kcore::task::add_task_to_table(ktask::current_ref());
    ksignal::SignalSet usr1 = ksignal::SignalSet::of(ksignal::Signo::SIGUSR1);
    (void)me->signal()->set_blocked(usr1);
    auto sfd = kapi::file::Signalfd::new_(usr1).unwrap();
    UT_ASSERT(sfd->poll() == IoEvents());

    auto sender = ktask::api::spawn_task(ktask::TaskInner::make(
        [pid] {
          sleep_ms(30);
          (void)kcore::task::send_signal_to_process(pid, kernel_signal(ksignal::Signo::SIGUSR1));
        },
        "signal-sender", 0x10000));
    kapi::mm::VmBytesMut dst(osvm::testing::DATA, 256);
    auto r = sfd->read(dst);
    UT_ASSERT_EQ(sender->join(), 0);
    UT_ASSERT(r.is_ok());
    UT_ASSERT_EQ(*r, size_t(128));
    auto rec = osvm::VirtPtr<kapi::file::SignalfdSiginfo>(osvm::testing::DATA).read_vm();
    UT_ASSERT(rec.is_ok());
    UT_ASSERT_EQ(rec->ssi_signo, 10u);
    UT_ASSERT_EQ(rec->ssi_code, 0x80);
    UT_ASSERT_EQ(rec->ssi_fd, -1);
    UT_ASSERT(sfd->poll() == IoEvents());
    // Non-blocking with nothing pending: WouldBlock at once.
    UT_ASSERT(sfd->set_nonblocking(true).is_ok());
    kapi::mm::VmBytesMut again(osvm::testing::DATA, 128);
    auto none = sfd->read(again);
    UT_ASSERT(none.is_err() && none.error() == KError(KErrorKind::WouldBlock));
    (void)me->signal()->set_blocked(ksignal::SignalSet());
    return TestResult::Ok;
  });
}
