// Opening files and the descriptor-table calls: openat (and open, creat), close,
// close_range, dup, dup2, dup3, fcntl, flock; ioctl and pipe2.
#include "kapi/file/fd_link.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/file/locks.h"
#include "kapi/file/pipe.h"
#include "kapi/syscall/fd_calc.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/passed_fds.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"
#include "kapi/vfs/dev/pty.h"
#include "kapi/vfs/dev/tty.h"
#include "kcore/task.h"
#include "kcore/vfs/device.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "lib/fmt.h"

namespace kapi::syscall {

using kapi::file::FileLikeRef;
using kerrno::KErrorKind;
using kerrno::KResult;
namespace oflag = fdcalc::oflag;
namespace fc = fdcalc::fcntl_cmd;

namespace {

constexpr uint32_t FIONBIO = 0x5421;
constexpr uint32_t TIOCGWINSZ = 0x5413;

kcore::task::ProcessData& my_process() {
  return *kcore::task::as_thread(ktask::current()).proc_data();
}

uint64_t nofile_limit() {
  auto r = my_process().rlim().read();
  return (*r)[kcore::task::RLIMIT_NOFILE].current;
}

// A direct file over `l` with the access flags of the first open.
KResult<kfs::File> reopen_direct(const fs_ng_vfs::Location& l, const kfs::File& first) {
  return kfs::File::try_new(kfs::FileBackend::direct(l), first.flags());
}

KResult<fs_ng_vfs::Location> resolve_path(lib::StrView path) {
  return kapi::file::with_fs(kapi::file::AT_FDCWD, [&](const kfs::FsContext& ctx) {
    return ctx.resolve(fs_ng_vfs::Path(path));
  });
}

// /dev/ptmx: a new pair, whose master is opened through a detached entry N under /dev/pts.
KResult<kfs::File> open_ptmx(kapi::vfs::dev::Ptmx& ptmx, const kfs::File& first) {
  kapi::vfs::dev::PtmxOpen pair = TRY(ptmx.open_pair());
  fs_ng_vfs::Location pts = TRY(resolve_path("/dev/pts"));
  lib::ArrayString<12> n;
  (void)lib::fmt::write(n, "{}", pair.number);
  auto r = TRY(fs_ng_vfs::Reference::try_new(pts.entry(), n.as_str()));
  fs_ng_vfs::DirEntry e = TRY(fs_ng_vfs::DirEntry::try_new_file(
      fs_ng_vfs::FileNode{lib::Arc<fs_ng_vfs::FileNodeOps>(std::move(pair.master_node))},
      fs_ng_vfs::NodeType::CharacterDevice, std::move(r)));
  return reopen_direct(fs_ng_vfs::Location(pts.mountpoint(), std::move(e)), first);
}

// /dev/tty: the caller's controlling terminal, as /dev/console or /dev/pts/N.
KResult<kfs::File> open_current_tty(const kfs::File& first) {
  auto term = my_process().proc()->group()->session()->terminal();
  if (term.is_none()) return lib::Err(kerrno::KError(kerrno::Errno(6)));  // ENXIO
  // Terminals are the only controlling-terminal objects the kernel makes.
  auto* tty = static_cast<kapi::vfs::dev::Tty*>(term->get());
  bool pty = false;
  const uint32_t n = tty->terminal()->pty_number();
  if (!tty->is_ptm()) {
    auto node = kapi::vfs::dev::pts_node(n);
    pty = node.is_ok() && (*node)->ops().get() == static_cast<kcore::vfs::DeviceOps*>(tty);
  }
  lib::ArrayString<24> path;
  if (pty)
    (void)lib::fmt::write(path, "/dev/pts/{}", n);
  else
    (void)lib::fmt::write(path, "/dev/console");
  fs_ng_vfs::Location l = TRY(resolve_path(path.as_str()));
  return reopen_direct(l, first);
}

// The opened file, or what the multiplexer and the controlling-terminal device stand for.
KResult<kfs::File> replace_special(kfs::File f) {
  if (f.flags().contains(kfs::FileFlags::PATH)) return f;
  auto dev = f.location().entry().downcast<kcore::vfs::Device>();
  if (dev.is_err()) return f;
  const lib::Arc<kcore::vfs::DeviceOps>& ops = (*dev)->ops();
  if (auto ptmx = kcore::vfs::downcast<kapi::vfs::dev::Ptmx>(ops); ptmx.is_some())
    return open_ptmx(**ptmx, f);
  if (ops->is<kapi::vfs::dev::CurrentTty>()) return open_current_tty(f);
  return f;
}

// A pipe's node under /proc/PID/fd opens as a new end of that pipe (not with O_PATH).
lib::Option<KResult<lib::Arc<kapi::file::pipe::Pipe>>> reopened_pipe_end(const kfs::File& f,
                                                                         uint32_t flags) {
  if (flags & oflag::PATH) return lib::None;
  auto dev = f.location().entry().downcast<kcore::vfs::Device>();
  if (dev.is_err()) return lib::None;
  auto node = kcore::vfs::downcast<kapi::file::PipeNode>((*dev)->ops());
  if (node.is_none()) return lib::None;
  const uint32_t acc = flags & oflag::ACCMODE;
  return (*node)->open_end(acc != oflag::WRONLY, acc != 0);
}

// A session leader without a controlling terminal that opens a pseudo-terminal slave no
// other session has takes it as its controlling terminal (unless O_NOCTTY), as Linux's;
// the console and the masters are never taken this way.
void take_as_controlling_terminal(kapi::file::File& file) {
  if (file.is_path_only()) return;
  auto dev = file.location().entry().downcast<kcore::vfs::Device>();
  if (dev.is_err()) return;
  auto tty = kcore::vfs::downcast<kapi::vfs::dev::Tty>((*dev)->ops());
  if (tty.is_none() || (*tty)->is_ptm() || (*tty)->slave_hung_up()) return;
  // A slave: a pair's end with a pseudo-terminal number node under /dev/pts.
  auto node = kapi::vfs::dev::pts_node((*tty)->terminal()->pty_number());
  if (node.is_err() || (*node)->ops().get() != (*dev)->ops().get()) return;
  const kprocess::ProcessRef& me = my_process().proc();
  kprocess::SessionRef session = me->group()->session();
  if (session->sid() != me->pid() || session->terminal().is_some()) return;
  if ((*tty)->terminal()->job_control().session().is_some()) return;
  (void)(*tty)->bind_to(me);
}

// The descriptor object of an open (a Directory, or a File over what was opened or what
// /dev/ptmx and /dev/tty stand for), set non-blocking under O_NONBLOCK and installed.
// The descriptor object of what open found or made.
KResult<FileLikeRef> opened_object(kfs::OpenResult opened, uint32_t flags) {
  FileLikeRef obj;
  if (opened.is_dir()) {
    auto d = TRY(kapi::file::Directory::new_(std::move(opened).into_location()));
    d->set_open_flags(fdcalc::opened_status(flags) & ~oflag::NONBLOCK);
    obj = FileLikeRef(std::move(d));
  } else {
    kfs::File opened_file = TRY(std::move(opened).into_file());
    if (auto end = reopened_pipe_end(opened_file, flags); end.is_some()) {
      obj = FileLikeRef(TRY(std::move(*end)));
    } else {
      kfs::File f = TRY(replace_special(std::move(opened_file)));
      auto file = TRY(kapi::file::File::new_(std::move(f), false));
      file->set_open_flags(fdcalc::opened_status(flags));
      if (!(flags & oflag::NOCTTY)) take_as_controlling_terminal(*file);
      obj = FileLikeRef(std::move(file));
    }
  }
  if (flags & oflag::NONBLOCK) TRY(obj->set_nonblocking(true));
  return obj;
}

// F_GETFL of any object: the access mode it was made with and its live status flags.
KResult<uint32_t> status_of(const FileLikeRef& f) {
  uint32_t s;
  if (auto file = kapi::file::downcast<kapi::file::File>(f); file.is_some()) {
    s = (*file)->status_flags();
  } else if (auto dir = kapi::file::downcast<kapi::file::Directory>(f); dir.is_some()) {
    return (*dir)->status_flags();
  } else if (auto pipe = kapi::file::downcast<kapi::file::pipe::Pipe>(f); pipe.is_some()) {
    s = (*pipe)->is_read() ? 0 : oflag::WRONLY;
  } else {
    s = oflag::RDWR;
  }
  if (f->nonblocking()) s |= oflag::NONBLOCK;
  return s;
}

struct Flock {
  int16_t l_type;
  int16_t l_whence;
  uint32_t pad;
  int64_t l_start;
  int64_t l_len;
  int32_t l_pid;
  uint32_t pad2;
};
static_assert(sizeof(Flock) == 32);

namespace lk = kapi::file::locks;

// What a lock call names: the node, the description (its address owns OFD and flock
// locks) and its access mode.
struct LockTarget {
  fs_ng_vfs::Location location;
  uintptr_t description;
  bool readable;
  bool writable;
  FileLikeRef object;
};

// Files and directories carry locks; an O_PATH descriptor is EBADF; other objects (pipes,
// sockets, ...) none.
KResult<lib::Option<LockTarget>> lock_target(int32_t fd) {
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  const uintptr_t desc = uintptr_t(f.get());
  if (auto file = kapi::file::downcast<kapi::file::File>(f); file.is_some()) {
    if ((*file)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
    const kfs::FileFlags fl = (*file)->inner().flags();
    return lib::Option<LockTarget>(LockTarget{(*file)->location(), desc,
                                              fl.contains(kfs::FileFlags::READ),
                                              fl.contains(kfs::FileFlags::WRITE), f});
  }
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(f); dir.is_some()) {
    if ((*dir)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
    return lib::Option<LockTarget>(LockTarget{(*dir)->location(), desc, true, false, f});
  }
  return lib::Option<LockTarget>();
}

// The calling process's descriptor table: the owner of its POSIX locks.
uintptr_t posix_owner() {
  kapi::file::FdTableRef table = FD_TABLE.get();
  auto r = table->read();
  return uintptr_t(&**r);
}

// The byte range of a struct flock: from its start (after l_whence) over l_len bytes, to
// the end for 0, the bytes before the start for a negative length.
KResult<lk::Record> flock_range(const Flock& l, const LockTarget& t) {
  int64_t base = 0;
  switch (l.l_whence) {
    case 0:
      break;
    case 1: {
      auto file = kapi::file::downcast<kapi::file::File>(t.object);
      if (file.is_some()) base = int64_t(TRY((*file)->inner().seek(kio::SeekFrom::Current(0))));
      break;
    }
    case 2:
      base = int64_t(TRY(t.location.len()));
      break;
    default:
      return lib::Err(KErrorKind::InvalidInput);
  }
  int64_t start;
  if (__builtin_add_overflow(base, l.l_start, &start))
    return lib::Err(kerrno::KError(linux_sysno::Errno(75)));
  lk::Record r;
  if (l.l_len > 0) {
    int64_t last;
    if (__builtin_add_overflow(start, l.l_len - 1, &last))
      return lib::Err(kerrno::KError(linux_sysno::Errno(75)));
    if (start < 0) return lib::Err(KErrorKind::InvalidInput);
    r.start = uint64_t(start);
    r.last = uint64_t(last);
  } else if (l.l_len == 0) {
    if (start < 0) return lib::Err(KErrorKind::InvalidInput);
    r.start = uint64_t(start);
    r.last = lk::TO_END;
  } else {
    const int64_t first = start + l.l_len;
    if (first < 0) return lib::Err(KErrorKind::InvalidInput);
    r.start = uint64_t(first);
    r.last = uint64_t(start - 1);
  }
  return r;
}

// F_GETLK, F_SETLK, F_SETLKW and their OFD forms.
Outcome record_lock(int32_t fd, int32_t cmd, uint64_t arg) {
  const bool ofd = cmd == fc::OFD_GETLK || cmd == fc::OFD_SETLK || cmd == fc::OFD_SETLKW;
  const bool get = cmd == fc::GETLK || cmd == fc::OFD_GETLK;
  auto target = TRY(lock_target(fd));
  kapi::mm::UserPtr<Flock> p(arg);
  Flock l = TRY(p.get_as_ref());
  if (l.l_type != lk::RDLCK && l.l_type != lk::WRLCK && l.l_type != lk::UNLCK)
    return lib::Err(KErrorKind::InvalidInput);
  if (ofd && l.l_pid != 0) return lib::Err(KErrorKind::InvalidInput);
  // Objects without a node have nothing to lock: every request is granted alone.
  if (target.is_none()) {
    if (get) {
      l.l_type = lk::UNLCK;
      TRY(p.write(l));
    }
    return int64_t{0};
  }
  lk::Record req = TRY(flock_range(l, *target));
  req.type = l.l_type;
  req.posix = !ofd;
  req.owner = ofd ? target->description : posix_owner();
  req.pid = ofd ? -1 : int32_t(my_process().pid());
  if (get) {
    if (l.l_type == lk::UNLCK) return lib::Err(KErrorKind::InvalidInput);
    auto locks = lk::existing_locks_of(target->location);
    lib::Option<lk::Record> c;
    if (locks.is_some()) c = lk::test_range(**locks, req);
    if (c.is_none()) {
      l.l_type = lk::UNLCK;
    } else {
      l.l_type = c->type;
      l.l_whence = 0;
      l.l_start = int64_t(c->start);
      l.l_len = c->last == lk::TO_END ? 0 : int64_t(c->last - c->start + 1);
      l.l_pid = c->pid;
    }
    TRY(p.write(l));
    return int64_t{0};
  }
  // A read lock needs a descriptor open for reading, a write lock one open for writing.
  if ((l.l_type == lk::RDLCK && !target->readable) || (l.l_type == lk::WRLCK && !target->writable))
    return lib::Err(KErrorKind::BadFileDescriptor);
  if (l.l_type == lk::UNLCK) {
    auto locks = lk::existing_locks_of(target->location);
    if (locks.is_none()) return int64_t{0};
    TRY(lk::set_range(**locks, req, false));
    return int64_t{0};
  }
  lib::Arc<lk::FileLocks> locks = TRY(lk::locks_of(target->location));
  if (ofd) target->object->has_description_locks.store(true, std::memory_order_relaxed);
  TRY(lk::set_range(*locks, req, cmd == fc::SETLKW || cmd == fc::OFD_SETLKW));
  return int64_t{0};
}

}  // namespace

Outcome KernelHandlers::sys_openat(int32_t dirfd, uint64_t path, uint32_t flags, uint32_t mode) {
  kapi::mm::UserPath p;
  const lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_openat", "dirfd: {}, path: {:?}, flags: {:#o}, mode: {:#o}", dirfd, name,
                    flags, mode);
  // An empty path names nothing (openat has no AT_EMPTY_PATH).
  if (name.empty()) return lib::Err(KErrorKind::NotFound);
  TRY(fdcalc::check_open_flags(flags));
  // O_CREAT with a trailing slash ("t/g/", "/") is EISDIR once the directory part resolves.
  if ((flags & oflag::CREAT) && p.view().ends_with('/')) {
    auto parent = kapi::file::with_fs(dirfd, name, [&](const kfs::FsContext& ctx) {
      return ctx.resolve_nonexistent(fs_ng_vfs::Path(p.view()));
    });
    if (parent.is_err() && parent.unwrap_err() != kerrno::KError(KErrorKind::InvalidInput))
      return lib::Err(parent.unwrap_err());
    return lib::Err(KErrorKind::IsADirectory);
  }
  const kfs::OpenOptions opts = fdcalc::open_options(flags, mode, my_process().umask());
  // The descriptor number first: a process at RLIMIT_NOFILE gets EMFILE with nothing
  // created or truncated. Any failure after this gives the number back.
  kapi::file::ReservedFd fd = TRY(kapi::file::ReservedFd::take());
  kfs::OpenResult opened = TRY(kapi::file::with_fs(dirfd, name, [&](const kfs::FsContext& ctx) {
    return opts.open(ctx, fs_ng_vfs::Path(name));
  }));
  FileLikeRef obj = TRY(opened_object(std::move(opened), flags));
  if (flags & oflag::NOATIME)
    if (auto file = kapi::file::downcast<kapi::file::File>(obj); file.is_some())
      (*file)->inner().keep_access_time();
  return int64_t(fd.install(std::move(obj), flags & oflag::CLOEXEC));
}

Outcome KernelHandlers::sys_close(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_close", "fd: {}", fd);
  // A write-back error this open file description has not seen yet is reported here too
  // (the descriptor is closed all the same), and so is one of the write-back that the
  // description's last release runs.
  KResult<void> report = lib::Ok();
  lib::Option<kfs::CachedFile::ErrorWatch> watch;
  if (auto f = kapi::file::get_file_like(fd); f.is_ok())
    if (auto file = kapi::file::downcast<kapi::file::File>(*f); file.is_some())
      if (auto cached = (*file)->inner().backend().as_cached(); cached.is_some()) {
        report = cached->take_error();
        watch = cached->watch_errors();
      }
  if (kapi::file::close_file_like(fd).is_err()) return lib::Err(KErrorKind::BadFileDescriptor);
  TRY(report);
  if (watch) TRY(watch->check());
  // It may have been the last descriptor of a socket that only passed descriptors keep.
  passed::collect();
  return int64_t{0};
}

Outcome KernelHandlers::sys_close_range(uint32_t first, uint32_t last, uint32_t flags) {
  TRY(fdcalc::check_close_range(first, last, flags));
  KAPI_SYSCALL_ARGS("sys_close_range", "fds: [{}, {}], flags: {:#x}", first, last, flags);
  if (flags & fdcalc::RANGE_UNSHARE) {
    kapi::file::FdTableRef cur = FD_TABLE.get();
    lib::Box<kapi::file::FdTable> copy = TRY((*cur->read())->try_clone());
    auto t = kapi::file::FdTableRef::try_make(std::move(copy));
    if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
    FD_TABLE.get() = std::move(*t);
  }
  {
    kapi::file::FdTableRef table = FD_TABLE.get();
    auto w = table->write();
    fdcalc::close_range(**w, first, last, flags & fdcalc::RANGE_CLOEXEC);
  }
  passed::collect();
  return int64_t{0};
}

Outcome KernelHandlers::sys_dup(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_dup", "fd: {}", fd);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  return int64_t(TRY(kapi::file::add_file_like(std::move(f), false)));
}

Outcome KernelHandlers::sys_dup2(int32_t oldfd, int32_t newfd) {
  if (newfd >= 0 && uint64_t(newfd) >= nofile_limit()) {
    TRY(kapi::file::get_file_like(oldfd));
    return lib::Err(KErrorKind::BadFileDescriptor);
  }
  if (oldfd == newfd) {
    TRY(kapi::file::get_file_like(oldfd));
    return int64_t(newfd);
  }
  return sys_dup3(oldfd, newfd, 0);
}

Outcome KernelHandlers::sys_dup3(int32_t oldfd, int32_t newfd, uint32_t flags) {
  if (flags & ~oflag::CLOEXEC) return lib::Err(KErrorKind::InvalidInput);
  KAPI_SYSCALL_ARGS("sys_dup3", "oldfd: {}, newfd: {}, flags: {:#x}", oldfd, newfd, flags);
  const uint64_t limit = nofile_limit();
  kapi::file::FdTableRef table = FD_TABLE.get();
  auto w = table->write();
  return int64_t(TRY(fdcalc::dup3(**w, oldfd, newfd, flags & oflag::CLOEXEC, limit)));
}

Outcome KernelHandlers::sys_fcntl(int32_t fd, int32_t cmd, uint64_t arg) {
  KAPI_SYSCALL_ARGS("sys_fcntl", "fd: {}, cmd: {}, arg: {:#x}", fd, cmd, arg);
  switch (cmd) {
    case fc::DUPFD:
    case fc::DUPFD_CLOEXEC: {
      const uint64_t limit = nofile_limit();
      kapi::file::FdTableRef table = FD_TABLE.get();
      auto w = table->write();
      return int64_t(TRY(fdcalc::dup_from(**w, fd, int64_t(arg), cmd == fc::DUPFD_CLOEXEC, limit)));
    }
    case fc::GETFD: {
      kapi::file::FdTableRef table = FD_TABLE.get();
      auto w = table->write();
      auto s = (*w)->slot(fd);
      if (s.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
      return int64_t(s->cloexec ? 1 : 0);
    }
    case fc::SETFD: {
      kapi::file::FdTableRef table = FD_TABLE.get();
      auto w = table->write();
      auto s = (*w)->slot(fd);
      if (s.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
      s->cloexec = arg & 1;
      return int64_t{0};
    }
    case fc::GETFL: {
      FileLikeRef f = TRY(kapi::file::get_file_like(fd));
      return int64_t(TRY(status_of(f)));
    }
    case fc::SETFL: {
      FileLikeRef f = TRY(kapi::file::get_file_like(fd));
      TRY(f->set_nonblocking(arg & oflag::NONBLOCK));
      if (auto file = kapi::file::downcast<kapi::file::File>(f); file.is_some())
        (*file)->inner().set_append(arg & oflag::APPEND);
      return int64_t{0};
    }
    case fc::GETLK:
    case fc::OFD_GETLK:
    case fc::SETLK:
    case fc::SETLKW:
    case fc::OFD_SETLK:
    case fc::OFD_SETLKW:
      return record_lock(fd, cmd, arg);
    case fc::GET_SEALS: {
      // Only memory files carry seals; other files cannot be sealed (EINVAL).
      FileLikeRef f = TRY(kapi::file::get_file_like(fd));
      auto file = kapi::file::downcast<kapi::file::File>(f);
      lib::Option<uint32_t> seals;
      if (file.is_some()) seals = (*file)->memory_file_seals();
      if (seals.is_none()) return lib::Err(KErrorKind::InvalidInput);
      return int64_t(*seals);
    }
    case fc::GETPIPE_SZ: {
      auto pipe = TRY(kapi::file::from_fd<kapi::file::pipe::Pipe>(fd));
      return int64_t(pipe->capacity());
    }
    case fc::SETPIPE_SZ: {
      auto pipe = TRY(kapi::file::from_fd<kapi::file::pipe::Pipe>(fd));
      // Every process runs as uid 0, which may pass PIPE_MAX_SIZE (within the budget).
      TRY(pipe->resize(arg, true));
      return int64_t(pipe->capacity());
    }
    default:
      TRY(kapi::file::get_file_like(fd));
      KLOG_DEBUG_RATELIMITED(LOG_TARGET, "unsupported fcntl parameters: cmd: {}", cmd);
      return lib::Err(KErrorKind::InvalidInput);
  }
}

Outcome KernelHandlers::sys_flock(int32_t fd, int32_t operation) {
  KAPI_SYSCALL_ARGS("sys_flock", "fd: {}, operation: {}", fd, operation);
  constexpr int32_t LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8, LOCK_MAND = 32;
  auto target = TRY(lock_target(fd));
  // The old mandatory-lock flag is accepted and ignored, as Linux does.
  if (operation & LOCK_MAND) return int64_t{0};
  int16_t type;
  switch (operation & ~LOCK_NB) {
    case LOCK_SH:
      type = lk::RDLCK;
      break;
    case LOCK_EX:
      type = lk::WRLCK;
      break;
    case LOCK_UN:
      type = lk::UNLCK;
      break;
    default:
      return lib::Err(KErrorKind::InvalidInput);
  }
  // Pipes, sockets and the other objects: nothing else can name the same description.
  if (target.is_none()) return int64_t{0};
  if (type == lk::UNLCK) {
    auto locks = lk::existing_locks_of(target->location);
    if (locks.is_some()) TRY(lk::set_flock(**locks, target->description, type, false));
    return int64_t{0};
  }
  lib::Arc<lk::FileLocks> locks = TRY(lk::locks_of(target->location));
  target->object->has_description_locks.store(true, std::memory_order_relaxed);
  TRY(lk::set_flock(*locks, target->description, type, !(operation & LOCK_NB)));
  return int64_t{0};
}

namespace {

constexpr uint32_t FICLONE = 0x40049409, FICLONERANGE = 0x4020940d;

// FICLONE and FICLONERANGE of src_fd's file into dst: no file system here shares blocks
// between files, so a clone of one regular file into another of the same mount is
// EOPNOTSUPP, as Linux on ext4; a directory is EISDIR, files of two mounts EXDEV, other
// kinds EINVAL.
KResult<void> clone_into(const FileLikeRef& dst, int32_t src_fd) {
  FileLikeRef src = TRY(kapi::file::get_file_like(src_fd));
  if (kapi::file::downcast<kapi::file::Directory>(dst).is_some() ||
      kapi::file::downcast<kapi::file::Directory>(src).is_some())
    return lib::Err(KErrorKind::IsADirectory);
  auto d = kapi::file::downcast<kapi::file::File>(dst);
  auto s = kapi::file::downcast<kapi::file::File>(src);
  if (d.is_none() || s.is_none()) return lib::Err(KErrorKind::InvalidInput);
  const fs_ng_vfs::Location& dl = (*d)->location();
  const fs_ng_vfs::Location& sl = (*s)->location();
  if (!lib::Arc<fs_ng_vfs::Mountpoint>::ptr_eq(dl.mountpoint(), sl.mountpoint()))
    return lib::Err(KErrorKind::CrossesDevices);
  if (dl.entry().node_type() != fs_ng_vfs::NodeType::RegularFile ||
      sl.entry().node_type() != fs_ng_vfs::NodeType::RegularFile)
    return lib::Err(KErrorKind::InvalidInput);
  return lib::Err(KErrorKind::OperationNotSupported);
}

}  // namespace

Outcome KernelHandlers::sys_ioctl(int32_t fd, uint32_t cmd, uint64_t arg) {
  KAPI_SYSCALL_ARGS("sys_ioctl", "fd: {}, cmd: {}, arg: {}", fd, cmd, arg);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  if (cmd == FICLONE) {
    TRY(clone_into(f, int32_t(arg)));
    return int64_t{0};
  }
  if (cmd == FICLONERANGE) {
    // struct file_clone_range: src_fd (s64) first.
    const int64_t src = TRY(kapi::mm::UserConstPtr<int64_t>(arg).get_as_ref());
    TRY(clone_into(f, int32_t(src)));
    return int64_t{0};
  }
  if (cmd == FIONBIO) {
    const uint8_t on = TRY(kapi::mm::UserConstPtr<uint8_t>(arg).get_as_ref());
    if (on > 1) return lib::Err(KErrorKind::InvalidInput);
    TRY(f->set_nonblocking(on == 1));
    return int64_t{0};
  }
  auto r = f->ioctl(cmd, uintptr_t(arg));
  if (r.is_err()) {
    if (r.unwrap_err() == kerrno::KError(KErrorKind::NotATty) && cmd != TIOCGWINSZ)
      KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Unsupported ioctl command: {} for fd: {}", cmd, fd);
    return lib::Err(r.unwrap_err());
  }
  return int64_t(*r);
}

Outcome KernelHandlers::sys_pipe2(uint64_t fds, uint32_t flags) {
  // O_DIRECT (packet mode) is accepted and makes an ordinary pipe.
  if (flags & ~(oflag::NONBLOCK | oflag::CLOEXEC | oflag::DIRECT))
    return lib::Err(KErrorKind::InvalidInput);
  auto [rd, wr] = TRY(kapi::file::pipe::Pipe::new_());
  if (flags & oflag::NONBLOCK) {
    TRY(rd->set_nonblocking(true));
    TRY(wr->set_nonblocking(true));
  }
  const bool cloexec = flags & oflag::CLOEXEC;
  const int32_t r = TRY(kapi::file::add_file_like(FileLikeRef(std::move(rd)), cloexec));
  auto w = kapi::file::add_file_like(FileLikeRef(std::move(wr)), cloexec);
  if (w.is_err()) {
    (void)kapi::file::close_file_like(r);
    return lib::Err(w.unwrap_err());
  }
  const int32_t out[2] = {r, *w};
  if (kapi::mm::UserPtr<int32_t>(fds).write_slice(out, 2).is_err()) {
    (void)kapi::file::close_file_like(r);
    (void)kapi::file::close_file_like(*w);
    return lib::Err(KErrorKind::BadAddress);
  }
  KAPI_SYSCALL_ARGS("sys_pipe2", "fds: [{}, {}], flags: {:#x}", r, *w, flags);
  return int64_t{0};
}

}  // namespace kapi::syscall
