// The kernel's side of program loading: resolution through the calling process's
// file-system context, the end of a process whose image was lost, and the address-space
// helpers of the first process and execve.
#include "kcore/loader.h"
#include "kcore/task.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "ksignal/types.h"
#include "ktask/task.h"
#include "lib/stage_profile.h"
#include "memspace/memspace.h"

namespace kcore::mm {

namespace {

class ProcessResolve final : public PathResolve {
 public:
  KResult<Location> resolve(lib::StrView path) override {
    const kfs::SharedFsContext& ctx = kfs::FS_CONTEXT.get();
    auto g = ctx->lock();
    return g->resolve(fs_ng_vfs::Path(path));
  }
};

// The first resolution of `path` is the location the caller resolved; the rest go through
// the context.
class ResolvedOnce final : public PathResolve {
 public:
  ResolvedOnce(const Location& at, lib::StrView path) : at_(at), path_(path) {}
  KResult<Location> resolve(lib::StrView path) override {
    if (!used_ && path == path_) {
      used_ = true;
      return at_;
    }
    return ProcessResolve().resolve(path);
  }

 private:
  const Location& at_;
  lib::StrView path_;
  bool used_ = false;
};

// The old image is gone and the new one could not be built: the process must not return
// to user mode. SIGSEGV with its default action, unblocked, as Linux forces it.
void end_with_sigsegv() {
  task::Thread* t = task::current_thread();
  if (t == nullptr) return;
  const ksignal::Signo sig = ksignal::Signo::SIGSEGV;
  {
    auto actions = t->proc_data()->signal()->actions()->lock();
    actions->reset(sig);
  }
  ksignal::SignalSet blocked = t->signal()->blocked();
  blocked.remove(sig);
  (void)t->signal()->set_blocked(blocked);
  task::send_kernel_signal(ktask::current(), sig);
}

// The stack area of a new image: the calling process's RLIMIT_STACK (as Linux lets the
// main stack grow to it), at least 128 KiB and at most 1 GiB; the first process (started by
// a kernel task) takes the default.
uint64_t stack_size_of_caller() {
  kcore::task::Thread* th = kcore::task::thread_of(ktask::current());
  if (th == nullptr) return USER_STACK_SIZE;
  uint64_t lim;
  {
    auto r = th->proc_data()->rlim().read();
    lim = (*r)[kcore::task::RLIMIT_STACK].current;
  }
  constexpr uint64_t kMin = 0x20000, kMax = 0x40000000;
  if (lim < kMin) return kMin;
  if (lim > kMax) return kMax;
  return lim & ~uint64_t(0xfff);
}

}  // namespace

KResult<UserEntry> load_user_app(AddrSpace& space, lib::Option<lib::StrView> path,
                                 lib::Slice<const lib::String> args,
                                 lib::Slice<const lib::String> envs) {
  lib::prof::StageTimer prof(lib::prof::Stage::Exec);
  ProcessResolve fs;
  bool lost = false;
  auto r = load_user_app_with(space, fs, path, args, envs, &lost, stack_size_of_caller());
  if (r.is_err() && lost) {
    KLOG_WARN_RATELIMITED("kcore::mm::loader", "program image lost while loading: {:?}",
                          r.unwrap_err());
    end_with_sigsegv();
  }
  return r;
}

KResult<UserEntry> load_user_app_at(AddrSpace& space, const Location& at, lib::StrView path,
                                    lib::Slice<const lib::String> args,
                                    lib::Slice<const lib::String> envs) {
  lib::prof::StageTimer prof(lib::prof::Stage::Exec);
  ResolvedOnce fs(at, path);
  bool lost = false;
  auto r = load_user_app_with(space, fs, path, args, envs, &lost, stack_size_of_caller());
  if (r.is_err() && lost) {
    KLOG_WARN_RATELIMITED("kcore::mm::loader", "program image lost while loading: {:?}",
                          r.unwrap_err());
    end_with_sigsegv();
  }
  return r;
}

KResult<AddrSpace> new_user_aspace_empty() {
  return AddrSpace::new_empty(memaddr::VirtAddr(USER_SPACE_BASE), USER_SPACE_SIZE);
}

KResult<void> copy_from_kernel(AddrSpace& space) {
  auto k = memspace::kernel_layout().lock();
  return space.copy_mappings_from(*k);
}

}  // namespace kcore::mm
