// The process layer as the terminals see it, in the kernel.
#include "kapi/terminal/ldisc.h"
#include "kapi/terminal/terminal.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "ktask/api.h"

namespace kapi::terminal::env {

// None stands for code running outside a thread, where there is no process to return.
lib::Option<kprocess::ProcessRef> current_process() {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return lib::None;
  return t->proc_data()->proc();
}

// Any lookup failure becomes None, so a caller can't tell why the group was not found.
lib::Option<kprocess::ProcessGroupRef> find_process_group(kprocess::Pid pgid) {
  auto g = kcore::task::get_process_group(pgid);
  if (g.is_err()) return lib::None;
  return std::move(g).unwrap();
}

KResult<void> send_signal_to_process_group(kprocess::Pid pgid, ksignal::Signo signo) {
  return kcore::task::send_signal_to_process_group(
      pgid, lib::Option<ksignal::SignalInfo>(ksignal::SignalInfo::new_kernel(signo)));
}

// The session id doubles as the leader's process id for the lookup. That number alone is not
// proof, so the process found must still belong to this very session object; otherwise nothing is
// sent.
void signal_session_leader(const kprocess::SessionRef& session, ksignal::Signo signo) {
  auto pd = kcore::task::get_process_data(session->sid());
  if (pd.is_err()) return;
  const kprocess::ProcessRef& leader = (*pd)->proc();
  if (!lib::Arc<kprocess::Session>::ptr_eq(leader->group()->session(), session)) return;
  (void)kcore::task::send_signal_to_process(
      session->sid(), lib::Option<ksignal::SignalInfo>(ksignal::SignalInfo::new_kernel(signo)));
}

// A signal counts when the thread blocks it or the process ignores it; without a thread the answer
// is false.
bool current_ignores_or_blocks(ksignal::Signo signo) {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return false;
  return t->signal()->signal_blocked(signo) || t->proc_data()->signal()->signal_ignored(signo);
}

KResult<void> spawn_reader(ReaderLoop loop) {
  // A failed allocation is returned to the caller before anything is spawned.
  auto task = TRY(ktask::TaskInner::try_make(
      [loop = std::move(loop)]() mutable { (void)ktask::block_on(loop); }, "tty-reader",
      256 * 1024));
  (void)ktask::api::spawn_task(std::move(task));
  return lib::Ok();
}

}  // namespace kapi::terminal::env
