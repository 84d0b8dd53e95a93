// The process layer as the terminals see it, in the kernel.
#include "kapi/terminal/ldisc.h"
#include "kapi/terminal/terminal.h"
#include "kcore/task.h"
#include "ktask/api.h"

namespace kapi::terminal::env {

lib::Option<kprocess::ProcessRef> current_process() {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return lib::None;
  return t->proc_data()->proc();
}

// Until the id tables exist, the groups a terminal can be given are those of the caller's
// own session.
lib::Option<kprocess::ProcessGroupRef> find_process_group(kprocess::Pid pgid) {
  lib::Option<kprocess::ProcessRef> me = current_process();
  if (me.is_none()) return lib::None;
  for (auto& g : (*me)->group()->session()->process_groups())
    if (g->pgid() == pgid) return g;
  return lib::None;
}

// Signals reach processes by number through the id tables, which are not built yet.
KResult<void> send_signal_to_process_group(kprocess::Pid pgid, ksignal::Signo signo) {
  (void)pgid;
  (void)signo;
  return lib::Err(KErrorKind::NoSuchProcess);
}

void spawn_reader(ReaderLoop loop) {
  (void)ktask::api::spawn_task(
      ktask::TaskInner::make([loop = std::move(loop)]() mutable { (void)ktask::block_on(loop); },
                             "tty-reader", 256 * 1024));
}

}  // namespace kapi::terminal::env
