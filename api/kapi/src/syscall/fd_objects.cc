// Descriptors for objects other than opened paths: eventfd2, signalfd4, memfd_create and the
// pidfd calls.
#include "kapi/syscall/fd_objects.h"

#include <atomic>

#include "kapi/file/eventfd.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/file/pidfd.h"
#include "kapi/file/signalfd.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/signal_info.h"
#include "kapi/user_buf.h"
#include "kapi/vfs/proc.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "ktask/api.h"
#include "lib/fmt.h"

namespace kapi::syscall {
namespace {

using kapi::file::FileLikeRef;
using kerrno::KErrorKind;
using kerrno::KResult;

// The descriptor table of `pd` (the caller's own when `pd` is the caller).
kapi::file::FdTableRef fd_table_of(kcore::task::ProcessData& pd) {
  return *static_cast<kapi::file::FdTableRef*>(pd.scope().get_raw(FD_TABLE));
}

// The process a pidfd names, while it can still be signalled: its record may outlive the
// wait that reaped it (its last task is freed later), but to the pidfd calls it is gone.
KResult<kcore::task::ProcessDataRef> live_process(const kapi::file::PidFd& pfd) {
  auto pd = pfd.process();
  if (pd.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
  const kprocess::ProcessRef& p = (*pd)->proc();
  if (p->is_zombie()) {
    auto parent = p->parent();
    if (parent.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
    auto c = (*parent)->child_after(p->pid() - 1);
    if (c.is_none() || (*c)->pid() != p->pid()) return lib::Err(KErrorKind::NoSuchProcess);
  }
  return std::move(*pd);
}

// The next memory-file name to try; names only need to be unique among live ones.
constinit std::atomic<uint32_t> NEXT_MEMFD{0};

// An anonymous regular file: created exclusively (no link followed, mode 0600) under /tmp
// and unlinked at once, so nothing else can open it by name and it goes with its last
// descriptor. A name someone holds is skipped.
KResult<kfs::File> create_memory_file() {
  return kapi::file::with_fs(
      kapi::file::AT_FDCWD, [&](const kfs::FsContext& ctx) -> KResult<kfs::File> {
        for (uint32_t tries = 0; tries < MEMFD_NAMES; ++tries) {
          const uint32_t n = NEXT_MEMFD.fetch_add(1, std::memory_order_relaxed) % MEMFD_NAMES;
          auto path = lib::try_format("/tmp/memfd-{:04x}", n);
          if (path.is_err()) return lib::Err(KErrorKind::NoMemory);
          auto parent = TRY(ctx.resolve_parent(kfs::Path(path->as_str())));
          const fs_ng_vfs::Location& dir = parent.first;
          fs_ng_vfs::OpenOptions create;
          create.create = true;
          create.create_new = true;
          create.node_type = fs_ng_vfs::NodeType::RegularFile;
          create.permission = fs_ng_vfs::NodePermission::from_bits_truncate(0600);
          auto made = dir.open_file(parent.second.as_str(), create);
          if (made.is_err()) {
            if (made.unwrap_err() == kerrno::KError(KErrorKind::AlreadyExists)) continue;
            return lib::Err(made.unwrap_err());
          }
          kfs::OpenOptions rw;
          rw.read = true;
          rw.write = true;
          auto opened = rw._open(*made);
          // The name goes whatever happened to the open.
          (void)dir.unlink(parent.second.as_str(), false);
          return TRY(std::move(TRY(std::move(opened))).into_file());
        }
        return lib::Err(KErrorKind::TooManyOpenFiles);
      });
}

}  // namespace

Outcome KernelHandlers::sys_eventfd2(uint32_t initval, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_eventfd2", "initval: {}, flags: {}", initval, flags);
  if ((flags & ~EFD_VALID) != 0) return lib::Err(KErrorKind::InvalidInput);
  auto efd = TRY(kapi::file::event::EventFd::new_(initval, (flags & EFD_SEMAPHORE) != 0));
  TRY(efd->set_nonblocking((flags & EFD_NONBLOCK) != 0));
  return int64_t{
      TRY(kapi::file::add_file_like(FileLikeRef(std::move(efd)), (flags & EFD_CLOEXEC) != 0))};
}

Outcome KernelHandlers::sys_signalfd4(int32_t fd, uint64_t mask, uint64_t size, uint32_t flags) {
  if ((size & ~uint64_t{8}) != 0) return lib::Err(KErrorKind::InvalidInput);
  if ((flags & ~SFD_VALID) != 0) return lib::Err(KErrorKind::InvalidInput);
  // close-on-exec belongs to a new descriptor only.
  if (fd != -1 && (flags & SFD_CLOEXEC) != 0) return lib::Err(KErrorKind::InvalidInput);
  const uint64_t bits = TRY(kapi::mm::UserConstPtr<uint64_t>(mask).get_as_ref());
  const ksignal::SignalSet set(bits);
  if (fd == -1) {
    auto sfd = TRY(kapi::file::Signalfd::new_(set));
    TRY(sfd->set_nonblocking((flags & SFD_NONBLOCK) != 0));
    return int64_t{
        TRY(kapi::file::add_file_like(FileLikeRef(std::move(sfd)), (flags & SFD_CLOEXEC) != 0))};
  }
  // An existing signalfd gets the new mask only: its flags stay (signalfd(2)).
  auto sfd = TRY(kapi::file::from_fd<kapi::file::Signalfd>(fd));
  sfd->update_mask(set);
  return int64_t{fd};
}

Outcome KernelHandlers::sys_memfd_create(uint64_t name, uint32_t flags) {
  // The page-size code (bits 26-31) means something only with MFD_HUGETLB.
  const uint32_t valid = (flags & MFD_HUGETLB) ? MFD_VALID : MFD_VALID & ~(0x3Fu << 26);
  if ((flags & ~valid) != 0) return lib::Err(KErrorKind::InvalidInput);
  // The name is only checked (nothing shows it): readable (EFAULT) and at most 249 bytes,
  // what a "memfd:" prefix leaves of NAME_MAX (EINVAL).
  constexpr uint64_t NAME_MAX_LEN = 249;
  for (uint64_t i = 0;; ++i) {
    if (i > NAME_MAX_LEN) return lib::Err(KErrorKind::InvalidInput);
    if (TRY(kapi::mm::UserConstPtr<uint8_t>(name + i).get_as_ref()) == 0) break;
  }
  kfs::File f = TRY(create_memory_file());
  auto file = TRY(kapi::file::File::new_(std::move(f), false));
  constexpr uint32_t F_SEAL_SEAL = 1;
  file->set_memory_file_seals((flags & MFD_ALLOW_SEALING) ? 0 : F_SEAL_SEAL);
  return int64_t{
      TRY(kapi::file::add_file_like(FileLikeRef(std::move(file)), (flags & MFD_CLOEXEC) != 0))};
}

Outcome KernelHandlers::sys_pidfd_open(int32_t pid, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_pidfd_open", "pid: {}, flags: {}", pid, flags);
  if (flags != 0) return lib::Err(KErrorKind::InvalidInput);
  if (pid < 0) return lib::Err(KErrorKind::InvalidInput);
  auto pd = TRY(kcore::task::get_process_data(uint32_t(pid)));
  auto pidfd = TRY(kapi::file::PidFd::new_(pd));
  return int64_t{TRY(kapi::file::add_file_like(FileLikeRef(std::move(pidfd)), true))};
}

Outcome KernelHandlers::sys_pidfd_getfd(int32_t pidfd, int32_t targetfd, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_pidfd_getfd", "pidfd: {}, target_fd: {}, flags: {}", pidfd, targetfd,
                    flags);
  if (flags != 0) return lib::Err(KErrorKind::InvalidInput);
  auto pfd = TRY(kapi::file::from_fd<kapi::file::PidFd>(pidfd));
  auto target = TRY(live_process(*pfd));
  // Every process runs with the one identity (uid 0) today; the check stands for when
  // identities differ.
  if (!may_take_descriptors(Credentials{}, Credentials{}))
    return lib::Err(KErrorKind::OperationNotPermitted);
  FileLikeRef obj;
  {
    // The read lock goes before the install, which may take the same table for writing.
    kapi::file::FdTableRef table = fd_table_of(*target);
    auto r = table->read();
    obj = TRY((*r)->get(targetfd));
  }
  return int64_t{TRY(kapi::file::add_file_like(std::move(obj), true))};
}

namespace {
// The process of a /proc/self directory: the one that opened it (as Linux, whose
// /proc/self leads to /proc/<pid> at the open), read from the directory's own status.
KResult<uint32_t> self_directory_process(const fs_ng_vfs::Location& dir) {
  // A thread that is gone has no status: ESRCH, as for a reaped process.
  auto status = dir.lookup_no_follow("status");
  if (status.is_err()) return lib::Err(KErrorKind::NoSuchProcess);
  auto node = status->entry().as_file();
  if (node.is_err()) return lib::Err(KErrorKind::NoSuchProcess);
  char text[256];
  auto read =
      (*node)->ops->read_at(lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(text), sizeof text), 0);
  if (read.is_err()) return lib::Err(KErrorKind::NoSuchProcess);
  const size_t n = *read;
  const lib::StrView all(text, n);
  constexpr lib::StrView TGID = "\nTgid:\t";
  for (size_t i = 0; i + TGID.len() <= all.len(); ++i) {
    if (all.substr(i, TGID.len()) != TGID) continue;
    size_t end = i + TGID.len();
    while (end < all.len() && all[end] >= '0' && all[end] <= '9') ++end;
    auto digits = kapi::vfs::proc::parse_id(all.substr(i + TGID.len(), end - i - TGID.len()));
    if (digits.is_some()) return *digits;
    break;
  }
  return lib::Err(KErrorKind::BadFileDescriptor);
}

// The process a descriptor names: a pidfd's, or the one of a /proc/<pid> directory.
// Another kind of descriptor names none: EBADF, as a closed one.
KResult<uint32_t> signalled_process(int32_t fd) {
  auto pfd = kapi::file::from_fd<kapi::file::PidFd>(fd);
  if (pfd.is_ok()) return TRY(live_process(**pfd))->pid();
  auto dir = kapi::file::from_fd<kapi::file::Directory>(fd);
  if (dir.is_err()) return lib::Err(KErrorKind::BadFileDescriptor);
  const fs_ng_vfs::Location& loc = (*dir)->location();
  auto parent = loc.parent();
  if (loc.filesystem().name() != "proc" || parent.is_none() || !parent->is_root_of_mount())
    return lib::Err(KErrorKind::BadFileDescriptor);
  if (loc.name() == "self") return self_directory_process(loc);
  auto pid = kapi::vfs::proc::parse_id(loc.name());
  if (pid.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
  return *pid;
}
}  // namespace

Outcome KernelHandlers::sys_pidfd_send_signal(int32_t pidfd, int32_t sig, uint64_t info,
                                              uint32_t flags) {
  if (flags != 0) return lib::Err(KErrorKind::InvalidInput);
  const uint32_t pid = TRY(signalled_process(pidfd));
  lib::Option<ksignal::SignalInfo> si;
  if (info == 0) {
    // No record: a plain signal from the caller, as kill(2) sends it.
    if (sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
    if (sig != 0) {
      const uint32_t self = kcore::task::as_thread(ktask::current()).proc_data()->pid();
      si = ksignal::SignalInfo::new_user(ksignal::Signo(uint8_t(sig)), ksignal::abi::SI_USER, self);
    }
  } else {
    si = TRY(make_queue_signal_info(int32_t(pid), sig, info));
  }
  TRY(kcore::task::send_signal_to_process(pid, si));
  return int64_t{0};
}

}  // namespace kapi::syscall
