// procfs's tree: the fixed entries, a directory per user thread, "self", and under a
// thread its files, its process's threads ("task") and descriptors ("fd"). Nothing is kept:
// every listing and read asks the task table, the process records and the descriptor
// tables at that moment. Directories hold their thread or process weakly; files hold the
// task, so an open file keeps reporting its thread.
#include "kapi/vfs/proc.h"

#include "kalloc/kalloc.h"
#include "kapi/file/fd_link.h"
#include "kapi/file/fd_table.h"
#include "kapi/vfs/tmp.h"
#include "kcore/loader.h"
#include "kcore/task.h"
#include "kcore/task_stat.h"
#include "kcore/task_table.h"
#include "kcore/vdso.h"
#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_file.h"
#include "kfs/fs_context.h"
#include "kfs/page_cache.h"
#include "kplat/memory.h"
#include "lib/fmt.h"

namespace kapi::vfs::proc {

using kcore::task::ProcessData;
using kcore::task::ProcessDataRef;
using kcore::vfs::DirMaker;
using kcore::vfs::DirMapping;
using kcore::vfs::NodeOpsMux;
using kcore::vfs::SimpleDir;
using kcore::vfs::SimpleDirOps;
using kcore::vfs::SimpleFile;
using kcore::vfs::SimpleFileOperation;
using kcore::vfs::SimpleFs;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using lib::Arc;
using lib::None;
using lib::Option;
using lib::StrView;
using lib::Vec;

namespace {

using FsRef = Arc<SimpleFs>;

// The mount table from the top of the mount tree (empty before the root file system).
KResult<lib::String> mount_table(bool info) {
  auto root = kfs::ROOT_FS_CONTEXT.get();
  if (root.is_none()) return lib::String();
  const Arc<fs_ng_vfs::Mountpoint>& top = root->root_dir().mountpoint();
  return info ? mountinfo_text(top) : mounts_text(top);
}

KResult<lib::Vec<uint8_t>> bytes_of(StrView s) {
  lib::Vec<uint8_t> v;
  TRY(v.try_reserve(s.size()));
  for (char c : s) (void)v.try_push(uint8_t(c));  // room reserved
  return v;
}

// A regular file of the tree over `ops` (or the error that kept them from being made).
KResult<NodeOpsMux> regular(const FsRef& fs, KResult<Arc<kcore::vfs::SimpleFileOps>> ops) {
  return NodeOpsMux(
      TRY(SimpleFile::try_new(fs, fs_ng_vfs::NodeType::RegularFile, TRY(std::move(ops)))));
}

KResult<NodeOpsMux> symlink(const FsRef& fs, lib::String target) {
  auto ops = kcore::vfs::try_read_only(
      [t = std::move(target)]() -> KResult<lib::String> { return TRY(t.try_clone()); });
  return NodeOpsMux(
      TRY(SimpleFile::try_new(fs, fs_ng_vfs::NodeType::Symlink, TRY(std::move(ops)))));
}

// A directory of the tree over new operations of type T.
template <class T, class... Args>
KResult<NodeOpsMux> subdir(const FsRef& fs, Args&&... args) {
  auto ops = TRY(Arc<T>::try_make(std::forward<Args>(args)...));
  return NodeOpsMux(TRY(SimpleDir::try_new_maker(fs, Arc<SimpleDirOps>(std::move(ops)))));
}

// The fixed entries made at mount: no memory then is a failed start.
template <class T>
T at_boot(KResult<T> made) {
  if (made.is_err()) lib::alloc_failed();
  return std::move(made).unwrap();
}

// Whether the task's process is gone: reaped by its parent (its task may live on a while).
bool reaped(const ktask::TaskInner& task) {
  kcore::task::Thread* th = kcore::task::thread_of(task);
  return th == nullptr || th->proc_data()->proc()->is_reaped();
}

// Whether the task's process is reaped or a zombie (whose directory is its zombie record's).
bool gone_or_zombie(const ktask::TaskInner& task) {
  kcore::task::Thread* th = kcore::task::thread_of(task);
  return th == nullptr || th->proc_data()->proc()->is_zombie() ||
         th->proc_data()->proc()->is_reaped();
}

// The user task of that id (0: the caller), or NotFound (also once its process ended).
KResult<ktask::TaskRef> user_task(uint32_t id) {
  auto t = kcore::task::get_task(id);
  if (t.is_err() || gone_or_zombie(*t.unwrap())) return lib::Err(KErrorKind::NotFound);
  return std::move(t).unwrap();
}

KResult<lib::Vec<lib::String>> id_names(const lib::Vec<uint32_t>& ids) {
  lib::Vec<lib::String> out;
  if (out.try_reserve(ids.len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (uint32_t id : ids) {
    auto name = lib::try_format("{}", id);
    if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
    (void)out.try_push(std::move(*name));  // room reserved
  }
  return out;
}

// The entries of a thread's directory, a zombie's too; one under task/ has no "task" of its
// own (the tree stays finite).
KResult<Vec<lib::String>> thread_entry_names(bool under_task) {
  Vec<lib::String> out;
  for (StrView n : {StrView("stat"), StrView("status"), StrView("oom_score_adj"), StrView("task"),
                    StrView("maps"), StrView("mounts"), StrView("mountinfo"), StrView("cmdline"),
                    StrView("comm"), StrView("exe"), StrView("fd")}) {
    if (under_task && n == "task") continue;
    auto name = lib::String::try_from(n);
    if (name.is_err() || out.try_push(std::move(*name)).is_err())
      return lib::Err(KErrorKind::NoMemory);
  }
  return out;
}

// A thread's directory.
KResult<NodeOpsMux> thread_dir(const FsRef& fs, const ktask::TaskRef& task,
                               bool under_task = false);

// /proc/<id>/status of a thread: the stat record's figures and the signal sets.
KResult<lib::String> status_of(const ktask::TaskInner& task) {
  const kcore::task::TaskStat st = kcore::task::TaskStat::from_thread(task);
  kcore::task::Thread& th = kcore::task::as_thread(task);
  ksignal::ThreadSignalManager& sm = *th.signal();
  StatusFigures s;
  s.name = StrView(st.comm);
  if (st.state != 'Z') s.umask = th.proc_data()->umask();
  s.state = st.state;
  s.tgid = st.pid;
  s.pid = uint32_t(task.id());
  s.ppid = st.ppid;
  s.pgid = st.pgrp;
  s.sid = st.session;
  s.threads = st.num_threads;
  s.has_memory = st.state != 'Z';
  s.vm_size_kb = st.vsize / 1024;
  s.vm_rss_kb = uint64_t(st.rss) * 4;
  s.sig_queued = sm.proc()->rt_queued();
  s.sig_queue_max = 1024;  // real-time records a process may have queued
  s.sig_pnd = sm.pending().bits();
  s.shd_pnd = sm.proc()->pending().bits();
  s.sig_blk = sm.blocked().bits();
  {
    auto actions = sm.proc()->actions()->lock();
    for (uint8_t n = 1; n <= 64; ++n) {
      const ksignal::SignalDisposition& d = (*actions)[ksignal::Signo(n)].disposition;
      if (d.kind == ksignal::SignalDisposition::Kind::Ignore) s.sig_ign |= uint64_t(1) << (n - 1);
      if (d.kind == ksignal::SignalDisposition::Kind::Handler) s.sig_cgt |= uint64_t(1) << (n - 1);
    }
  }
  return status_text(s);
}

// The process's areas as Linux lists them: adjacent private anonymous areas with the same
// protection are one line (Linux merges such areas); the area holding the program break's
// range is "[heap]", the one holding the initial stack "[stack]"; a mapped file shows its
// offset, device, inode and path; the vDSO's areas are "[vdso]" and "[vvar]".
KResult<lib::String> maps_of(ProcessData& pd) {
  const uint64_t heap_start = kcore::task::USER_HEAP_BASE;
  const uint64_t brk = pd.get_heap_top();
  lib::String out;
  auto g = pd.aspace()->lock();
  const memspace::AreaSet& areas = g->areas();
  for (auto it = areas.begin(); it != areas.end();) {
    const memspace::Area& a = *it;
    const memspace::Backend& b = a.backend();
    const page_table::PagingFlags f = a.flags();
    lib::Option<memspace::MappedFileName> file = b.file_name();
    MapsLine l;
    l.start = a.start().raw();
    l.end = a.end().raw();
    l.read = f.contains(page_table::PagingFlags::READ);
    l.write = f.contains(page_table::PagingFlags::WRITE);
    l.exec = f.contains(page_table::PagingFlags::EXECUTE);
    l.shared = b.is_shared();
    l.offset = b.file_offset(a.start());
    ++it;
    const auto anonymous = [](const memspace::Backend& x) {
      return x.kind() == memspace::Backend::Kind::Cow && x.as_cow()->file.is_none();
    };
    const lib::Option<lib::StrView> special = kcore::mm::special_area_name(l.start, l.end);
    if (anonymous(b) && special.is_none()) {
      while (it != areas.end()) {
        const memspace::Area& n = *it;
        if (n.start() != memaddr::VirtAddr(l.end) || n.flags() != f || !anonymous(n.backend()))
          break;
        l.end = n.end().raw();
        ++it;
      }
    }
    if (file.is_some()) {
      l.device = file->device;
      l.inode = file->inode;
      l.name = file->path.as_str();
    } else if (special.is_some()) {
      l.name = *special;
    } else if (anonymous(b) && l.start <= brk && l.end >= heap_start) {
      l.name = "[heap]";
    } else if (l.start < kcore::mm::USER_STACK_TOP && l.end >= kcore::mm::USER_STACK_TOP) {
      l.name = "[stack]";
    }
    if (!append_maps_line(out, l)) return lib::Err(KErrorKind::NoMemory);
  }
  return out;
}

class ProcessTaskDir final : public SimpleDirOps {
 public:
  ProcessTaskDir(FsRef fs, lib::Weak<ProcessData> process)
      : fs_(std::move(fs)), process_(std::move(process)) {}

  KResult<Vec<lib::String>> child_names() override {
    auto pd = process_.upgrade();
    if (!pd) return Vec<lib::String>();
    auto ids = (*pd)->proc()->try_threads();
    if (ids.is_err()) return lib::Err(KErrorKind::NoMemory);
    return id_names(*ids);
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto pd = process_.upgrade();
    if (!pd) return lib::Err(KErrorKind::NotFound);
    auto id = parse_id(name);
    if (!id) return lib::Err(KErrorKind::NotFound);
    ktask::TaskRef task = TRY(user_task(*id));
    if (kcore::task::thread_of(*task)->proc_data()->pid() != (*pd)->pid())
      return lib::Err(KErrorKind::NotFound);
    return thread_dir(fs_, task, true);
  }
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
  lib::Weak<ProcessData> process_;
};

// The calling process's descriptor table when `pd` is the caller's, else `pd`'s own slot.
kapi::file::FdTableRef fd_table_of(ProcessData& pd) {
  return *static_cast<kapi::file::FdTableRef*>(pd.scope().get_raw(FD_TABLE));
}

class ThreadFdDir final : public SimpleDirOps {
 public:
  ThreadFdDir(FsRef fs, ktask::WeakTaskRef task) : fs_(std::move(fs)), task_(std::move(task)) {}

  KResult<Vec<lib::String>> child_names() override {
    auto task = task_.upgrade();
    if (!task) return Vec<lib::String>();
    kapi::file::FdTableRef table = fd_table_of(*kcore::task::as_thread(**task).proc_data());
    lib::Vec<uint32_t> fds;
    {
      ksync::RwLockRead<lib::Box<kapi::file::FdTable>> t(*table);
      if (fds.try_reserve((*t)->count()).is_err()) return lib::Err(KErrorKind::NoMemory);
      (*t)->for_each([&](int32_t fd, const kapi::file::FileDescriptor&) {
        (void)fds.try_push(uint32_t(fd));  // room reserved
      });
    }
    return id_names(fds);
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto task = task_.upgrade();
    if (!task) return lib::Err(KErrorKind::NotFound);
    auto id = parse_id(name);
    if (!id || *id >= kapi::file::FD_MAX) return lib::Err(KErrorKind::NotFound);
    kapi::file::FdTableRef table = fd_table_of(*kcore::task::as_thread(**task).proc_data());
    kapi::file::FileLikeRef f;
    {
      ksync::RwLockRead<lib::Box<kapi::file::FdTable>> t(*table);
      auto got = (*t)->get(int32_t(*id));
      if (got.is_err()) return lib::Err(KErrorKind::NotFound);
      f = std::move(got).unwrap();
    }
    lib::String target = TRY(f->path());
    return NodeOpsMux(TRY(kapi::file::FdLink::node(fs_, std::move(f), std::move(target))));
  }
  bool supports_dentry_cache() override { return false; }
  // The table lists descriptors in ascending order.
  bool numbered_children() override { return true; }

 private:
  FsRef fs_;
  ktask::WeakTaskRef task_;
};

class ThreadDir final : public SimpleDirOps {
 public:
  ThreadDir(FsRef fs, ktask::WeakTaskRef task, bool under_task)
      : fs_(std::move(fs)), task_(std::move(task)), under_task_(under_task) {}

  KResult<Vec<lib::String>> child_names() override { return thread_entry_names(under_task_); }

  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto up = task_.upgrade();
    if (!up || reaped(**up)) return lib::Err(KErrorKind::NotFound);
    ktask::TaskRef task = std::move(*up);
    if (under_task_ && name == "task") return lib::Err(KErrorKind::NotFound);
    kcore::task::Thread* th = kcore::task::thread_of(*task);
    if (th == nullptr) return lib::Err(KErrorKind::NotFound);
    const ProcessDataRef& pd = th->proc_data();
    if (name == "stat") {
      return regular(fs_, kcore::vfs::try_read_only([task]() -> KResult<lib::String> {
                       return TRY(lib::try_format("{}", kcore::task::TaskStat::from_thread(*task)));
                     }));
    }
    if (name == "status")
      return regular(fs_, kcore::vfs::try_read_only([task] { return status_of(*task); }));
    if (name == "oom_score_adj") {
      return regular(
          fs_,
          kcore::vfs::try_rw_file([task](SimpleFileOperation op) -> KResult<Option<Vec<uint8_t>>> {
            kcore::task::Thread& t = kcore::task::as_thread(*task);
            if (op.kind == SimpleFileOperation::Kind::Read) {
              const lib::String text = TRY(oom_score_adj_text(t.oom_score_adj()));
              return Option<Vec<uint8_t>>(TRY(bytes_of(text.as_str())));
            }
            Option<int32_t> v = TRY(parse_oom_score_adj(op.data));
            if (v) t.set_oom_score_adj(*v);
            return Option<Vec<uint8_t>>(None);
          }));
    }
    if (name == "task") return subdir<ProcessTaskDir>(fs_, fs_, pd.downgrade());
    if (name == "maps") {
      return regular(fs_, kcore::vfs::try_read_only([task] {
                       return maps_of(*kcore::task::as_thread(*task).proc_data());
                     }));
    }
    if (name == "mounts" || name == "mountinfo") {
      const bool info = name == "mountinfo";
      return regular(fs_, kcore::vfs::try_read_only([info] { return mount_table(info); }));
    }
    if (name == "cmdline") {
      return regular(fs_, kcore::vfs::try_read_only([task] {
                       const ProcessDataRef& p = kcore::task::as_thread(*task).proc_data();
                       kcore::task::CmdLine args;
                       {
                         ksync::RwLockRead<kcore::task::CmdLine> g(p->cmdline());
                         args = *g;
                       }
                       return cmdline_bytes(args->as_slice());
                     }));
    }
    if (name == "comm") {
      return regular(fs_, kcore::vfs::try_rw_file(
                              [task](SimpleFileOperation op) -> KResult<Option<Vec<uint8_t>>> {
                                if (op.kind == SimpleFileOperation::Kind::Read) {
                                  lib::String n = TRY(task->try_name());
                                  return Option<Vec<uint8_t>>(TRY(comm_bytes(n.as_str())));
                                }
                                Option<lib::String> n = TRY(parse_comm(op.data));
                                if (n) task->set_name(std::move(*n));
                                return Option<Vec<uint8_t>>(None);
                              }));
    }
    if (name == "exe") {
      lib::String path;
      {
        ksync::RwLockRead<lib::String> g(pd->exe_path());
        path = TRY(g->try_clone());
      }
      return symlink(fs_, std::move(path));
    }
    if (name == "fd") return subdir<ThreadFdDir>(fs_, fs_, task.downgrade());
    return lib::Err(KErrorKind::NotFound);
  }
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
  ktask::WeakTaskRef task_;
  bool under_task_;
};

KResult<NodeOpsMux> thread_dir(const FsRef& fs, const ktask::TaskRef& task, bool under_task) {
  return subdir<ThreadDir>(fs, fs, task.downgrade(), under_task);
}

// /proc/<id>/status of a zombie: no memory lines, nothing pending or blocked.
KResult<lib::String> zombie_status(const kcore::task::Zombie& z) {
  const kcore::task::TaskStat st = kcore::task::TaskStat::from_zombie(z);
  StatusFigures s;
  s.name = z.name();
  s.state = 'Z';
  s.tgid = s.pid = st.pid;
  s.ppid = st.ppid;
  s.pgid = st.pgrp;
  s.sid = st.session;
  s.threads = st.num_threads;
  s.has_memory = false;
  s.sig_queue_max = 1024;
  s.sig_ign = z.sig_ign;
  s.sig_cgt = z.sig_cgt;
  return status_text(s);
}

// The directory of a process that ended and is not yet reaped: the entries of a living
// one, its figures from the zombie record while it is one, NotFound once it is reaped. As
// on Linux, with no memory, arguments or descriptors left: maps and cmdline read empty, fd
// is empty, exe leads nowhere (NotFound) and the mount tables cannot be read (InvalidInput).
class ZombieDir final : public SimpleDirOps {
 public:
  ZombieDir(FsRef fs, uint32_t pid, bool under_task)
      : fs_(std::move(fs)), pid_(pid), under_task_(under_task) {}

  KResult<Vec<lib::String>> child_names() override { return thread_entry_names(under_task_); }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    if (!kcore::task::is_zombie_pid(pid_)) return lib::Err(KErrorKind::NotFound);
    const uint32_t pid = pid_;
    // Each read asks the table again: a reaped zombie reads as empty.
    const auto read = [pid](auto text) {
      return kcore::vfs::try_read_only([pid, text]() -> KResult<lib::String> {
        auto z = kcore::task::find_zombie(pid);
        if (z.is_none()) return lib::String();
        return text(*z);
      });
    };
    if (name == "stat") {
      return regular(fs_, read([](const kcore::task::Zombie& z) -> KResult<lib::String> {
                       return TRY(lib::try_format("{}", kcore::task::TaskStat::from_zombie(z)));
                     }));
    }
    if (name == "status") return regular(fs_, read(zombie_status));
    if (name == "comm") {
      return regular(fs_, read([](const kcore::task::Zombie& z) -> KResult<lib::String> {
                       return TRY(lib::try_format("{}\n", z.name()));
                     }));
    }
    if (name == "oom_score_adj") {
      return regular(fs_, read([](const kcore::task::Zombie& z) {
                       return oom_score_adj_text(z.oom_score_adj);
                     }));
    }
    if (name == "maps" || name == "cmdline")
      return regular(fs_, kcore::vfs::try_read_only([] { return lib::String(); }));
    if (name == "mounts" || name == "mountinfo") {
      return regular(fs_, kcore::vfs::try_read_only([]() -> KResult<lib::String> {
                       return lib::Err(KErrorKind::InvalidInput);
                     }));
    }
    if (name == "exe") {
      auto ops = TRY(kcore::vfs::try_read_only(
          []() -> KResult<lib::String> { return lib::Err(KErrorKind::NotFound); }));
      return NodeOpsMux(
          TRY(SimpleFile::try_new(fs_, fs_ng_vfs::NodeType::Symlink, std::move(ops))));
    }
    if (name == "fd") return subdir<DirMapping>(fs_);
    if (name == "task" && !under_task_) return subdir<ZombieTaskDir>(fs_, fs_, pid_);
    return lib::Err(KErrorKind::NotFound);
  }
  bool supports_dentry_cache() override { return false; }

 private:
  // task/ of a zombie: its leader alone.
  class ZombieTaskDir final : public SimpleDirOps {
   public:
    ZombieTaskDir(FsRef fs, uint32_t pid) : fs_(std::move(fs)), pid_(pid) {}
    KResult<Vec<lib::String>> child_names() override {
      lib::Vec<uint32_t> ids;
      if (kcore::task::is_zombie_pid(pid_) && ids.try_push(pid_).is_err())
        return lib::Err(KErrorKind::NoMemory);
      return id_names(ids);
    }
    KResult<NodeOpsMux> lookup_child(StrView name) override {
      auto id = parse_id(name);
      if (!id || *id != pid_ || !kcore::task::is_zombie_pid(pid_))
        return lib::Err(KErrorKind::NotFound);
      return subdir<ZombieDir>(fs_, fs_, pid_, true);
    }
    bool supports_dentry_cache() override { return false; }

   private:
    FsRef fs_;
    uint32_t pid_;
  };

  FsRef fs_;
  uint32_t pid_;
  bool under_task_;
};

// The process ids (a thread's id is looked up too) and "self" in /proc.
class ProcFsHandler final : public SimpleDirOps {
 public:
  explicit ProcFsHandler(FsRef fs) : fs_(std::move(fs)) {}

