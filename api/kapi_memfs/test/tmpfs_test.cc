// tmpfs through the VFS's locations, with file bytes in the page cache. Frames come from
// the kernel heap of the address-space tests' host environment.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../mm/memspace/test/host_env.h"
#include "fs_ng_vfs/mount.h"
#include "kapi/vfs/proc.h"
#include "kapi/vfs/tmp.h"
#include "kfs/page_cache.h"

extern uint64_t g_test_wall_ns;

namespace {

using fs_ng_vfs::DirEntrySink;
using fs_ng_vfs::Filesystem;
using fs_ng_vfs::Location;
using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::Mountpoint;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using kapi::vfs::tmp::MemoryFs;
using kerrno::KError;
using kerrno::KErrorKind;

struct Listed {
  std::string name;
  uint64_t ino;
  NodeType type;
  uint64_t next;
};

class TmpfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memspace_test::ensure_heap();
    frames_ = memspace_test::usage(kalloc::UsageKind::PageCache);
    fs_.emplace(MemoryFs::new_());
    mp_ = Mountpoint::new_root(*fs_);
    root_.emplace(Mountpoint::root_location(mp_));
  }
  void TearDown() override {
    root_->unmount_all().unwrap();
    root_.reset();
    mp_ = lib::Arc<Mountpoint>();
    fs_.reset();
    EXPECT_EQ(memspace_test::usage(kalloc::UsageKind::PageCache), frames_);
    EXPECT_EQ(kapi::vfs::tmp::page_budget().used(), 0u);
  }

  MemoryFs& mfs() { return static_cast<MemoryFs&>(*fs_->ops); }
  Location& root() { return *root_; }
  static uint64_t nlink(const Location& l) { return l.metadata().unwrap().nlink; }
  static uint64_t size(const Location& l) { return l.metadata().unwrap().size; }
  Location mkdir(const Location& at, const char* name) {
    return at.create(name, NodeType::Directory, NodePermission{0755}).unwrap();
  }
  Location touch(const Location& at, const char* name) {
    return at.create(name, NodeType::RegularFile, NodePermission{0644}).unwrap();
  }
  static KError err(KErrorKind k) { return KError(k); }

  // One listing from `offset`, at most `max` entries.
  static std::vector<Listed> list(const Location& dir, uint64_t offset = 0, size_t max = SIZE_MAX) {
    std::vector<Listed> out;
    auto f = [&](lib::StrView n, uint64_t ino, NodeType t, uint64_t next) {
      if (out.size() == max) return false;
      out.push_back({std::string(n.data(), n.size()), ino, t, next});
      return true;
    };
    fs_ng_vfs::FnSink<decltype(f)> sink(f);
    EXPECT_EQ(dir.read_dir(offset, sink).unwrap(), out.size());
    return out;
  }
  static std::vector<std::string> names(const Location& dir) {
    std::vector<std::string> out;
    for (auto& e : list(dir)) out.push_back(e.name);
    return out;
  }

  static std::string read(kfs::CachedFile& f, uint64_t off, size_t n) {
    std::string s(n, '\0');
    lib::MutBytes b(reinterpret_cast<uint8_t*>(s.data()), n);
    s.resize(f.read_at(b, off).unwrap());
    return s;
  }
  static kerrno::KResult<size_t> write(kfs::CachedFile& f, uint64_t off, const std::string& s) {
    lib::Bytes b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    f.shared().append_lock.lock_shared();
    auto r = f.write_at_locked(b, off);
    f.shared().append_lock.unlock_shared();
    return r;
  }

  size_t frames_ = 0;
  lib::Option<Filesystem> fs_;
  lib::Arc<Mountpoint> mp_;
  lib::Option<Location> root_;
};

