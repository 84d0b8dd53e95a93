// procfs's tree: the fixed entries, a directory per user thread, "self", and under a
// thread its files, its process's threads ("task") and descriptors ("fd"). Nothing is kept:
// every listing and read asks the task table, the process records and the descriptor
// tables at that moment. Directories hold their thread or process weakly; files hold the
// task, so an open file keeps reporting its thread.
#include "kapi/vfs/proc.h"

#include "kapi/file/fd_link.h"
#include "kapi/file/fd_table.h"
#include "kapi/time.h"
#include "kcore/task.h"
#include "kcore/task_stat.h"
#include "kcore/task_table.h"
#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_file.h"
#include "kfs/fs_context.h"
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
lib::String mount_table(bool info) {
  // Looked up on each read, so a procfs built before the root file system is mounted shows the
  // table once there is one.
  auto root = kfs::ROOT_FS_CONTEXT.get();
  if (root.is_none()) return lib::String();
  const Arc<fs_ng_vfs::Mountpoint>& top = root->root_dir().mountpoint();
  return info ? mountinfo_text(top) : mounts_text(top);
}

lib::Vec<uint8_t> bytes_of(StrView s) {
  lib::Vec<uint8_t> v;
  for (char c : s) v.push(uint8_t(c));
  return v;
}

// Makes a new node on each call. The lookups below therefore return fresh files, whose text comes
// from the callback when they are read.
Arc<SimpleFile> regular(const FsRef& fs, Arc<kcore::vfs::SimpleFileOps> ops) {
  return SimpleFile::new_(fs, fs_ng_vfs::NodeType::RegularFile, std::move(ops));
}

// The target is fixed when the node is made. Each read returns a clone, so the link can be read
// more than once.
Arc<SimpleFile> symlink(const FsRef& fs, lib::String target) {
  return SimpleFile::new_(fs, fs_ng_vfs::NodeType::Symlink,
                          kcore::vfs::read_only([t = std::move(target)] { return t.clone(); }));
}

// The user task of that id (0: the caller), or NotFound.
KResult<ktask::TaskRef> user_task(uint32_t id) {
  // A kernel task has an id but no Thread, so it is reported like an id that doesn't exist.
  // Callers may then use thread_of on the result without a null test.
  auto t = kcore::task::get_task(id);
  if (t.is_err() || kcore::task::thread_of(*t.unwrap()) == nullptr)
    return lib::Err(KErrorKind::NotFound);
  return std::move(t).unwrap();
}

lib::Vec<lib::String> id_names(lib::Vec<uint32_t> ids) {
  lib::Vec<lib::String> out;
  for (uint32_t id : ids) out.push(lib::format("{}", id));
  return out;
}

// Declared ahead because the directories refer to each other: a thread directory holds "task",
// whose children are thread directories again.
DirMaker thread_dir(const FsRef& fs, const ktask::TaskRef& task);

// Lists one process's threads and opens each as a full thread directory. Once the process record
// is gone, the weak reference fails: the listing is empty and a lookup gives NotFound.
class ProcessTaskDir final : public SimpleDirOps {
 public:
  ProcessTaskDir(FsRef fs, lib::Weak<ProcessData> process)
      : fs_(std::move(fs)), process_(std::move(process)) {}

  Vec<lib::String> child_names() override {
    auto pd = process_.upgrade();
    if (!pd) return {};
    lib::Vec<uint32_t> ids = (*pd)->proc()->threads();
    return id_names(std::move(ids));
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto pd = process_.upgrade();
    if (!pd) return lib::Err(KErrorKind::NotFound);
    auto id = parse_id(name);
    if (!id) return lib::Err(KErrorKind::NotFound);
    ktask::TaskRef task = TRY(user_task(*id));
    // user_task finds threads of every process, so membership is tested here. If process 10 has
    // threads 10 and 11, "task/11" opens under it, but "task/25" gives NotFound when 25 belongs to
    // another process.
    if (kcore::task::thread_of(*task)->proc_data()->pid() != (*pd)->pid())
      return lib::Err(KErrorKind::NotFound);
    return NodeOpsMux(thread_dir(fs_, task));
  }
  // Threads come and go, so a cached name could keep leading to one that has ended.
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
  lib::Weak<ProcessData> process_;
};