  KResult<Vec<lib::String>> child_names() override {
    // The living processes (one entry each, as Linux lists thread groups; a thread's id is
    // only looked up), and the zombies (their tasks may be gone).
    lib::Vec<uint32_t> ids = TRY(kcore::task::zombie_pids());
    {
      const lib::Vec<kcore::task::ProcessDataRef> all = TRY(kcore::task::processes());
      if (ids.try_reserve(all.len()).is_err()) return lib::Err(KErrorKind::NoMemory);
      for (const kcore::task::ProcessDataRef& pd : all)
        if (!pd->proc()->is_zombie() && !pd->proc()->is_reaped())
          (void)ids.try_push(pd->pid());  // room reserved
    }
    // The table is ordered by id already; sorted again in case it is not.
    for (size_t i = 1; i < ids.size(); ++i)
      for (size_t j = i; j > 0 && ids[j - 1] > ids[j]; --j) std::swap(ids[j - 1], ids[j]);
    // A process that just became a zombie may still be in both: duplicates go in place.
    size_t kept = 0;
    for (size_t i = 0; i < ids.size(); ++i)
      if (kept == 0 || ids[kept - 1] != ids[i]) ids[kept++] = ids[i];
    ids.truncate(kept);
    Vec<lib::String> out = TRY(id_names(ids));
    auto self = lib::String::try_from("self");
    if (self.is_err() || out.try_push(std::move(*self)).is_err())
      return lib::Err(KErrorKind::NoMemory);
    return out;
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    if (name == "self") {
      ktask::TaskRef me = ktask::current_ref();
      // A kernel task has no thread directory.
      if (kcore::task::thread_of(*me) == nullptr) return lib::Err(KErrorKind::NotFound);
      return thread_dir(fs_, me);
    }
    auto id = parse_id(name);
    if (!id) return lib::Err(KErrorKind::NotFound);
    if (kcore::task::is_zombie_pid(*id)) {
      return subdir<ZombieDir>(fs_, fs_, *id, false);
    }
    ktask::TaskRef task = TRY(user_task(*id));
    return thread_dir(fs_, task);
  }
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
};

// /proc itself: the kit directory over the handler and the fixed entries for look-ups, with a
// listing of its own that costs the entries listed, not the whole table per read. Offsets:
// "." and ".." 0 and 1, a numbered entry N at N + 2 (the offset after it N + 3, as for
// /proc/<pid>/fd, so processes that come or go between two reads neither hide nor repeat
// another), then "self" and the fixed entries from kFixedBase on.
class ProcRootDir final : public fs_ng_vfs::DirNodeOps {
 public:
  static constexpr uint64_t kFixedBase = (uint64_t(1) << 32) + 2;
  // Numbered entries' inode numbers: apart from the kit's own, which count from 1.
  static constexpr uint64_t kIdInoBase = uint64_t(1) << 32;