TEST_F(TmpfsTest, NewInstance) {
  auto m = root().metadata().unwrap();
  EXPECT_EQ(m.inode, 1u);
  EXPECT_EQ(m.mode.bits, 01777);
  EXPECT_EQ(m.node_type, NodeType::Directory);
  EXPECT_EQ(m.nlink, 2u);
  EXPECT_EQ(m.size, 2u);
  auto l = list(root());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, ".");
  EXPECT_EQ(l[1].name, "..");
  EXPECT_EQ(l[0].ino, 1u);
  EXPECT_EQ(l[1].ino, 1u);
  EXPECT_EQ(root().filesystem().name(), "tmpfs");
  EXPECT_EQ(root().flags(), fs_ng_vfs::NodeFlags::ALWAYS_CACHED);

  auto s = fs_->stat().unwrap();
  EXPECT_EQ(s.fs_type, 0x01021994u);
  // The shared page budget, in pages.
  EXPECT_EQ(s.block_size, 4096u);
  EXPECT_EQ(s.fragment_size, 4096u);
  EXPECT_EQ(s.blocks, kapi::vfs::tmp::page_budget().limit());
  EXPECT_EQ(s.blocks_free, s.blocks - kapi::vfs::tmp::page_budget().used());
  EXPECT_EQ(s.blocks_available, s.blocks_free);
  EXPECT_EQ(s.name_length, 255u);

  Location f = touch(root(), "f");
  EXPECT_EQ(f.poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  EXPECT_EQ(f.flags(), fs_ng_vfs::NodeFlags::ALWAYS_CACHED);
  EXPECT_EQ(f.metadata().unwrap().mode.bits, 0644);
  EXPECT_EQ(nlink(f), 1u);
}

TEST_F(TmpfsTest, LinkCountsThroughCreateLinkUnlinkAndRename) {
  Location a = mkdir(root(), "a");
  EXPECT_EQ(nlink(root()), 3u);
  EXPECT_EQ(nlink(a), 2u);
  Location b = mkdir(root(), "b");
  Location sub = mkdir(a, "sub");
  EXPECT_EQ(nlink(a), 3u);

  // A file with two names.
  Location f = touch(a, "f");
  Location g = b.link("g", f).unwrap();
  EXPECT_EQ(nlink(f), 2u);
  EXPECT_EQ(g.inode(), f.inode());
  a.unlink("f", false).unwrap();
  EXPECT_EQ(nlink(g), 1u);

  // A directory moved to another parent names it in "..", and both counts follow.
  a.rename("sub", b, "sub").unwrap();
  EXPECT_EQ(nlink(a), 2u);
  EXPECT_EQ(nlink(b), 3u);
  Location moved = b.lookup_no_follow("sub").unwrap();
  auto dots = list(moved);
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_EQ(dots[1].name, "..");
  EXPECT_EQ(dots[1].ino, b.inode());

  // Removing a directory lowers its parent's count at once, even while a node of it is
  // held (a process's current directory): it loses "." and "..", and lists nothing.
  b.unlink("sub", true).unwrap();
  EXPECT_EQ(nlink(b), 2u);
  EXPECT_EQ(nlink(moved), 0u);
  EXPECT_TRUE(list(moved).empty());
  EXPECT_EQ(moved.create("x", NodeType::RegularFile, NodePermission{0644}).unwrap_err(),
            err(KErrorKind::NotFound));
  moved = root();
  sub = root();
  EXPECT_EQ(nlink(b), 2u);
  EXPECT_EQ(nlink(root()), 4u);
  root().unlink("a", true).unwrap();
  a = root();
  f = root();  // a child's entry holds its parent's
  EXPECT_EQ(nlink(root()), 3u);
}

TEST_F(TmpfsTest, FreedNumbersAreReusedLastFirst) {
  Location a = touch(root(), "a");
  Location b = touch(root(), "b");
  Location c = touch(root(), "c");
  const uint64_t na = a.inode(), nc = c.inode();
  EXPECT_EQ(na, 2u);
  root().unlink("a", false).unwrap();
  root().unlink("c", false).unwrap();
  a = root();
  c = root();
  EXPECT_EQ(touch(root(), "d").inode(), nc);
  EXPECT_EQ(touch(root(), "e").inode(), na);
  EXPECT_EQ(touch(root(), "f").inode(), 5u);
  // An unlinked file still open keeps its number until its node goes.
  root().unlink("b", false).unwrap();
  EXPECT_EQ(b.metadata().unwrap().nlink, 0u);
  EXPECT_EQ(touch(root(), "g").inode(), 6u);
  b = root();
  EXPECT_EQ(touch(root(), "h").inode(), 3u);
}