// The calling process's descriptor table when `pd` is the caller's, else `pd`'s own slot.
kapi::file::FdTableRef fd_table_of(ProcessData& pd) {
  // get_raw gives an untyped pointer, so the cast holds only while the FD_TABLE slot stores an
  // FdTableRef. The reference is returned by value, and callers lock the table through their own
  // copy.
  return *static_cast<kapi::file::FdTableRef*>(pd.scope().get_raw(FD_TABLE));
}

// Shows the open descriptors of the process that the thread belongs to. as_thread is used without
// a null test because ThreadDir makes this directory only for a task that has a Thread.
class ThreadFdDir final : public SimpleDirOps {
 public:
  ThreadFdDir(FsRef fs, ktask::WeakTaskRef task) : fs_(std::move(fs)), task_(std::move(task)) {}

  Vec<lib::String> child_names() override {
    auto task = task_.upgrade();
    if (!task) return {};
    kapi::file::FdTableRef table = fd_table_of(*kcore::task::as_thread(**task).proc_data());
    // Only the numbers are gathered under the table's read lock; the names are formatted after it
    // is released, which keeps the lock short for threads opening or closing files.
    lib::Vec<uint32_t> fds;
    {
      ksync::RwLockRead<lib::Box<kapi::file::FdTable>> t(*table);
      (*t)->for_each(
          [&](int32_t fd, const kapi::file::FileDescriptor&) { fds.push(uint32_t(fd)); });
    }
    return id_names(std::move(fds));
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto task = task_.upgrade();
    if (!task) return lib::Err(KErrorKind::NotFound);
    auto id = parse_id(name);
    // The bound is tested on the unsigned id, before the cast to int32_t: 4294967295 is refused
    // here instead of becoming descriptor -1.
    if (!id || *id >= kapi::file::FD_MAX) return lib::Err(KErrorKind::NotFound);
    kapi::file::FdTableRef table = fd_table_of(*kcore::task::as_thread(**task).proc_data());
    // Declared outside the locked block so that the reference outlives the lock. The file stays
    // valid even if its descriptor is closed meanwhile.
    kapi::file::FileLikeRef f;
    {
      ksync::RwLockRead<lib::Box<kapi::file::FdTable>> t(*table);
      auto got = (*t)->get(int32_t(*id));
      if (got.is_err()) return lib::Err(KErrorKind::NotFound);
      f = std::move(got).unwrap();
    }
    // path() is a virtual call into the file, made with the table unlocked. It must come before f
    // is moved into the link node. For a console file the target is "/dev/console".
    lib::String target = TRY(f->path());
    return NodeOpsMux(kapi::file::FdLink::node(fs_, std::move(f), std::move(target)));
  }
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
  ktask::WeakTaskRef task_;
};

// The directory of one thread. Its names are written twice, in child_names and in the tests of
// lookup_child, and a new entry needs both: one missing from the first is hidden from listings,
// one missing from the second is listed but can't be opened.
class ThreadDir final : public SimpleDirOps {
 public:
  ThreadDir(FsRef fs, ktask::WeakTaskRef task) : fs_(std::move(fs)), task_(std::move(task)) {}

  Vec<lib::String> child_names() override {
    // The task is not consulted, so a directory still held after its thread is gone goes on
    // listing these names, while lookup_child answers NotFound for them.
    Vec<lib::String> out;
    for (StrView n : {StrView("stat"), StrView("status"), StrView("oom_score_adj"), StrView("task"),
                      StrView("maps"), StrView("mounts"), StrView("mountinfo"), StrView("cmdline"),
                      StrView("comm"), StrView("exe"), StrView("fd")})
      out.push(lib::String::from(n));
    return out;
  }

