/*
 * Brings up the first user process and, once it is over, clears away the processes it left.
 * Starting goes from an address space with the program loaded in it, to a task, to the process and
 * its data, to a thread tied to that task; the caller then blocks until the task ends. The
 * shut-down half works from the process table instead, polling it between signals, and passes over
 * the init process throughout.
 */
#include "entry/initproc.h"

#include "kapi/file/fd_table.h"
#include "kapi/task.h"
#include "kapi/vfs/console_stdio.h"
#include "kapi/vfs/dev/tty.h"
#include "kcore/loader.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kprocess/process.h"
#include "ksignal/manager.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "lib/kpanic.h"
#include "page_table/x86_64.h"

namespace entry {

// Run through "-c", so the "#!" line is a plain comment to the shell. Backslashes are doubled so
// that `echo -e`, not the C++ compiler, interprets the escapes. HOME is exported before `cd ~`
// needs it, and the shell stays until the closing login shell exits.
const char INIT_SCRIPT[] =
    "#!/bin/sh\n"
    "\n"
    "export HOME=/root\n"
    "\n"
    "echo -e \"Welcome to \\e[96m\\e[1mVelmor X\\e[0m!\"\n"
    "env\n"
    "echo\n"
    "\n"
    "echo -e \"Use \\e[1m\\e[3mapk\\e[0m to install packages.\"\n"
    "echo\n"
    "\n"
    "# Do your initialization here!\n"
    "\n"
    "cd ~\n"
    "sh --login\n";

int32_t run_initproc(lib::Slice<const lib::String> args, lib::Slice<const lib::String> envs) {
  auto made = kcore::mm::new_user_aspace_empty();
  if (made.is_err()) KPANIC("Failed to create user address space: {:?}", made.unwrap_err());
  memspace::AddrSpace space = std::move(*made);
  auto copied = kcore::mm::copy_from_kernel(space);
  if (copied.is_err()) KPANIC("Failed to create user address space: {:?}", copied.unwrap_err());

  lib::Option<fs_ng_vfs::Location> exe;
  {
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    // `args` must not be empty: its first element is read without a check.
    auto r = ctx->resolver().resolve(ctx->current_dir(), args[0].as_str(), true, &ctx->root_dir());
    if (r.is_err()) KPANIC("Failed to resolve executable path");
    exe = std::move(*r);
  }
  const fs_ng_vfs::PathBuf abs_path = exe->absolute_path();
  const lib::String file_name = lib::String::from(exe->name());

  auto loaded = kcore::mm::load_user_app(space, lib::None, args, envs);
  if (loaded.is_err()) KPANIC("Failed to load user app: {}", loaded.unwrap_err());
  const auto uctx = kapi::task::UserContext::make(loaded->entry, loaded->sp, 0);

  auto task_made = kapi::task::new_user_task(file_name.as_str(), uctx, 0);
  if (task_made.is_err()) KPANIC("Failed to create the init task: {:?}", task_made.unwrap_err());
  ktask::TaskRef task = std::move(*task_made);
  const uint32_t tid = uint32_t(task->id());

  kprocess::ProcessRef proc = kprocess::Process::new_init(tid);
  proc->add_thread(tid);
  if (kapi::vfs::dev::n_tty()->bind_to(proc).is_err()) KPANIC("Failed to bind ntty");

  // `args` is only a borrowed slice, so the process data gets its own clones of the strings.
  auto cmdline = lib::Arc<lib::Vec<lib::String>>::make();
  for (const lib::String& a : args) cmdline->push(a.clone());
  // Read before the next statement moves `space` away.
  const uint64_t cr3 = space.page_table_root().raw() | page_table::get_sev_cbit_mask();
  auto aspace = memspace::AddrSpaceRef::make(std::move(space));
  auto pd_made = kcore::task::ProcessData::new_(proc, abs_path.as_str(), cmdline, aspace,
                                                ksignal::ActionsRef::make(), lib::None);
  if (pd_made.is_err()) KPANIC("Failed to create the init process: {:?}", pd_made.unwrap_err());
  kcore::task::ProcessDataRef pd = std::move(*pd_made);
  // As Linux treats init: no signal it has no handler for ends it.
  pd->signal()->set_unkillable(true);

  pd->install_slots([&](lib::Scope& sc) {
    kapi::file::FdTableRef table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      if (kapi::vfs::add_console_stdio(**w).is_err()) KPANIC("Failed to add stdio");
    }
    sc.set(FD_TABLE, table);
  });

  auto thread = kcore::task::Thread::new_(tid, pd);
  if (thread.is_err()) KPANIC("Failed to create the init thread: {:?}", thread.unwrap_err());
  task->set_task_ext(kcore::task::reflect(std::move(*thread)));
  task->ctx().set_page_table_root(cr3);
  // The thread extension and page table root are set before this call because the task may run as
  // soon as it is spawned.
  task = ktask::api::spawn_task(std::move(task));
  kcore::task::add_task_to_table(task);
  return task->join();
}

namespace {

// Whether a process other than the first is still running (a zombie has released its files).
bool survivors_left() {
  auto all = kcore::task::processes();
  // An unreadable process list counts as survivors, so the caller keeps waiting and escalates
  // rather than finishing early.
  if (all.is_err()) return true;
  for (const auto& p : *all)
    if (!p->proc()->is_init() && !p->proc()->is_zombie()) return true;
  return false;
}

// Sends `s` to every process still running but the first, then waits up to `wait_ms` for
// them all to end: whether they did.
bool signal_survivors(ksignal::Signo s, uint64_t wait_ms) {
  if (auto all = kcore::task::processes(); all.is_ok()) {
    for (const auto& p : *all)
      if (!p->proc()->is_init() && !p->proc()->is_zombie())
        (void)kcore::task::send_signal_to_process(p->pid(), ksignal::SignalInfo::new_kernel(s));
  }
  constexpr uint64_t kStepMs = 10;
  // The check comes before the time limit, so the last sleep is followed by one more look. With
  // `wait_ms` 2000 that is 200 sleeps of 10 ms and up to 201 checks; with 0 it is a single check.
  for (uint64_t waited = 0;; waited += kStepMs) {
    if (!survivors_left()) return true;
    if (waited >= wait_ms) return false;
    (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(kStepMs * 1000000)));
  }
}

}  // namespace

void end_survivors() {
  // Short-circuits: with nobody left no signal is sent, and SIGKILL follows only when the SIGTERM
  // wait runs out.
  if (!survivors_left() || signal_survivors(ksignal::Signo::SIGTERM, 2000)) return;
  if (!signal_survivors(ksignal::Signo::SIGKILL, 5000))
    KLOG_WARN("entry", "power-off: processes left that did not end on SIGKILL");
}

}  // namespace entry
