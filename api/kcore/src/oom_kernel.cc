// The kernel's out-of-memory path: choose, kill, wait for the memory to come back.
#include "kcore/oom.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "lib/vec.h"

namespace kcore::oom {

namespace {

constexpr const char* kTarget = "kcore::oom";
// A victim's space is waited for in 10 ms steps, at most 10 s; past that the next caller
// chooses again.
constexpr uint64_t kStepNs = 10'000'000;
constexpr int kMaxSteps = 1000;

struct State {
  memspace::WeakAddrSpace victim;  // the last victim's space, while it lives
};

[[clang::no_destroy]] constinit ksync::Mutex<State> OOM;

bool dying(task::Thread& th) {
  return th.pending_exit() || th.signal()->pending().has(ksignal::Signo::SIGKILL) ||
         th.proc_data()->proc()->is_group_exited();
}

bool going(const task::ProcessData& pd) {
  const kprocess::ProcessRef& p = pd.proc();
  return p->is_zombie() || p->is_group_exited();
}

// Chooses and kills a victim; false when there is none. Runs under the OOM lock.
bool kill_victim(State& st) {
  auto listed = task::processes();
  if (listed.is_err()) return false;
  lib::Vec<task::ProcessDataRef> all = std::move(*listed);
  lib::Vec<Candidate> cands;
  if (cands.try_reserve(all.len()).is_err()) return false;
  for (const task::ProcessDataRef& pd : all) {
    if (going(*pd)) continue;
    const size_t resident = pd->aspace()->lock()->resident_pages();
    const size_t held = held_kernel_pages(*pd);
    (void)cands.try_push(Candidate{pd->pid(), resident, pd->proc()->is_init(), held});  // reserved
  }
  const Choice ch = choose_victim(cands.as_slice());
  if (ch.kind == Choice::Kind::None) return false;
  for (size_t i = 0; i < all.len(); ++i) {
    task::ProcessData& pd = *all[i];
    if (pd.pid() != ch.pid) continue;
    size_t resident = 0, held = 0;
    for (const Candidate& c : cands) {
      if (c.pid != ch.pid) continue;
      resident = c.resident;
      held = c.held;
    }
    {
      ksync::RwLockRead<lib::String> name(pd.exe_path());
      KLOG_WARN(kTarget,
                "Out of memory: killed process {} ({}), {} KiB resident, {} KiB held by "
                "descriptors",
                pd.pid(), name->as_str(), resident * 4, held * 4);
    }
    st.victim = pd.aspace().downgrade();
    (void)task::send_signal_to_process(pd.pid(),
                                       ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGKILL));
    return true;
  }
  return false;
}

}  // namespace

[[gnu::weak]] size_t held_kernel_pages(task::ProcessData& pd) {
  (void)pd;
  return 0;
}

bool out_of_memory() {
  task::Thread& th = task::as_thread(ktask::current());
  memspace::WeakAddrSpace wait_for;
  {
    ksync::MutexLock<State> st(OOM);
    if (dying(th)) return true;  // its own SIGKILL frees the memory
    if (st->victim.strong_count() == 0 && !kill_victim(*st)) return false;
    // The caller itself is the victim: its pending SIGKILL ends it at the next check.
    if (dying(th)) return true;
    wait_for = st->victim;
  }
  int steps = 0;
  while (wait_for.strong_count() != 0 && !dying(th) && steps++ < kMaxSteps)
    ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(kStepNs)));
  if (steps > kMaxSteps) {
    ksync::MutexLock<State> st(OOM);
    st->victim = memspace::WeakAddrSpace();
  }
  return true;
}

}  // namespace kcore::oom