  KResult<NodeOpsMux> lookup_child(StrView name) override {
    auto up = task_.upgrade();
    if (!up) return lib::Err(KErrorKind::NotFound);
    // From here the task is held strongly. The file callbacks below copy this reference, and pd,
    // which refers into the task's Thread, stays valid for the whole lookup.
    ktask::TaskRef task = std::move(*up);
    kcore::task::Thread* th = kcore::task::thread_of(*task);
    if (th == nullptr) return lib::Err(KErrorKind::NotFound);
    const ProcessDataRef& pd = th->proc_data();
    if (name == "stat") {
      // The callback captures the task and not the text, so the numbers are those at the time of
      // the read.
      return NodeOpsMux(regular(fs_, kcore::vfs::read_only([task] {
                                  return lib::format("{}",
                                                     kcore::task::TaskStat::from_thread(*task));
                                })));
    }
    if (name == "status") {
      return NodeOpsMux(regular(fs_, kcore::vfs::read_only([task] {
                                  const ProcessDataRef& p =
                                      kcore::task::as_thread(*task).proc_data();
                                  return status_text(p->pid(), uint32_t(task->id()));
                                })));
    }
    if (name == "oom_score_adj") {
      return NodeOpsMux(regular(
          fs_, kcore::vfs::rw_file([task](SimpleFileOperation op) -> KResult<Option<Vec<uint8_t>>> {
            kcore::task::Thread& t = kcore::task::as_thread(*task);
            if (op.kind == SimpleFileOperation::Kind::Read)
              return Option<Vec<uint8_t>>(bytes_of(oom_score_adj_text(t.oom_score_adj()).as_str()));
            // A parse error returns here and the old score stays. A parse that yields no value is
            // accepted as a write that changes nothing. Both kinds of write answer None, as only a
            // read has bytes to give.
            Option<int32_t> v = TRY(parse_oom_score_adj(op.data));
            if (v) t.set_oom_score_adj(*v);
            return Option<Vec<uint8_t>>(None);
          })));
    }
    if (name == "task") {
      // Takes the process weakly, so a held "task" directory doesn't keep the process record
      // alive.
      auto maker = SimpleDir::new_maker(
          fs_, Arc<SimpleDirOps>(Arc<ProcessTaskDir>::make(fs_, pd.downgrade())));
      return NodeOpsMux(std::move(maker));
    }
    if (name == "maps")
      return NodeOpsMux(regular(fs_, kcore::vfs::read_only([] { return maps_text(); })));
    if (name == "mounts" || name == "mountinfo") {
      const bool info = name == "mountinfo";
      return NodeOpsMux(regular(fs_, kcore::vfs::read_only([info] { return mount_table(info); })));
    }
    if (name == "cmdline") {
      return NodeOpsMux(regular(fs_, kcore::vfs::read_only([task] {
                                  const ProcessDataRef& p =
                                      kcore::task::as_thread(*task).proc_data();
                                  // The argument handle is copied under the read lock and the
                                  // bytes are built after it is released, so a long command line
                                  // doesn't hold up a writer.
                                  kcore::task::CmdLine args;
                                  {
                                    ksync::RwLockRead<kcore::task::CmdLine> g(p->cmdline());
                                    args = *g;
                                  }
                                  return cmdline_bytes(args->as_slice());
                                })));
    }
    if (name == "comm") {
      return NodeOpsMux(regular(
          fs_, kcore::vfs::rw_file([task](SimpleFileOperation op) -> KResult<Option<Vec<uint8_t>>> {
            // Reads and writes concern this task's own name, so threads of one process can carry
            // different ones.
            if (op.kind == SimpleFileOperation::Kind::Read) {
              lib::String n = task->name();
              return Option<Vec<uint8_t>>(comm_bytes(n.as_str()));
            }
            Option<lib::String> n = TRY(parse_comm(op.data));
            if (n) task->set_name(n->as_str());
            return Option<Vec<uint8_t>>(None);
          })));
    }
    if (name == "exe") {
      // Unlike the files above, the path is taken at lookup and not at read. A node made earlier
      // keeps its target if the path changes later; the next lookup makes a new one.
      lib::String path;
      {
        ksync::RwLockRead<lib::String> g(pd->exe_path());
        path = g->clone();
      }
      return NodeOpsMux(symlink(fs_, std::move(path)));
    }
    if (name == "fd") {
      auto maker = SimpleDir::new_maker(
          fs_, Arc<SimpleDirOps>(Arc<ThreadFdDir>::make(fs_, task.downgrade())));
      return NodeOpsMux(std::move(maker));
    }
    return lib::Err(KErrorKind::NotFound);
  }
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
  ktask::WeakTaskRef task_;
};

// Every way to a thread directory ends here: by id, by "self" and by "task". The directory gets
// only a weak reference, so holding it open doesn't keep an ended task in memory.
DirMaker thread_dir(const FsRef& fs, const ktask::TaskRef& task) {
  return SimpleDir::new_maker(fs, Arc<SimpleDirOps>(Arc<ThreadDir>::make(fs, task.downgrade())));
}