TEST_F(TmpfsTest, RefusedChanges) {
  Location d = mkdir(root(), "d");
  touch(d, "x");
  Location e = mkdir(root(), "e");
  Location f = touch(root(), "f");
  struct Case {
    const char* what;
    kerrno::KResult<void> got;
    KErrorKind want;
  };
  Case cases[] = {
      {"rmdir non-empty", root().unlink("d", true), KErrorKind::DirectoryNotEmpty},
      {"dir over non-empty dir", root().rename("e", root(), "d"), KErrorKind::DirectoryNotEmpty},
      {"dir over file", root().rename("e", root(), "f"), KErrorKind::NotADirectory},
      {"file over dir", root().rename("f", root(), "e"), KErrorKind::IsADirectory},
      {"dir into itself", root().rename("d", d, "dd"), KErrorKind::InvalidInput},
      {"missing source", root().rename("nope", root(), "x"), KErrorKind::NotFound},
      {"missing name", root().unlink("nope", false), KErrorKind::NotFound},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.is_err()) << c.what;
    EXPECT_EQ(c.got.unwrap_err(), err(c.want)) << c.what;
  }
  EXPECT_EQ(root().create("f", NodeType::RegularFile, {}).unwrap_err(),
            err(KErrorKind::AlreadyExists));
  EXPECT_EQ(root().link("f", f).unwrap_err(), err(KErrorKind::AlreadyExists));
  EXPECT_EQ(root().link("d2", d).unwrap_err(), err(KErrorKind::OperationNotPermitted));
  // Nothing moved.
  EXPECT_EQ(names(root()), (std::vector<std::string>{".", "..", "d", "e", "f"}));
  EXPECT_EQ(names(d), (std::vector<std::string>{".", "..", "x"}));

  // A removed directory takes no new entries, even through a node still held.
  root().unlink("e", true).unwrap();
  EXPECT_EQ(e.create("y", NodeType::RegularFile, {}).unwrap_err(), err(KErrorKind::NotFound));
}

TEST_F(TmpfsTest, RenameOntoNames) {
  Location f = touch(root(), "f");
  Location g = root().link("g", f).unwrap();
  // Another name of the same inode: nothing changes.
  root().rename("f", root(), "g").unwrap();
  EXPECT_EQ(names(root()), (std::vector<std::string>{".", "..", "f", "g"}));
  EXPECT_EQ(nlink(f), 2u);
  // Over another file: that file loses its link.
  Location h = touch(root(), "h");
  root().rename("f", root(), "h").unwrap();
  EXPECT_EQ(nlink(h), 0u);
  EXPECT_EQ(nlink(g), 2u);
  EXPECT_EQ(names(root()), (std::vector<std::string>{".", "..", "g", "h"}));
  // An empty directory over an empty directory.
  mkdir(root(), "d1");
  mkdir(root(), "d2");
  EXPECT_EQ(nlink(root()), 4u);
  root().rename("d1", root(), "d2").unwrap();
  h = root();
  EXPECT_EQ(nlink(root()), 3u);
}

