// The signal and process file objects' view of the running kernel.
#include "kapi/file/file_env.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kpoll/poll_io.h"
#include "ktask/api.h"

namespace kapi::file::env {

// Null when no thread is current, so callers test the result before use, as Signalfd does. The raw
// pointer carries no ownership.
ksignal::ThreadSignalManager* current_signal_manager() {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return nullptr;
  return t->signal().get();
}

// Aimed at the calling thread alone, by its process id and task id. With no current thread nothing
// is sent, and a failed send is ignored.
void raise_sigpipe() {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return;
  auto info = ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGPIPE);
  (void)kcore::task::send_signal_to_thread(t->proc_data()->pid(),
                                           uint32_t(ktask::api::current().id()), info);
}

kerrno::KResult<size_t> wait_io(kpoll::Pollable& src, kpoll::IoEvents events, bool non_blocking,
                                lib::FnRef<kerrno::KResult<size_t>()> attempt) {
  // Holds the calling task here until poll_io's future completes, so attempt and src, both
  // borrowed, outlive every use of them.
  return ktask::block_on(kpoll::poll_io(src, events, non_blocking, [&] { return attempt(); }));
}

}  // namespace kapi::file::env
