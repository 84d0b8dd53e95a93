// Resource calls: CPU-time sums (getrusage) and the process's limits (prlimit64).
#include "kapi/syscall/handlers.h"
#include "kapi/sysinfo.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "ktask/api.h"
#include "time_util.h"

namespace kapi::syscall {

using kapi::mm::UserConstPtr;
using kapi::mm::UserPtr;
using kerrno::KErrorKind;
namespace si = kapi::sysinfo;

// RUSAGE_THREAD: the calling thread. RUSAGE_SELF: every thread of the process, those that
// ended included. RUSAGE_CHILDREN: the children reaped by a wait and theirs.
Outcome KernelHandlers::sys_getrusage(int32_t who, uint64_t usage) {
  if (who != si::RUSAGE_SELF && who != si::RUSAGE_CHILDREN && who != si::RUSAGE_THREAD)
    return lib::Err(KErrorKind::InvalidInput);
  if (usage % 8 != 0) return lib::Err(KErrorKind::BadAddress);
  ktask::TaskInner& me = ktask::current();
  kcore::task::Thread& th = kcore::task::as_thread(me);
  const kprocess::ProcessRef& proc = th.proc_data()->proc();
  si::CpuSum sum;
  if (who == si::RUSAGE_THREAD) {
    auto [u, s] = thread_cpu_ns(th);
    sum.add(u, s);
  } else if (who == si::RUSAGE_CHILDREN) {
    const kprocess::CpuTimes c = proc->children_cpu();
    sum.add(c.user, c.system);
  } else {
    auto [u, s] = process_cpu_ns(th);
    sum.add(u, s);
  }
  TRY(UserPtr<si::Rusage>(usage).write(si::rusage_from(sum)));
  return int64_t{0};
}

// Reads (old) and replaces (new) one limit of a process; pid 0 is the caller's. The old
// value is written before the new one is looked at.
Outcome KernelHandlers::sys_prlimit64(int32_t pid, uint32_t resource, uint64_t new_limit,
                                      uint64_t old_limit) {
  if (resource >= kcore::task::RLIM_NLIMITS) return lib::Err(KErrorKind::InvalidInput);
  kcore::task::ProcessDataRef pd = pid == 0 ? kcore::task::as_thread(ktask::current()).proc_data()
                                            : TRY(kcore::task::get_process_data(uint32_t(pid)));
  if (old_limit != 0) {
    if (old_limit % 8 != 0) return lib::Err(KErrorKind::BadAddress);
    kcore::task::Rlimit cur;
    {
      ksync::RwLockRead<kcore::task::Rlimits> r(pd->rlim());
      cur = (*r)[resource];
    }
    TRY(UserPtr<si::Rlimit64>(old_limit).write(si::Rlimit64{cur.current, cur.max}));
  }
  if (new_limit != 0) {
    const si::Rlimit64 want = TRY(UserConstPtr<si::Rlimit64>(new_limit).get_as_ref());
    ksync::RwLockWrite<kcore::task::Rlimits> w(pd->rlim());
    TRY(si::apply_limit((*w)[resource], want, resource == kcore::task::RLIMIT_NOFILE));
    if (resource == kcore::task::RLIMIT_FSIZE) pd->set_fsize_limit((*w)[resource].current);
    if (resource == kcore::task::RLIMIT_SIGPENDING)
      pd->signal()->set_rt_limit((*w)[resource].current);
  }
  return int64_t{0};
}

}  // namespace kapi::syscall