  ProcRootDir(FsRef fs, fs_ng_vfs::WeakDirEntry self, Arc<SimpleDirOps> handler,
              Arc<SimpleDirOps> fixed)
      : inner_(Arc<SimpleDir>::make(std::move(fs), self,
                                    Arc<SimpleDirOps>(kcore::vfs::chain(handler, fixed)))),
        this_(std::move(self)),
        fixed_(std::move(fixed)) {}

  uint64_t inode() override { return inner_->inode(); }
  KResult<fs_ng_vfs::Metadata> metadata() override { return inner_->metadata(); }
  KResult<void> update_metadata(fs_ng_vfs::MetadataUpdate u) override {
    return inner_->update_metadata(u);
  }
  fs_ng_vfs::FilesystemOps& filesystem() override { return inner_->filesystem(); }
  KResult<uint64_t> len() override { return uint64_t(0); }
  KResult<void> sync(bool) override { return lib::Ok(); }
  fs_ng_vfs::AnyRef into_any(Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<ProcRootDir>(), Arc<fs_ng_vfs::Any>(self));
  }
  KResult<fs_ng_vfs::DirEntry> lookup(StrView name) override { return inner_->lookup(name); }
  bool supports_dentry_cache() override { return inner_->supports_dentry_cache(); }
  KResult<fs_ng_vfs::DirEntry> create(StrView n, fs_ng_vfs::NodeType t,
                                      fs_ng_vfs::NodePermission p) override {
    return inner_->create(n, t, p);
  }
  KResult<fs_ng_vfs::DirEntry> link(StrView n, const fs_ng_vfs::DirEntry& e) override {
    return inner_->link(n, e);
  }
  KResult<void> unlink(StrView n) override { return inner_->unlink(n); }
  KResult<void> rename(StrView a, fs_ng_vfs::DirNode& d, StrView b) override {
    return inner_->rename(a, d, b);
  }