TEST_F(TmpfsTest, Symlinks) {
  Location l = root().create("l", NodeType::Symlink, {}).unwrap();
  const fs_ng_vfs::FileNode* node = l.entry().as_file().unwrap();
  node->ops->set_symlink("../some/target").unwrap();
  EXPECT_EQ(size(l), 14u);
  EXPECT_EQ(l.metadata().unwrap().blocks, 0u);
  EXPECT_EQ(l.read_link().unwrap().as_str(), "../some/target");
  uint8_t small[4];
  EXPECT_EQ(node->ops->read_at(lib::MutBytes(small, 4), 0).unwrap(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "../s");
}

// `rm -r`: read a few entries, unlink them, read on from the offset of the last one read.
TEST_F(TmpfsTest, ListingResumesAfterUnlinks) {
  for (size_t step = 1; step <= 5; ++step) {
    Location d = mkdir(root(), "d");
    std::vector<std::string> made;
    for (int i = 0; i < 40; ++i) {
      made.push_back(std::to_string(i * 7 % 40));
      touch(d, made.back().c_str());
    }
    std::vector<std::string> seen;
    uint64_t off = 0;
    for (;;) {
      auto got = list(d, off, step);
      if (got.empty()) break;
      for (auto& e : got) {
        off = e.next;
        if (e.name == "." || e.name == "..") continue;
        seen.push_back(e.name);
        d.unlink(e.name.c_str(), false).unwrap();
      }
    }
    EXPECT_EQ(seen, made) << "step " << step;  // creation order, none skipped
    d = root();
    root().unlink("d", true).unwrap();
  }
  EXPECT_EQ(mfs().inode_count(), 1u);
}

TEST_F(TmpfsTest, HardLinksShareOnePageCache) {
  Location f = touch(root(), "f");
  Location g = root().link("g", f).unwrap();
  {
    auto w = kfs::CachedFile::get_or_create(f).unwrap();
    EXPECT_TRUE(w.in_memory());
    EXPECT_EQ(write(w, 4000, "across a page boundary").unwrap(), 22u);
  }
  auto r = kfs::CachedFile::get_or_create(g).unwrap();
  EXPECT_EQ(read(r, 4000, 100), "across a page boundary");
  EXPECT_EQ(size(g), 4022u);
  // du's figures: the pages holding bytes, in 512-byte units; 4096-byte I/O blocks. A
  // length grown past them is a hole and holds none.
  EXPECT_EQ(g.metadata().unwrap().blocks, 8u);
  EXPECT_EQ(g.metadata().unwrap().block_size, 4096u);
  r.set_len(1 << 20).unwrap();
  EXPECT_EQ(g.metadata().unwrap().blocks, 8u);
  EXPECT_EQ(write(r, 1 << 19, "x").unwrap(), 1u);
  EXPECT_EQ(g.metadata().unwrap().blocks, 16u);
  r.set_len(4022).unwrap();
  EXPECT_EQ(root().metadata().unwrap().blocks, 0u);
  // Renamed and unlinked names keep the content while one name is left.
  root().rename("f", root(), "h").unwrap();
  root().unlink("g", false).unwrap();
  Location h = root().lookup_no_follow("h").unwrap();
  auto r2 = kfs::CachedFile::get_or_create(h).unwrap();
  EXPECT_EQ(read(r2, 4000, 6), "across");
}

TEST_F(TmpfsTest, PagesAreCappedAcrossInstances) {
  auto& budget = kapi::vfs::tmp::page_budget();
  const uint64_t old = budget.limit();
  {
    Filesystem other = MemoryFs::new_();
    auto mp2 = Mountpoint::new_root(other);
    Location r2 = Mountpoint::root_location(mp2);
    Location a = touch(root(), "a");
    Location b = touch(r2, "b");
    // Four pages for data beside what the names hold.
    budget.set_limit(4 + (budget.charged_bytes() + 4095) / 4096);
    auto fa = kfs::CachedFile::get_or_create(a).unwrap();
    auto fb = kfs::CachedFile::get_or_create(b).unwrap();
    EXPECT_EQ(write(fa, 0, std::string(3 * 4096, 'a')).unwrap(), 3 * 4096u);
    EXPECT_EQ(write(fb, 0, std::string(4096, 'b')).unwrap(), 4096u);
    EXPECT_EQ(budget.used(), 4u);
    EXPECT_EQ(write(fb, 4096, "x").unwrap_err(), err(KErrorKind::StorageFull));
    EXPECT_EQ(size(b), 4096u);
    // A longer length is a hole: it takes no page, and reads as zeros without taking one.
    fb.set_len(uint64_t(1) << 32).unwrap();
    EXPECT_EQ(read(fb, uint64_t(3) << 30, 3), std::string(3, '\0'));
    EXPECT_EQ(budget.used(), 4u);
    EXPECT_EQ(b.metadata().unwrap().blocks, 8u);
    fb.set_len(4096).unwrap();
    // Truncation gives pages back; removal of the file gives all of them.
    fa.set_len(4096).unwrap();
    EXPECT_EQ(write(fb, 4096, "x").unwrap(), 1u);
    EXPECT_EQ(budget.used(), 3u);
    r2.unmount_all().unwrap();
  }
  EXPECT_EQ(budget.used(), 1u);
  root().unlink("a", false).unwrap();
  budget.set_limit(old);
}

// Names and link targets hold kernel memory no kill frees: they count against the budget,
// and what they hold is no longer there for file pages.
TEST_F(TmpfsTest, NamesAndTargetsCountAgainstTheBudget) {
  auto& budget = kapi::vfs::tmp::page_budget();
  const uint64_t old = budget.limit();
  const uint64_t base = budget.charged_bytes();
  budget.set_limit((base + 4095) / 4096 + 3);
  std::vector<std::string> made;
  kerrno::KResult<Location> r = lib::Err(err(KErrorKind::NoMemory));
  for (;;) {
    std::string n = "name" + std::to_string(made.size());
    r = root().create(lib::StrView(n.data(), n.size()), NodeType::RegularFile,
                      NodePermission{0644});
    if (r.is_err()) break;
    made.push_back(n);
  }
  EXPECT_EQ(r.unwrap_err(), err(KErrorKind::StorageFull));
  EXPECT_GE(made.size(), 8u);
  EXPECT_LE(made.size(), 16u);
  EXPECT_EQ(names(root()).size(), made.size() + 2);  // the refused name is not there
  // The page cache's cap came down: a file gets at most one page now.
  {
    Location f = root().lookup_no_follow(lib::StrView(made[0].data(), made[0].size())).unwrap();
    auto c = kfs::CachedFile::get_or_create(f).unwrap();
    auto w = write(c, 0, std::string(2 * 4096, 'x'));
    ASSERT_TRUE(w.is_ok());
    EXPECT_EQ(*w, 4096u);
  }
  // A rename at the limit still goes through; removal gives everything back.
  root().rename(lib::StrView(made[0].data(), made[0].size()), root(), "a-longer-name").unwrap();
  root().unlink("a-longer-name", false).unwrap();
  for (size_t i = 1; i < made.size(); ++i)
    root().unlink(lib::StrView(made[i].data(), made[i].size()), false).unwrap();
  EXPECT_EQ(budget.charged_bytes(), base);
  // A link's target is charged with it.
  Location l = root().create("l", NodeType::Symlink, {}).unwrap();
  l.entry().as_file().unwrap()->ops->set_symlink(std::string(3000, 't').c_str()).unwrap();
  EXPECT_EQ(budget.charged_bytes(), base + kapi::vfs::tmp::kEntryCost + 1 + 3000);
  root().unlink("l", false).unwrap();
  l = root();
  EXPECT_EQ(budget.charged_bytes(), base);
  budget.set_limit(old);
}

TEST_F(TmpfsTest, Times) {
  g_test_wall_ns = 1000ull * 1000000000ull;
  Location f = touch(root(), "f");
  EXPECT_EQ(f.metadata().unwrap().mtime.secs, 1000u);
  g_test_wall_ns = 2000ull * 1000000000ull;
  {
    auto w = kfs::CachedFile::get_or_create(f).unwrap();
    write(w, 0, "grow").unwrap();
  }
  auto m = f.metadata().unwrap();
  EXPECT_EQ(m.mtime.secs, 2000u);
  EXPECT_EQ(m.ctime.secs, 2000u);
  EXPECT_EQ(root().metadata().unwrap().mtime.secs, 1000u);  // created at 1000
  g_test_wall_ns = 3000ull * 1000000000ull;
  MetadataUpdate u;
  u.mode = NodePermission{0600};
  f.update_metadata(u).unwrap();
  m = f.metadata().unwrap();
  EXPECT_EQ(m.mtime.secs, 2000u);
  EXPECT_EQ(m.ctime.secs, 3000u);
  EXPECT_EQ(m.mode.bits, 0600);
  // A read's access stamp is no change of the inode, and moves the access time only as
  // relatime allows: once past the modification time, not again within a day.
  g_test_wall_ns = 4000ull * 1000000000ull;
  MetadataUpdate at;
  at.atime = fs_ng_vfs::Duration::from_nanos(4000000000000ull);
  at.relatime = true;
  f.update_metadata(at).unwrap();
  EXPECT_EQ(f.metadata().unwrap().ctime.secs, 3000u);
  EXPECT_EQ(f.metadata().unwrap().atime.secs, 4000u);
  at.atime = fs_ng_vfs::Duration::from_nanos(4500000000000ull);
  f.update_metadata(at).unwrap();
  EXPECT_EQ(f.metadata().unwrap().atime.secs, 4000u);
  // An access time set explicitly (utimensat) is a change.
  MetadataUpdate set;
  set.atime = fs_ng_vfs::Duration::from_nanos(5000000000ull);
  f.update_metadata(set).unwrap();
  EXPECT_EQ(f.metadata().unwrap().ctime.secs, 4000u);
  EXPECT_EQ(f.metadata().unwrap().atime.secs, 5u);
  // A new link changes the inode and the directory.
  root().link("g", f).unwrap();
  EXPECT_EQ(f.metadata().unwrap().ctime.secs, 4000u);
  EXPECT_EQ(root().metadata().unwrap().mtime.secs, 4000u);
}

// The mount table procfs lists: every live mount in the order it was made, in Linux's two
// formats; an unmounted one is gone.
TEST_F(TmpfsTest, MountTableTexts) {
  Location tmp = mkdir(root(), "tmp");
  Location deep = mkdir(mkdir(root(), "a"), "b");
  Filesystem second = MemoryFs::new_();
  Filesystem third = MemoryFs::new_();
  auto m2 = tmp.mount(second).unwrap();
  auto m3 = deep.mount(third).unwrap();
  const std::string line = " tmpfs rw,nosuid,nodev,relatime 0 0\n";
  auto text = [](const kerrno::KResult<lib::String>& t) {
    EXPECT_TRUE(t.is_ok());
    return t.is_ok() ? std::string(t->as_str().data(), t->size()) : std::string();
  };
  EXPECT_EQ(text(kapi::vfs::proc::mounts_text(mp_)),
            "tmpfs /" + line + "tmpfs /tmp" + line + "tmpfs /a/b" + line);
  auto dev = [](const lib::Arc<Mountpoint>& m) {
    const uint64_t d = m->device();
    return std::to_string((d >> 8) & 0xfff) + ":" +
           std::to_string((d & 0xff) | ((d >> 12) & ~0xffull));
  };
  EXPECT_EQ(text(kapi::vfs::proc::mountinfo_text(mp_)),
            "21 1 " + dev(mp_) + " / / rw,nosuid,nodev,relatime - tmpfs tmpfs rw\n" + "22 21 " +
                dev(m2) + " / /tmp rw,nosuid,nodev,relatime - tmpfs tmpfs rw\n" + "23 21 " +
                dev(m3) + " / /a/b rw,nosuid,nodev,relatime - tmpfs tmpfs rw\n");
  Mountpoint::root_location(m2).unmount().unwrap();
  m2 = lib::Arc<Mountpoint>();
  EXPECT_EQ(text(kapi::vfs::proc::mounts_text(mp_)), "tmpfs /" + line + "tmpfs /a/b" + line);
}

}  // namespace