// The thread ids and "self" in /proc.
class ProcFsHandler final : public SimpleDirOps {
 public:
  explicit ProcFsHandler(FsRef fs) : fs_(std::move(fs)) {}

  Vec<lib::String> child_names() override {
    // The sort below is an insertion sort: on ids already in order, each one costs a single
    // comparison and nothing moves, while 3, 7, 5 becomes 3, 5, 7 with one swap.
    lib::Vec<uint32_t> ids;
    for (const ktask::TaskRef& t : kcore::task::tasks()) ids.push(uint32_t(t->id()));
    // The table is ordered by id already; sorted again in case it is not.
    for (size_t i = 1; i < ids.size(); ++i)
      for (size_t j = i; j > 0 && ids[j - 1] > ids[j]; --j) std::swap(ids[j - 1], ids[j]);
    Vec<lib::String> out = id_names(std::move(ids));
    // Added after the sort, which works on numbers, so it comes last in the listing.
    out.push(lib::String::from("self"));
    return out;
  }
  KResult<NodeOpsMux> lookup_child(StrView name) override {
    if (name == "self") {
      // Resolved for whichever task does the lookup, and it leads to that thread's directory
      // itself, not to a link naming an id.
      ktask::TaskRef me = ktask::current_ref();
      // A kernel task has no thread directory.
      if (kcore::task::thread_of(*me) == nullptr) return lib::Err(KErrorKind::NotFound);
      return NodeOpsMux(thread_dir(fs_, me));
    }
    auto id = parse_id(name);
    if (!id) return lib::Err(KErrorKind::NotFound);
    ktask::TaskRef task = TRY(user_task(*id));
    return NodeOpsMux(thread_dir(fs_, task));
  }
  // Caching would be wrong for "self" above all: the directory found for one caller would be
  // handed to the next.
  bool supports_dentry_cache() override { return false; }

 private:
  FsRef fs_;
};

}  // namespace

fs_ng_vfs::Filesystem new_procfs() {
  return SimpleFs::new_with("proc", PROC_MAGIC,
                            [](const lib::Arc<SimpleFs>& fs) { return builder(fs); });
}

// Builds the tree from the leaves up: files first, then the directories that hold them, then the
// root. The callbacks run at read time, so nothing is measured while the tree is built.
DirMaker builder(const lib::Arc<SimpleFs>& fs) {
  // Made first, so that they take inode numbers 1 to 6 in this order.
  auto mounts = regular(fs, kcore::vfs::read_only([] { return mount_table(false); }));
  auto meminfo = regular(fs, kcore::vfs::read_only([] { return meminfo_text(); }));
  auto meminfo2 = regular(fs, kcore::vfs::read_only([] { return meminfo2_text(); }));
  auto instret = regular(fs, kcore::vfs::read_only([] { return StrView("0\n"); }));
  auto interrupts =
      regular(fs, kcore::vfs::read_only([] { return interrupts_text(kapi::time::irq_cnt()); }));
  auto pid_max = regular(fs, kcore::vfs::read_only([] { return StrView("32768\n"); }));

  // Gives sys/kernel/pid_max: the inner mapping is filled first, then wrapped in a directory and
  // added to the outer one.
  auto kernel = Arc<DirMapping>::make();
  kernel->add("pid_max", pid_max);
  auto sys = Arc<DirMapping>::make();
  sys->add("kernel", SimpleDir::new_maker(fs, Arc<SimpleDirOps>(kernel)));

  auto root = Arc<DirMapping>::make();
  root->add("mounts", mounts);
  root->add("meminfo", meminfo);
  root->add("meminfo2", meminfo2);
  root->add("instret", instret);
  root->add("interrupts", interrupts);
  root->add("sys", SimpleDir::new_maker(fs, Arc<SimpleDirOps>(sys)));

  // The handler stands ahead of the fixed entries. It answers NotFound for a name such as
  // "mounts", which is neither "self" nor an id, leaving that name to the mapping in root.
  auto handler = Arc<SimpleDirOps>(Arc<ProcFsHandler>::make(fs));
  return SimpleDir::new_maker(
      fs, Arc<SimpleDirOps>(kcore::vfs::chain(std::move(handler), Arc<SimpleDirOps>(root))));
}

}  // namespace kapi::vfs::proc