  KResult<size_t> read_dir(uint64_t offset, fs_ng_vfs::DirEntrySink& sink) override {
    Option<fs_ng_vfs::DirEntry> me = this_.upgrade();
    if (me.is_none()) return lib::Err(KErrorKind::NotADirectory);
    size_t accepted = 0;
    // The dot entries.
    for (; offset < 2; ++offset) {
      fs_ng_vfs::DirEntry e = *me;
      if (offset == 1) {
        Option<fs_ng_vfs::DirEntry> p = me->parent();
        if (p.is_some()) e = *p;
      }
      const fs_ng_vfs::Metadata m = TRY(e.metadata());
      if (!sink.accept(offset == 0 ? StrView(".") : StrView(".."), m.inode, m.node_type,
                       offset + 1))
        return accepted;
      ++accepted;
    }
    // The numbered entries, a batch of ids at a time from the table's ordered maps.
    if (offset < kFixedBase) {
      uint32_t from = uint32_t(offset - 2);
      for (;;) {
        uint32_t resume = 0;
        const Vec<uint32_t> ids = kcore::task::listed_ids(from, 64, &resume);
        for (uint32_t id : ids) {
          char name[12];
          size_t n = 0;
          char rev[12];
          for (uint32_t v = id; n == 0 || v != 0; v /= 10) rev[n++] = char('0' + v % 10);
          for (size_t k = 0; k < n; ++k) name[k] = rev[n - 1 - k];
          if (!sink.accept(StrView(name, n), kIdInoBase + id, fs_ng_vfs::NodeType::Directory,
                           uint64_t(id) + 3))
            return accepted;
          ++accepted;
        }
        if (resume == 0) break;
        from = resume;
      }
      offset = kFixedBase;
    }
    // "self" and the fixed entries: a handful, each looked up for its inode and type.
    Vec<lib::String> names = TRY(fixed_->child_names());
    const uint64_t total = uint64_t(names.len()) + 1;
    for (uint64_t k = offset - kFixedBase; k < total; ++k) {
      const StrView name = k == 0 ? StrView("self") : names[size_t(k - 1)].as_str();
      auto e = inner_->lookup(name);
      if (e.is_err()) {
        if (e.error() == KError(KErrorKind::NotFound)) continue;
        return lib::Err(e.unwrap_err());
      }
      auto md = e.unwrap().metadata();
      if (md.is_err()) {
        if (md.error() == KError(KErrorKind::NotFound)) continue;
        return lib::Err(md.unwrap_err());
      }
      if (!sink.accept(name, md->inode, md->node_type, kFixedBase + k + 1)) break;
      ++accepted;
    }
    return accepted;
  }

