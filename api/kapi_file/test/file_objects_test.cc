// Open files, directories and the dummy object over an in-memory tree; resolve_at and
// with_fs tables.
#include <gtest/gtest.h>

#include <string>

#include "../../../fs/fs-ng-vfs/test/fixture.h"
#include "../../../mm/memspace/test/host_env.h"
#include "file_host_env.h"
#include "kapi/file/file.h"
#include "kapi/file/locks.h"
#include "kapi/file/pipe.h"
#include "kfs/page_cache.h"

namespace {

using namespace kapi::file;
using fs_ng_vfs::NodeType;
using kerrno::KErrorKind;
using vfs_test::Tree;

using filetest::kind_of;
std::string s(const lib::String& t) { return std::string(t.as_str().data(), t.len()); }

// /a/b/file ("hello"), /a/link -> b/file; the root context of the whole test program.
struct World {
  // Members are initialised in this order: the tree has to come before the locations made in it,
  // and a before b and link.
  Tree t;
  fs_ng_vfs::Location a = t.mkdir(t.root, "a");
  fs_ng_vfs::Location b = t.mkdir(a, "b");
  fs_ng_vfs::Location file = t.touch(b, "file", "hello");
  fs_ng_vfs::Location link = t.symlink(a, "link", "b/file");
  World() {
    memspace_test::ensure_heap();  // page caches take frames
    (void)kfs::ROOT_FS_CONTEXT.init(kfs::FsContext(t.root));
  }
};
World& world() {
  // Built at the first call and then shared by the tests, so a change to this tree would be seen
  // by those that run later. Each test that needs the root context calls world() first.
  static World w;
  return w;
}

kfs::File open_file(const char* path, bool path_only = false) {
  kfs::OpenOptions o;
  o.read = true;
  o.path = path_only;
  // The lock on the context is held until the open is done. A path that fails to open, or names a
  // directory, ends in a failed unwrap.
  auto ctx = kfs::FS_CONTEXT.get()->lock();
  return o.open(*ctx, path).unwrap().into_file().unwrap();
}

struct Fds {
  int32_t file, path_only, dir, pipe;
  // The same object as behind the descriptor file, so both share one position and flags.
  lib::Arc<File> f;
};
// Starts from an empty table and fills four slots. The pipe's write end is dropped when p goes out
// of scope, so the pipe descriptor is a read end without a writer.
Fds install() {
  filetest::reset();
  Fds d;
  d.f = *File::new_(open_file("/a/b/file"), false);
  d.file = *add_file_like(FileLikeRef(d.f), false);
  d.path_only =
      *add_file_like(FileLikeRef(*File::new_(open_file("/a/b/file", true), false)), false);
  d.dir = *add_file_like(FileLikeRef(*Directory::new_(world().a)), false);
  auto p = *pipe::Pipe::new_();
  d.pipe = *add_file_like(FileLikeRef(p.first), false);
  return d;
}

TEST(FileObjectsTest, FilesDirectoriesAndDummies) {
  world();
  Fds d = install();
  filetest::Sink out(16);
  // The sink has room for 16 bytes, but the read stops at the end of the file with a short count.
  EXPECT_EQ(*d.f->read(out), 5u);
  EXPECT_EQ(out.str(), "hello");
  Kstat k = *d.f->stat();
  EXPECT_EQ(k.size, 5u);
  // The mask 0170000 keeps the file type and drops the permissions: 0100000 is a regular file,
  // 040000 a directory.
  EXPECT_EQ(k.mode & 0170000, 0100000u);
  EXPECT_EQ(s(*d.f->path()), "/a/b/file");
  // A path-only file can be fetched as a File; the refusal comes from the ioctl on it.
  auto po = *from_fd<File>(d.path_only);
  EXPECT_EQ(kind_of(po->ioctl(0x5401, 0).error()), KErrorKind::BadFileDescriptor);
  ASSERT_TRUE(d.f->set_nonblocking(true).is_ok());
  EXPECT_TRUE(d.f->nonblocking());

  auto dir = *from_fd<Directory>(d.dir);
  filetest::Sink none(4);
  EXPECT_EQ(kind_of(dir->read(none).error()), KErrorKind::IsADirectory);
  EXPECT_EQ(dir->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  EXPECT_EQ(s(*dir->path()), "/a");
  EXPECT_EQ(dir->stat()->mode & 0170000, 040000u);
  EXPECT_EQ(kind_of(dir->ioctl(1, 0).error()), KErrorKind::NotATty);

  // Used directly, without a descriptor: its answers do not depend on the table.
  DummyFd dummy;
  filetest::Src src(std::string("x"));
  EXPECT_EQ(kind_of(dummy.read(none).error()), KErrorKind::InvalidInput);
  EXPECT_EQ(kind_of(dummy.write(src).error()), KErrorKind::InvalidInput);
  EXPECT_EQ(s(*dummy.path()), "anon_inode:[dummy]");
  EXPECT_EQ(dummy.stat()->ino, 1u);

  // The kinds' mismatch errors.
  EXPECT_EQ(kind_of(from_fd<File>(d.dir).error()), KErrorKind::IsADirectory);
  EXPECT_EQ(kind_of(from_fd<File>(d.pipe).error()), KErrorKind::BrokenPipe);
  EXPECT_EQ(kind_of(from_fd<Directory>(d.file).error()), KErrorKind::NotADirectory);
  EXPECT_EQ(kind_of(from_fd<pipe::Pipe>(d.file).error()), KErrorKind::InvalidInput);
  filetest::reset();
}

TEST(FileObjectsTest, ResolveAtTable) {
  world();
  Fds d = install();
  // The err field counts just where want is null. Descriptor 77 serves as a closed one, as install
  // fills only four slots.
  struct Case {
    const char* name;
    int32_t dirfd;
    const char* path;  // null: absent
    uint32_t flags;
    const char* want;  // the location's path, "other", or null for an error
    KErrorKind err;
  } cases[] = {
      {"absolute", AT_FDCWD, "/a/b/file", 0, "/a/b/file", {}},
      {"relative to cwd", AT_FDCWD, "a/b", 0, "/a/b", {}},
      {"relative to a directory fd", d.dir, "b/file", 0, "/a/b/file", {}},
      {"absolute ignores dirfd", d.dir, "/a", 0, "/a", {}},
      {"absolute ignores a closed dirfd", 77, "/a", 0, "/a", {}},
      {"link followed", AT_FDCWD, "/a/link", 0, "/a/b/file", {}},
      {"link itself", AT_FDCWD, "/a/link", AT_SYMLINK_NOFOLLOW, "/a/link", {}},
      {"empty without flag", d.file, "", 0, nullptr, KErrorKind::NotFound},
      {"absent without flag", d.file, nullptr, 0, nullptr, KErrorKind::NotFound},
      {"empty: file", d.file, "", AT_EMPTY_PATH, "/a/b/file", {}},
      {"empty: directory", d.dir, nullptr, AT_EMPTY_PATH, "/a", {}},
      {"empty: pipe", d.pipe, "", AT_EMPTY_PATH, "other", {}},
      // O_PATH: named by an empty path, not by the descriptor-only calls (no path).
      {"empty: path-only file", d.path_only, "", AT_EMPTY_PATH, "/a/b/file", {}},
      {"absent: path-only file", d.path_only, nullptr, AT_EMPTY_PATH, nullptr,
       KErrorKind::BadFileDescriptor},
      {"empty: closed", 77, "", AT_EMPTY_PATH, nullptr, KErrorKind::BadFileDescriptor},
      {"dirfd a file", d.file, "x", 0, nullptr, KErrorKind::NotADirectory},
      {"dirfd a pipe", d.pipe, "x", 0, nullptr, KErrorKind::NotADirectory},
      {"dirfd closed", 77, "b", 0, nullptr, KErrorKind::BadFileDescriptor},
      {"missing", AT_FDCWD, "/a/nope", 0, nullptr, KErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null path becomes None, which is not the same as an empty string. For the path-only file
    // with AT_EMPTY_PATH, the empty string finds /a/b/file while None gives BadFileDescriptor.
    auto path = c.path ? lib::Option<lib::StrView>(lib::StrView(c.path)) : lib::None;
    auto r = resolve_at(c.dirfd, path, c.flags);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(kind_of(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << r.error().code();
    // The word "other" marks an object without a location in the tree, so its stat is checked in
    // place of a path.
    if (std::string(c.want) == "other") {
      EXPECT_FALSE(r->is_file());
      // The mode is 010000 for a FIFO plus 0444, read permission for all, as this is the read end.
      EXPECT_EQ(r->stat()->mode, 010444u);  // the pipe's own record
    } else {
      ASSERT_TRUE(r->is_file());
      EXPECT_EQ(std::string(r->location()->absolute_path().as_str().data(),
                            r->location()->absolute_path().as_str().size()),
                c.want);
    }
  }
  // With the link not followed, stat has to describe the link itself, whose type is 0120000, and
  // not the regular file it points to.
  auto l = resolve_at(AT_FDCWD, lib::StrView("/a/link"), AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(l->stat()->mode & 0170000, 0120000u);
  filetest::reset();
}

TEST(FileObjectsTest, WithFsRunsOnTheRightContext) {
  world();
  Fds d = install();
  // Returns the current directory of the context it is given, which shows the context that with_fs
  // chose for a descriptor.
  auto cwd = [](const kfs::FsContext& ctx) -> kerrno::KResult<std::string> {
    auto p = ctx.current_dir().absolute_path();
    return std::string(p.as_str().data(), p.as_str().size());
  };
  EXPECT_EQ(*with_fs(AT_FDCWD, cwd), "/");
  EXPECT_EQ(*with_fs(d.dir, cwd), "/a");
  // Stays false unless the operation is called, so the check below proves that a bad descriptor is
  // refused before the operation starts.
  bool ran = false;
  auto mark = [&](const kfs::FsContext&) -> kerrno::KResult<int> {
    ran = true;
    return 0;
  };
  EXPECT_EQ(kind_of(with_fs(d.file, mark).error()), KErrorKind::NotADirectory);
  EXPECT_EQ(kind_of(with_fs(-1, mark).error()), KErrorKind::BadFileDescriptor);
  EXPECT_FALSE(ran);
  // The operation resolves from the derived context; the process's own is unchanged.
  auto open = [](const kfs::FsContext& ctx) -> kerrno::KResult<bool> {
    kfs::OpenOptions o;
    o.read = true;
    auto r = TRY(o.open(ctx, "b/file"));
    return !r.is_dir();
  };
  // The same relative path is tried twice. From /a it leads to /a/b/file; from the process's own
  // directory, still /, it would be /b/file, which does not exist.
  EXPECT_TRUE(*with_fs(d.dir, open));
  EXPECT_EQ(kind_of(with_fs(AT_FDCWD, open).error()), KErrorKind::NotFound);
  filetest::reset();
}

}  // namespace

namespace {

// A node's per-node records fail soft at every allocation: its first lock record and its
// page cache's record. A node already holding two records (inline room used up) needs the
// map to grow as well. Each failure is NoMemory with the node's records as they were; the
// retry works.
TEST(FileObjectsTest, PerNodeRecordsFailSoftAtEveryAllocation) {
  // Two empty types whose sole use is to occupy records: user data is keyed by type, so they count
  // as two.
  struct A {};
  struct B {};
  enum class Record { Locks, PageCache };
  for (Record what : {Record::Locks, Record::PageCache}) {
    // A fresh tree for each kind of record, so that the node starts with exactly the two records
    // inserted below.
    Tree t;
    fs_ng_vfs::Location f = t.touch(t.root, "f", "data");
    ASSERT_TRUE(f.user_data()->insert<A>(A{}).is_ok());
    ASSERT_TRUE(f.user_data()->insert<B>(B{}).is_ok());
    memspace_test::ensure_heap();
    // Lets n allocations pass and fails the next, with n growing until the call gets through. If a
    // call needs three allocations, n = 0, 1 and 2 each fail at a different one and n = 3
    // succeeds.
    for (long n = 0;; ++n) {
      // Ends the loop if the call never succeeds, for instance because a failure left something
      // behind that breaks the retry.
      ASSERT_LT(n, 50) << int(what);
      lib::testing::alloc_fail_after = n;
      bool ok;
      if (what == Record::Locks) {
        auto r = locks::locks_of(f);
        ok = r.is_ok();
        if (!ok) EXPECT_EQ(kind_of(r.error()), KErrorKind::NoMemory);
      } else {
        auto r = kfs::CachedFile::get_or_create(f);
        ok = r.is_ok();
        if (!ok) EXPECT_EQ(kind_of(r.error()), KErrorKind::NoMemory);
      }
      // Switched off before the checks, which may allocate themselves and must not fail for that
      // reason.
      lib::testing::alloc_fail_after = -1;
      if (ok) {
        // Success at n = 0 would mean that no allocation was made, and the loop would have tested
        // nothing.
        EXPECT_GT(n, 0);
        // The two inserted records and the new one.
        EXPECT_EQ(f.user_data()->size(), 3u);
        break;
      }
      // A failed call must not leave a half-made record: the count is still A and B alone.
      EXPECT_EQ(f.user_data()->size(), 2u) << int(what) << " " << n;
      // Looks for lock records without making one, so the check does not change the node. It holds
      // in the page cache round too, where none is ever made.
      EXPECT_TRUE(locks::existing_locks_of(f).is_none());
    }
    // The record made is the one found again.
    if (what == Record::Locks) {
      auto l = locks::locks_of(f).unwrap();
      // Compares the objects and not their contents: a second locks_of has to return the existing
      // record, or two callers would not see each other's locks.
      EXPECT_TRUE(lib::Arc<locks::FileLocks>::ptr_eq(l, *locks::existing_locks_of(f)));
    } else {
      EXPECT_TRUE(kfs::CachedFile::get_or_create(f).is_ok());
      // Still three records, so the second call added none.
      EXPECT_EQ(f.user_data()->size(), 3u);
    }
  }
}

}  // namespace