// Creating a name that meets a failed allocation, each one in turn (the inode, its content,
// the directory's entries, the VFS entry and its parts): NoMemory, the directory listing,
// the inode count and the link counts as before; then the same call succeeds.
TEST_F(TmpfsTest, NamesMadeAtEveryFailedAllocation) {
  Location dir = mkdir(root(), "dir");
  Location target = touch(root(), "target");
  struct Case {
    const char* name;
    std::function<kerrno::KResult<Location>(const Location&)> op;
  };
  const Case cases[] = {
      {"file",
       [](const Location& d) {
         return d.create("n", NodeType::RegularFile, NodePermission{0644});
       }},
      {"directory",
       [](const Location& d) { return d.create("n", NodeType::Directory, NodePermission{0755}); }},
      {"fifo",
       [](const Location& d) { return d.create("n", NodeType::Fifo, NodePermission{0644}); }},
      {"link", [&](const Location& d) { return d.link("n", target); }},
  };
  for (const Case& c : cases) {
    const auto before = names(dir);
    const size_t inodes = mfs().inode_count();
    const uint64_t dir_links = nlink(dir);
    long n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 200) << c.name;
      lib::testing::alloc_fail_after = n;
      auto made = c.op(dir);
      lib::testing::alloc_fail_after = -1;
      // (An allocation the name cache does without may have failed.)
      if (made.is_ok()) break;
      EXPECT_EQ(made.unwrap_err(), err(KErrorKind::NoMemory)) << c.name << " " << n;
      EXPECT_EQ(names(dir), before) << c.name << " " << n;
      EXPECT_EQ(mfs().inode_count(), inodes) << c.name << " " << n;
      EXPECT_EQ(nlink(dir), dir_links) << c.name << " " << n;
      EXPECT_EQ(nlink(target), 1u) << c.name << " " << n;
      EXPECT_EQ(dir.lookup_no_follow("n").unwrap_err(), err(KErrorKind::NotFound)) << c.name;
    }
    EXPECT_GT(n, 2) << c.name;
    EXPECT_TRUE(dir.lookup_no_follow("n").is_ok()) << c.name;
    dir.unlink("n", std::string(c.name) == "directory").unwrap();
    EXPECT_EQ(names(dir), before) << c.name;
  }
}