 private:
  Arc<SimpleDir> inner_;
  fs_ng_vfs::WeakDirEntry this_;
  Arc<SimpleDirOps> fixed_;
};

// The figures of /proc/meminfo from the allocator's counters, tmpfs's page budget and the
// processes' areas.
KResult<MeminfoFigures> meminfo_figures() {
  kalloc::GlobalAllocator& heap = kalloc::global_allocator();
  const kalloc::Usages u = heap.usages();
  MeminfoFigures m;
  m.total_kb = uint64_t(heap.total_pages()) * 4;
  m.free_kb = uint64_t(heap.available_pages()) * 4;
  m.available_kb = m.free_kb;
  m.cached_kb = u.get(kalloc::UsageKind::PageCache) / 1024;
  m.shmem_kb = kapi::vfs::tmp::page_budget().used() * 4;
  const int64_t dirty = kfs::CachedFileShared::dirty_pages();
  m.dirty_kb = dirty > 0 ? uint64_t(dirty) * 4 : 0;
  m.anon_kb = u.get(kalloc::UsageKind::VirtMem) / 1024;
  m.slab_kb = heap.heap_bytes() / 1024;
  m.page_tables_kb = u.get(kalloc::UsageKind::PageTable) / 1024;
  for (const kplat::memory::MemRange& r : kplat::memory::ram_regions())
    m.direct_map_4k_kb += r.size / 1024;
  // Committed: the private writable areas of every process.
  uint64_t committed = 0;
  const auto all = kcore::task::processes();
  if (all.is_err()) return lib::Err(all.unwrap_err());
  for (const ProcessDataRef& pd : *all) {
    if (pd->proc()->is_zombie()) continue;
    auto g = pd->aspace()->lock();
    for (const memspace::Area& a : g->areas())
      if (!a.backend().is_shared() && a.flags().contains(page_table::PagingFlags::WRITE))
        committed += a.size();
  }
  m.committed_kb = committed / 1024;
  return m;
}

}  // namespace

