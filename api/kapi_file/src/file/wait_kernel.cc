// The kernel's blocking wait and SIGPIPE for the file objects.
#include "kapi/file/wait.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kfs/file.h"
#include "kpoll/poll_io.h"
#include "ksignal/types.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"

namespace kapi::file {

// Both p and the attempt are used by reference. This holds because block_on runs the future to its
// result before this function returns.
kerrno::KResult<size_t> block_io(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                                 IoAttempt attempt) {
  // poll_io checks the task's interrupted flag itself before every attempt.
  return ktask::block_on(kpoll::poll_io(p, events, nonblock, [&] { return attempt(); }));
}

// Any result other than WouldBlock, errors included, goes straight to the caller. A wake-up is no
// promise of success: another task may have been faster, so the loop starts over with a fresh
// attempt and a new listener.
kerrno::KResult<size_t> block_event(ktask::Event& ev, bool nonblock, IoAttempt attempt) {
  auto would_block = [](const kerrno::KResult<size_t>& r) {
    return r.is_err() && r.error() == kerrno::KError(kerrno::KErrorKind::WouldBlock);
  };
  for (;;) {
    kerrno::KResult<size_t> r = attempt();
    if (!would_block(r) || nonblock) return r;
    // Registered before the second attempt: a notification after it is not lost.
    ktask::Listener l(ev);
    r = attempt();
    if (!would_block(r)) return r;
    // The listener is passed by reference so that it is still here to be asked once the wait has
    // been interrupted.
    if (ktask::block_on(ktask::interruptible(ktask::by_ref(l))).is_err()) {
      // The interrupted wait may already have taken a notification. It is handed on to another
      // listener, which could otherwise sleep on although there is work for it.
      if (l.is_notified()) (void)ev.notify(1);
      return lib::Err(kerrno::KErrorKind::Interrupted);
    }
  }
}

void raise_pipe() {
  kcore::task::Thread* t = kcore::task::thread_of(ktask::current());
  // A task without a thread has no process to signal.
  if (t == nullptr) return;
  auto info = ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGPIPE);
  (void)kcore::task::send_signal_to_process(t->proc_data()->pid(), info);
}

uint64_t file_size_limit() {
  kcore::task::Thread* t = kcore::task::thread_of(ktask::current());
  if (t == nullptr) return kfs::kNoSizeLimit;
  return t->proc_data()->fsize_limit();
}

void raise_file_size() {
  kcore::task::Thread* t = kcore::task::thread_of(ktask::current());
  if (t == nullptr) return;
  auto info = ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGXFSZ);
  (void)kcore::task::send_signal_to_process(t->proc_data()->pid(), info);
}

}  // namespace kapi::file