fs_ng_vfs::Filesystem new_procfs() {
  return SimpleFs::new_with("proc", PROC_MAGIC,
                            [](const lib::Arc<SimpleFs>& fs) { return builder(fs); });
}

DirMaker builder(const lib::Arc<SimpleFs>& fs) {
  // Made first, so that they take inode numbers 1 to 6 in this order.
  auto mounts = at_boot(regular(fs, kcore::vfs::try_read_only([] { return mount_table(false); })));
  auto meminfo = at_boot(regular(fs, kcore::vfs::try_read_only([]() -> KResult<lib::String> {
                                   return meminfo_text(TRY(meminfo_figures()));
                                 })));
  auto meminfo2 = at_boot(regular(fs, kcore::vfs::try_read_only([] { return meminfo2_text(); })));
  auto instret = at_boot(regular(fs, kcore::vfs::try_read_only([] { return StrView("0\n"); })));
  auto interrupts =
      at_boot(regular(fs, kcore::vfs::try_read_only([] { return interrupts_text(irq_cnt()); })));
  auto pid_max = at_boot(regular(fs, kcore::vfs::try_read_only([] { return StrView("32768\n"); })));

  // /proc caches nothing, so these are made afresh at each look-up and cache nothing either.
  auto kernel = Arc<DirMapping>::make(false);
  kernel->add("pid_max", pid_max);
  auto sys = Arc<DirMapping>::make(false);
  sys->add("kernel", SimpleDir::new_maker(fs, Arc<SimpleDirOps>(kernel)));

  auto root = Arc<DirMapping>::make();
  root->add("mounts", mounts);
  root->add("meminfo", meminfo);
  root->add("meminfo2", meminfo2);
  root->add("instret", instret);
  root->add("interrupts", interrupts);
  root->add("sys", SimpleDir::new_maker(fs, Arc<SimpleDirOps>(sys)));

  auto handler = Arc<SimpleDirOps>(Arc<ProcFsHandler>::make(fs));
  return DirMaker::from([fs, handler = std::move(handler), fixed = Arc<SimpleDirOps>(root)](
                            fs_ng_vfs::WeakDirEntry self) -> Arc<fs_ng_vfs::DirNodeOps> {
    return Arc<ProcRootDir>::make(fs, std::move(self), handler, fixed);
  });
}

}  // namespace kapi::vfs::proc
