// The ext4 node adapter and the path operations over images made by mke2fs at test time:
// every scenario is flushed and checked with e2fsck -fn and debugfs.
#include "kfs/ext4fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../mm/memspace/test/host_env.h"
#include "../../ext4/test/ext4_test_util.h"
#include "ext4/ext4_inode.h"
#include "fs_ng_vfs/mount.h"
#include "kfs/fs_context.h"
#include "kfs/page_cache.h"

namespace {

using namespace fs_ng_vfs;
using kerrno::KError;
using kerrno::KErrorKind;
using kfs::FsContext;
using kfs::ext4fs::Ext4Filesystem;

std::string str(lib::StrView v) { return std::string(v.data(), v.size()); }
lib::Bytes bytes(const std::string& s) {
  return lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The sizes in bytes of the writes a disk was given.
using WriteLog = std::vector<size_t>;

// An image file as the engine's disk; transfers past a budget fail (failure injection).
class FileDisk final : public ext4::BlockDevice {
 public:
  FileDisk(const std::string& path, long* budget, WriteLog* writes = nullptr)
      : budget_(budget), writes_(writes) {
    fd_ = open(path.c_str(), O_RDWR);
    struct stat st {};
    fstat(fd_, &st);
    sectors_ = uint64_t(st.st_size) / 512;
  }
  ~FileDisk() override { close(fd_); }
  ext4::Ext4Result<size_t> read_blocks(uint64_t first, lib::Slice<uint8_t> buf) override {
    if (spend()) return lib::Err(ext4::Ext4Error{5, nullptr});
    if (reads) ++*reads;
    if (pread(fd_, buf.data(), buf.size(), off_t(first * 512)) != ssize_t(buf.size()))
      return lib::Err(ext4::Ext4Error{5, nullptr});
    return buf.size();
  }
  ext4::Ext4Result<size_t> write_blocks(uint64_t first, lib::Slice<const uint8_t> buf) override {
    if (spend()) return lib::Err(ext4::Ext4Error{5, nullptr});
    if (fail_write && --*fail_write == 0) return lib::Err(ext4::Ext4Error{5, nullptr});
    if (pwrite(fd_, buf.data(), buf.size(), off_t(first * 512)) != ssize_t(buf.size()))
      return lib::Err(ext4::Ext4Error{5, nullptr});
    if (writes_) writes_->push_back(buf.size());
    if (places) places->push_back({first, buf.size() / 512});
    if (contents) contents->emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  uint64_t num_blocks() override { return sectors_; }
  ext4::Ext4Result<void> flush() override {
    if (flush_marks) flush_marks->push_back(places ? places->size() : 0);
    return lib::Ok();
  }
  // Counts writes down; the one that brings it to 0 fails (null or 0: none fails).
  long* fail_write = nullptr;
  // Where each write went: first sector and sector count.
  std::vector<std::pair<uint64_t, uint64_t>>* places = nullptr;
  // What each write carried (null: not kept).
  std::vector<std::vector<uint8_t>>* contents = nullptr;
  // The transfers read so far (null: not counted).
  size_t* reads = nullptr;
  // At each disk flush, the count of writes in `places` before it (null: not kept).
  std::vector<size_t>* flush_marks = nullptr;

 private:
  bool spend() {
    if (!budget_ || *budget_ < 0) return false;
    if (*budget_ == 0) return true;
    --*budget_;
    return false;
  }
  int fd_;
  uint64_t sectors_;
  long* budget_;
  WriteLog* writes_;
};

// Takes the ordered flush's transfers without waiting: each is made on the disk when the
// flush waits for it, after `during` ran (the engine lock is free meanwhile, as on the
// kernel's disk while the device works).
class AsyncFileDisk final : public kfs::ext4fs::AsyncDisk {
 public:
  explicit AsyncFileDisk(FileDisk* disk) : disk_(disk) {}
  bool start_write(uint64_t first, lib::Slice<const uint8_t> buf) override {
    write_ = true;
    first_ = first;
    data_.assign(buf.begin(), buf.end());
    return true;
  }
  bool start_flush() override {
    write_ = false;
    return true;
  }
  KResult<void> wait(Ext4Filesystem& fs) override {
    ++waits;
    if (during) during();
    auto g = fs.lock();
    bool ok = write_ ? disk_->write_blocks(first_, {data_.data(), data_.size()}).is_ok()
                     : disk_->flush().is_ok();
    if (!ok) return lib::Err(KErrorKind::Io);
    return lib::Ok();
  }
  std::function<void()> during;
  size_t waits = 0;

 private:
  FileDisk* disk_;
  bool write_ = false;
  uint64_t first_ = 0;
  std::vector<uint8_t> data_;
};

class FixedHal final : public ext4::SystemHal {
 public:
  lib::Option<ext4::Timespec> now() override { return ext4::Timespec{1700000123, 456}; }
};
FixedHal g_hal;

struct Image {
  std::string kind;  // e.g. "4k"
  std::string opts;  // mke2fs options
  std::string size;
};

// A mounted volume with its root location; unmount() flushes and unmounts.
struct Vol {
  std::string path;
  long budget = -1;     // transfers allowed before failures (-1: no limit)
  long fail_write = 0;  // the write that fails, counted from the next one (0: none)
  std::vector<std::pair<uint64_t, uint64_t>> places;  // of the writes, while `log_places`
  std::vector<std::vector<uint8_t>> contents;         // the writes' bytes, in `places` order
  WriteLog writes;
  size_t reads = 0;                      // read transfers
  std::vector<size_t> flush_marks;       // at each disk flush, the size of `places`
  std::unique_ptr<AsyncFileDisk> async;  // with `unlocked`: the flushes wait unlocked
  lib::Option<Filesystem> fs;
  lib::Option<lib::Arc<Mountpoint>> mp;
  lib::Option<Location> root;

  explicit Vol(std::string p, uint32_t cache = 256, bool unlocked = false) : path(std::move(p)) {
    memspace_test::ensure_heap();
    auto disk = lib::Box<FileDisk>::make(path, &budget, &writes);
    disk->fail_write = &fail_write;
    disk->places = &places;
    disk->contents = &contents;
    disk->reads = &reads;
    disk->flush_marks = &flush_marks;
    if (unlocked) async = std::make_unique<AsyncFileDisk>(disk.get());
    auto made = Ext4Filesystem::new_(lib::Box<ext4::BlockDevice>(std::move(disk)), &g_hal, cache,
                                     async.get());
    EXPECT_TRUE(made.is_ok()) << (made.is_err() ? made.unwrap_err().code() : 0);
    if (made.is_err()) return;
    fs = std::move(*made);
    mp = Mountpoint::new_root(*fs);
    root = Mountpoint::root_location(*mp);
  }
  ~Vol() { unmount(); }
  KResult<void> flush() { return fs->ops->flush(); }
  void unmount() {
    if (!root) return;
    budget = -1;
    (void)root->unmount_all();
    EXPECT_TRUE(flush().is_ok());
    root = lib::None;
    mp = lib::None;
    fs = lib::None;
  }
  FsContext ctx() { return FsContext(*root); }
  kfs::FsOperations ops() { return ctx().operations(); }
  Location at(const char* p) { return ctx().resolve_no_follow(p).unwrap(); }
  KError err(const char* p) {
    auto r = ctx().resolve_no_follow(p);
    return r.is_err() ? r.unwrap_err() : KError();
  }
  FileNodeOps& file(const char* p) { return *at(p).entry().as_file().unwrap()->ops; }
  void write(const char* p, const std::string& s, uint64_t off = 0) {
    ASSERT_EQ(file(p).write_at(bytes(s), off).unwrap(), s.size());
  }
  std::string read(const char* p) {
    std::string s(size_t(at(p).len().unwrap()), '\0');
    size_t n = file(p).read_at({reinterpret_cast<uint8_t*>(s.data()), s.size()}, 0).unwrap();
    s.resize(n);
    return s;
  }
};

std::string make(const Image& im) {
  std::string path = ext4test::temp_dir() + "/" + im.kind + ".img";
  ext4test::make_image(path, im.size, im.opts);
  return path;
}

void expect_clean(const std::string& path) {
  std::string out;
  EXPECT_EQ(ext4test::fsck(path, &out), 0) << out;
  EXPECT_EQ(out.find("Fix? no"), std::string::npos) << out;
}

lib::StrView sv(const std::string& s) { return lib::StrView(s.data(), s.size()); }

std::string dbg(const std::string& path, const std::string& req) {
  return ext4test::debugfs(path, req);
}

const Image kImages[] = {
    {"4k", "-t ext4 -b 4096", "16M"},
    {"1k", "-t ext4 -b 1024", "8M"},
    {"nocsum", "-t ext4 -b 4096 -O ^metadata_csum", "16M"},
    {"nofiletype", "-t ext4 -b 1024 -O ^filetype,^metadata_csum", "8M"},
};

class Ext4Scenario : public ::testing::TestWithParam<Image> {};

// The everyday operations on each kind of volume, checked by e2fsck and debugfs.
TEST_P(Ext4Scenario, OperationsLeaveAConsistentVolume) {
  const Image im = GetParam();
  const std::string path = make(im);
  const uint32_t B = im.opts.find("1024") != std::string::npos ? 1024 : 4096;
  {
    Vol v(path);
    auto ops = v.ops();
    // Directories and files.
    Location a = ops.create_dir("a", NodePermission{0755}).unwrap();
    ops.create_dir("a/sub", NodePermission{0700}).unwrap();
    ops.create_dir("b", NodePermission{0755}).unwrap();
    EXPECT_EQ(ops.create_dir("a", NodePermission{}).unwrap_err(),
              KError(KErrorKind::AlreadyExists));
    EXPECT_EQ(ops.create_dir("none/x", NodePermission{}).unwrap_err(),
              KError(KErrorKind::NotFound));
    EXPECT_EQ(a.metadata().unwrap().nlink, 3u);
    EXPECT_EQ(v.at("/").metadata().unwrap().nlink, 5u);  // ".", "..", lost+found, a, b
    ops.write("a/f", bytes("hello")).unwrap();
    EXPECT_EQ(v.read("a/f"), "hello");
    EXPECT_EQ(v.at("a/f").len().unwrap(), 5u);  // not a whole block
    ops.write("a/f", bytes("hi")).unwrap();     // truncates
    EXPECT_EQ(v.read("a/f"), "hi");
    // A write crossing a block end, a sparse write, growing and shrinking.
    ops.write("big", bytes(std::string(B + 100, 'x'))).unwrap();
    v.write("big", "YZ", B - 1);
    std::string big = v.read("big");
    EXPECT_EQ(big.size(), B + 100);
    EXPECT_EQ(big.substr(B - 2, 4), "xYZx");
    ops.write("sparse", bytes("")).unwrap();
    v.write("sparse", "end", 5 * uint64_t(B) + 7);
    std::string sp = v.read("sparse");
    EXPECT_EQ(sp.size(), 5 * B + 10);
    EXPECT_EQ(sp.substr(0, 5 * B + 7), std::string(5 * B + 7, '\0'));
    ops.write("grow", bytes(std::string(100, 'g'))).unwrap();
    v.file("grow").set_len(5000).unwrap();
    std::string g = v.read("grow");
    EXPECT_EQ(g, std::string(100, 'g') + std::string(4900, '\0'));
    v.file("grow").set_len(3).unwrap();
    v.file("grow").set_len(10).unwrap();
    EXPECT_EQ(v.read("grow"), std::string("ggg") + std::string(7, '\0'));
    // Appends.
    auto [n, end] = v.file("a/f").append(bytes("!!!")).unwrap();
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(end, 5u);
    // Links.
    v.root->link("h", v.at("a/f")).unwrap();
    EXPECT_EQ(v.at("h").metadata().unwrap().nlink, 2u);
    EXPECT_EQ(v.root->link("d", v.at("a")).unwrap_err(), KError(KErrorKind::IsADirectory));
    // Symbolic links: in the inode, one block, and too long.
    std::string t59(59, 's'), t60(60, 'l');
    ops.symlink(sv(t59), "s59").unwrap();
    ops.symlink(sv(t60), "s60").unwrap();
    EXPECT_EQ(str(v.at("s59").read_link().unwrap().as_str()), t59);
    EXPECT_EQ(str(v.at("s60").read_link().unwrap().as_str()), t60);
    EXPECT_EQ(v.at("s59").metadata().unwrap().blocks, 0u);
    EXPECT_GT(v.at("s60").metadata().unwrap().blocks, 0u);
    EXPECT_EQ(ops.symlink(sv(std::string(B + 1, 'z')), "slong").unwrap_err(),
              KError(KErrorKind::NameTooLong));
    EXPECT_EQ(v.err("slong"), KError(KErrorKind::NotFound));  // no empty link left
    EXPECT_EQ(ops.symlink("x", "s59").unwrap_err(), KError(KErrorKind::AlreadyExists));
    // Renames: within a directory, across, over a file, a directory across parents.
    v.root->rename("big", *v.root, "big2").unwrap();
    v.at("a").rename("f", v.at("b"), "f2").unwrap();
    ops.write("b/victim", bytes("old")).unwrap();
    v.root->rename("grow", v.at("b"), "victim").unwrap();
    EXPECT_EQ(v.read("b/victim"), std::string("ggg") + std::string(7, '\0'));
    v.at("a").rename("sub", v.at("b"), "sub2").unwrap();
    EXPECT_EQ(v.at("a").metadata().unwrap().nlink, 2u);
    EXPECT_EQ(v.at("b").metadata().unwrap().nlink, 3u);
    EXPECT_EQ(v.at("b/sub2/..").inode(), v.at("b").inode());
    // The same inode under both names: nothing changes.
    v.root->rename("h", v.at("b"), "f2").unwrap();
    EXPECT_EQ(v.at("h").metadata().unwrap().nlink, 2u);
    // Type mismatches change nothing.
    ops.create_dir("c", NodePermission{0755}).unwrap();
    EXPECT_EQ(v.root->rename("c", *v.root, "s59").unwrap_err(), KError(KErrorKind::NotADirectory));
    EXPECT_EQ(v.root->rename("s59", *v.root, "c").unwrap_err(), KError(KErrorKind::IsADirectory));
    EXPECT_EQ(v.root->rename("c", *v.root, "b").unwrap_err(),
              KError(KErrorKind::DirectoryNotEmpty));
    EXPECT_EQ(str(v.at("s59").read_link().unwrap().as_str()), t59);
    // Unlinks.
    EXPECT_EQ(ops.remove_dir("b").unwrap_err(), KError(KErrorKind::DirectoryNotEmpty));
    ops.remove_file("s60").unwrap();
    ops.remove_dir("c").unwrap();
    EXPECT_EQ(ops.remove_dir("/").unwrap_err(), KError(KErrorKind::ResourceBusy));
    EXPECT_EQ(ops.remove_file("/").unwrap_err(), KError(KErrorKind::IsADirectory));
    // Owners keep all 32 bits; modes keep the type.
    MetadataUpdate u;
    u.owner = Owner{70000, 70001};
    u.mode = NodePermission{0640};
    v.at("b/victim").update_metadata(u).unwrap();
    Metadata m = v.at("b/victim").metadata().unwrap();
    EXPECT_EQ(m.uid, 70000u);
    EXPECT_EQ(m.gid, 70001u);
    EXPECT_EQ(m.mode.bits, 0640);
    EXPECT_EQ(m.node_type, NodeType::RegularFile);
    // Subdirectories are directories also where entries keep no type.
    EXPECT_TRUE(v.at("b/sub2").is_dir());
    // A listing resumes behind the last entry taken.
    std::vector<std::string> names;
    uint64_t next = 0;
    for (;;) {
      auto one = [&](lib::StrView nm, uint64_t, NodeType, uint64_t off) {
        names.push_back(str(nm));
        next = off;
        return true;
      };
      size_t got = 0;
      auto first = [&](lib::StrView nm, uint64_t ino, NodeType t, uint64_t off) {
        if (got++) return false;
        return one(nm, ino, t, off);
      };
      FnSink<decltype(first)> sink(first);
      if (v.at("b").read_dir(next, sink).unwrap() == 0) break;
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f2", "victim", "sub2"}));
  }
  expect_clean(path);
  EXPECT_NE(dbg(path, "cat /b/f2").find("hi!!!"), std::string::npos);
  std::string st = dbg(path, "stat /b/victim");
  EXPECT_NE(st.find("User: 70000"), std::string::npos) << st;
  EXPECT_NE(st.find("Group: 70001"), std::string::npos) << st;
  EXPECT_NE(st.find("Size: 10"), std::string::npos) << st;
  EXPECT_NE(dbg(path, "stat /b/sub2").find("Links: 2"), std::string::npos);
  std::string ls = dbg(path, "ls -l /");
  for (const char* name : {"big2", "sparse", "h", "s59", "a", "b"})
    EXPECT_NE(ls.find(name), std::string::npos) << name << "\n" << ls;
  EXPECT_EQ(ls.find("s60"), std::string::npos);
  EXPECT_EQ(ls.find(" grow"), std::string::npos);
  EXPECT_NE(dbg(path, "stat /s59").find("Fast link dest: \"" + std::string(59, 's')),
            std::string::npos);

  // A second mount reads everything back.
  Vol again(path);
  EXPECT_EQ(again.read("b/f2"), "hi!!!");
  EXPECT_EQ(again.read("big2").substr(B - 2, 4), "xYZx");
  EXPECT_EQ(str(again.at("s59").read_link().unwrap().as_str()), std::string(59, 's'));
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext4Scenario, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return info.param.kind; });

// Frees are held back until a flush puts the change that made them on the disk.
uint64_t free_inodes(Vol& v) {
  v.fs->ops->flush().unwrap();
  return v.fs->stat().unwrap().free_file_count;
}

// The last name of an open file goes: the file keeps working and is freed with its last node.
TEST(Ext4Adapter, UnlinkWhileOpenFreesAtLastNode) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    auto ops = v.ops();
    ops.write("f", bytes("data")).unwrap();
    ops.write("g", bytes("other")).unwrap();
    const uint64_t before = free_inodes(v);
    {
      Location f = v.at("f");
      Location alias = v.at("g");
      v.root->link("g2", v.at("g")).unwrap();
      ops.remove_file("f").unwrap();
      EXPECT_EQ(v.err("f"), KError(KErrorKind::NotFound));
      FileNodeOps& node = *f.entry().as_file().unwrap()->ops;
      EXPECT_EQ(node.write_at(bytes("more"), 4).unwrap(), 4u);
      std::string back(8, '\0');
      EXPECT_EQ(node.read_at({reinterpret_cast<uint8_t*>(back.data()), 8}, 0).unwrap(), 8u);
      EXPECT_EQ(back, "datamore");
      EXPECT_EQ(free_inodes(v), before);  // still allocated
      // One of two names: nothing is freed, the other name stays.
      ops.remove_file("g").unwrap();
      EXPECT_EQ(v.read("g2"), "other");
      EXPECT_EQ(alias.metadata().unwrap().nlink, 1u);
      // A new file does not get the open file's inode.
      ops.write("h", bytes("new")).unwrap();
      EXPECT_NE(v.at("h").inode(), f.inode());
    }
    EXPECT_EQ(free_inodes(v), before);  // f freed, h made
  }
  expect_clean(path);
}

// A directory removed while still held (a working directory, an open descriptor) takes no
// new names, before and after the flush that drops its inode: creating, linking or moving
// anything into it is NotFound, and the volume stays clean.
// The write-back's idle trim: clean blocks unused for the given number of calls leave the
// cache, blocks used since stay, and dirty ones stay until the flush writes them.
TEST(Ext4Adapter, IdleCleanBlocksLeaveTheCacheDirtyOnesStay) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path, 4096);
    auto ops = v.ops();
    for (int i = 0; i < 200; ++i)
      ops.create_dir(("d" + std::to_string(i)).c_str(), NodePermission{0755}).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    Ext4Filesystem& fs = Ext4Filesystem::of(*v.fs);
    // Nothing is idle before the marks cover the periods.
    EXPECT_EQ(fs.drop_idle_cache(2), 0u);
    EXPECT_EQ(fs.drop_idle_cache(2), 0u);
    ops.write("d7/f", bytes("kept")).unwrap();  // made dirty after the marks
    ops.write("g", bytes("kept too")).unwrap();
    EXPECT_GT(fs.drop_idle_cache(2), 10u);
    EXPECT_EQ(fs.drop_idle_cache(2), 0u);
    EXPECT_EQ(v.read("d7/f"), "kept");
    ops.create_dir("d199/x", NodePermission{0755}).unwrap();
  }
  expect_clean(path);
  Vol again(path);
  EXPECT_EQ(again.read("d7/f"), "kept");
  EXPECT_EQ(again.read("g"), "kept too");
  EXPECT_TRUE(again.at("d199/x").entry().is_dir());
}

TEST(Ext4Adapter, RemovedDirectoryTakesNoNewNames) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    auto ops = v.ops();
    ops.create_dir("d", NodePermission{0755}).unwrap();
    ops.write("f", bytes("data")).unwrap();
    Location d = v.at("d");
    ops.remove_dir("d").unwrap();
    for (int flushed = 0; flushed < 2; ++flushed) {
      SCOPED_TRACE(flushed);
      const KError gone(KErrorKind::NotFound);
      auto err = [](auto r) { return r.is_err() ? r.unwrap_err() : KError(); };
      EXPECT_EQ(err(d.create("x", NodeType::RegularFile, NodePermission{0644})), gone);
      EXPECT_EQ(err(d.create("sub", NodeType::Directory, NodePermission{0755})), gone);
      EXPECT_EQ(err(d.create("l", NodeType::Symlink, NodePermission{0777})), gone);
      EXPECT_EQ(err(d.link("y", v.at("f"))), gone);
      EXPECT_EQ(err(v.root->rename("f", d, "f")), gone);
      EXPECT_EQ(v.read("f"), "data");
      ASSERT_TRUE(v.flush().is_ok());
    }
  }
  expect_clean(path);
}

// A file whose last block is partly used, read from a fresh mount: with room in the buffer
// the last block comes in the same transfer as the others and the bytes past the end read as
// zeros; without room it is read on its own. Either way the content is the file's.
TEST(Ext4Adapter, LastBlockReadWithTheRestWhenTheBufferHasRoom) {
  const std::string path = make(kImages[0]);
  const size_t len = 3 * 4096 + 100;
  std::string data(4 * 4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  {
    Vol v(path);
    v.ops().write("f", bytes(data)).unwrap();
    v.file("f").set_len(len).unwrap();
  }
  struct Case {
    size_t room;       // buffer bytes
    size_t transfers;  // read transfers the read takes
  } cases[] = {{4 * 4096, 1}, {len, 2}};
  for (const Case& c : cases) {
    Vol v(path);
    FileNodeOps& f = v.file("f");
    std::string buf(c.room, '\xee');
    const size_t before = v.reads;
    EXPECT_EQ(f.read_at({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0).unwrap(), len);
    EXPECT_EQ(v.reads - before, c.transfers) << "room " << c.room;
    EXPECT_EQ(buf.substr(0, len), data.substr(0, len)) << "room " << c.room;
    EXPECT_EQ(size_t(std::count(buf.begin() + len, buf.end(), '\0')), c.room - len)
        << "room " << c.room;
  }
  expect_clean(path);
}

// A disk that fails at every transfer in turn during create and rename: each failure leaves
// a volume e2fsck finds clean, and the operation either happened or did not. (The nodes stay
// alive until the disk works again, so a replaced file is freed then.)
TEST(Ext4Adapter, FailuresAtEveryStepLeaveACleanVolume) {
  const std::string pristine = make(kImages[0]);
  {
    Vol v(pristine);
    auto ops = v.ops();
    ops.create_dir("a", NodePermission{0755}).unwrap();
    ops.create_dir("a/d", NodePermission{0755}).unwrap();
    ops.create_dir("b", NodePermission{0755}).unwrap();
    ops.write("a/f", bytes("file")).unwrap();
    ops.write("b/t", bytes("target")).unwrap();
  }
  struct Op {
    const char* name;
    KResult<void> (*run)(const Location& a, const Location& b);
  } ops[] = {
      {"create file",
       [](const Location& a, const Location&) -> KResult<void> {
         TRY(a.create("new", NodeType::RegularFile, NodePermission{}));
         return lib::Ok();
       }},
      {"create dir",
       [](const Location& a, const Location&) -> KResult<void> {
         TRY(a.create("newdir", NodeType::Directory, NodePermission{}));
         return lib::Ok();
       }},
      {"rename across", [](const Location& a, const Location& b) { return a.rename("f", b, "g"); }},
      {"rename over", [](const Location& a, const Location& b) { return a.rename("f", b, "t"); }},
      {"rename dir", [](const Location& a, const Location& b) { return a.rename("d", b, "d2"); }},
  };
  for (const Op& op : ops) {
    bool done = false;
    for (long budget = 0; !done && budget < 200; ++budget) {
      const std::string path = pristine + ".try";
      ASSERT_EQ(ext4test::run("cp '" + pristine + "' '" + path + "'"), 0);
      {
        Vol v(path, 16);
        // Looked up before the failures start.
        Location a = v.at("a"), b = v.at("b"), t = v.at("b/t"), f = v.at("a/f");
        v.budget = budget;
        done = op.run(a, b).is_ok();
        v.budget = -1;
      }
      std::string out;
      int rc = ext4test::fsck(path, &out);
      EXPECT_TRUE(rc == 0 && out.find("Fix? no") == std::string::npos)
          << op.name << " failing after " << budget << " transfers:\n"
          << out;
      if (rc != 0) return;
    }
    EXPECT_TRUE(done) << op.name;
  }
}

// The flush after many creates writes the new inodes' table blocks, which lie side by side,
// in transfers of several blocks, not one transfer per block; the volume stays clean.
TEST(Ext4Adapter, FlushWritesNeighbouringMetadataBlocksTogether) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path, 1024);
    ASSERT_TRUE(v.flush().is_ok());
    auto ops = v.ops();
    ops.create_dir("d", NodePermission{0755}).unwrap();
    Location d = v.at("d");
    for (int i = 0; i < 400; ++i) {
      const std::string name = "f" + std::to_string(i);
      d.create(sv(name), NodeType::RegularFile, NodePermission{0644}).unwrap();
    }
    v.writes.clear();
    ASSERT_TRUE(v.flush().is_ok());
    // 400 inodes of 256 bytes fill 25 table blocks of 4 KiB.
    size_t blocks = 0;
    for (size_t w : v.writes) blocks += w / 4096;
    EXPECT_GE(blocks, 25u);
    EXPECT_LE(v.writes.size(), blocks / 4) << "blocks: " << blocks;
  }
  expect_clean(path);
}

// Inodes spread over more groups than the engine remembers inode-table places for (80 groups
// of 24 inodes): each look-up, in an order that hops between groups whose places share a
// slot, finds its own inode, before and after a remount.
TEST(Ext4Adapter, InodesOfManyGroupsEachFoundInTheirOwnTable) {
  const Image many_groups{"groups", "-t ext4 -b 1024 -g 512 -N 2048", "40M"};
  const std::string path = make(many_groups);
  constexpr int kFiles = 1800;
  std::vector<uint64_t> inos(kFiles);
  auto check_all = [&](Vol& v) {
    for (int k = 0; k < kFiles; ++k) {
      const int i = int((int64_t(k) * 7919) % kFiles);
      const std::string name = "f" + std::to_string(i);
      auto m = v.at(name.c_str()).metadata();
      ASSERT_TRUE(m.is_ok()) << name;
      EXPECT_EQ(m->inode, inos[i]) << name;
      EXPECT_EQ(m->size, name.size()) << name;
    }
  };
  {
    Vol v(path);
    auto ops = v.ops();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      ops.write(sv(name), bytes(name)).unwrap();
      inos[i] = v.at(name.c_str()).inode();
    }
    EXPECT_GT(inos[kFiles - 1] / 24, 64u);  // the last ones lie past group 64
    check_all(v);
  }
  {
    Vol v(path);
    check_all(v);
  }
  expect_clean(path);
}

// Volumes the engine must not change: a journal that needs recovery, and blocks above 4096
// bytes. Both mount read-only, read, refuse changes and leave the image as it was.
TEST(Ext4Adapter, ReadOnlyVolumes) {
  const std::string stage = ext4test::temp_dir();
  ASSERT_EQ(ext4test::run("mkdir '" + stage + "/d' && printf kept > '" + stage + "/d/f'"), 0);
  const Image cases[] = {{"journal", "-t ext4 -b 4096 -d '" + stage + "'", "16M"},
                         {"64k", "-t ext4 -b 65536 -d '" + stage + "'", "32M"}};
  for (const Image& im : cases) {
    const std::string path = make(im);
    if (im.kind == "journal") ext4test::debugfs(path, "feature needs_recovery", true);
    const std::vector<uint8_t> before = ext4test::read_file(path);
    {
      Vol v(path);
      EXPECT_EQ(v.read("d/f"), "kept") << im.kind;
      EXPECT_EQ(v.ops().write("d/g", bytes("x")).unwrap_err(),
                KError(KErrorKind::ReadOnlyFilesystem))
          << im.kind;
      EXPECT_EQ(v.file("d/f").write_at(bytes("y"), 0).unwrap_err(),
                KError(KErrorKind::ReadOnlyFilesystem));
      EXPECT_EQ(v.ops().remove_file("d/f").unwrap_err(), KError(KErrorKind::ReadOnlyFilesystem));
    }
    EXPECT_TRUE(ext4test::read_file(path) == before) << im.kind;
  }
}

// The file system itself refuses to move a directory below itself (the directory layer checks
// by entries; this is the check by inodes underneath).
TEST(Ext4Adapter, DirectoryNeverMovesBelowItself) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    v.ops().create_dir("a", NodePermission{0755}).unwrap();
    v.ops().create_dir("a/b", NodePermission{0755}).unwrap();
    v.ops().create_dir("a/b/c", NodePermission{0755}).unwrap();
    DirNode* root = v.at("/").entry().as_dir().unwrap();
    DirNode* c = v.at("a/b/c").entry().as_dir().unwrap();
    EXPECT_EQ(root->ops().rename("a", *c, "a").unwrap_err(), KError(KErrorKind::InvalidInput));
    EXPECT_TRUE(v.at("a/b/c").is_dir());
  }
  expect_clean(path);
}

// A directory moves into and out of an indexed directory: the walk up from the destination
// and the fix of the moved directory's ".." both find ".." in the index root's block.
TEST(Ext4Adapter, DirectoriesMoveIntoAndOutOfIndexedDirectories) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    auto ops = v.ops();
    ops.create_dir("big", NodePermission{0755}).unwrap();
    ops.create_dir("big/inner", NodePermission{0755}).unwrap();
    for (int i = 0; i < 200; i++)
      ops.write(("big/name-with-some-length-" + std::to_string(i)).c_str(), bytes("")).unwrap();
    ops.create_dir("a", NodePermission{0755}).unwrap();
    ops.create_dir("a/d", NodePermission{0755}).unwrap();
    v.at("a").rename("d", v.at("big"), "d").unwrap();
    v.at("big").rename("inner", v.at("a"), "inner").unwrap();
    EXPECT_TRUE(v.at("big/d").is_dir());
    EXPECT_TRUE(v.at("a/inner").is_dir());
    EXPECT_EQ(v.at("big").metadata().unwrap().nlink, 3u);
    EXPECT_EQ(v.at("a").metadata().unwrap().nlink, 3u);
  }
  EXPECT_NE(dbg(path, "htree big").find("Root node dump"), std::string::npos);
  EXPECT_NE(dbg(path, "ls -l big/d").find(" .."), std::string::npos);
  expect_clean(path);
}

// A directory whose link count says "many subdirectories" (1, dir_nlink) keeps it when a
// subdirectory goes or moves away.
TEST(Ext4Adapter, ManyLinksCountStays) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    v.ops().create_dir("a", NodePermission{0755}).unwrap();
    v.ops().create_dir("a/s1", NodePermission{0755}).unwrap();
    v.ops().create_dir("a/s2", NodePermission{0755}).unwrap();
    v.ops().create_dir("b", NodePermission{0755}).unwrap();
  }
  ext4test::debugfs(path, "sif /a links_count 1", true);
  Vol v(path);
  v.ops().remove_dir("a/s1").unwrap();
  v.at("a").rename("s2", v.at("b"), "s2").unwrap();
  EXPECT_EQ(v.at("a").metadata().unwrap().nlink, 1u);
  EXPECT_EQ(v.at("b").metadata().unwrap().nlink, 3u);
}

// New files after a damaged file was cut or removed: eight of 8 KiB, so the allocator
// hands out whatever the release left free.
void write_new_files(Vol& v) {
  for (int i = 0; i < 8; i++)
    v.ops().write(("n" + std::to_string(i)).c_str(), bytes(std::string(8192, 'n'))).unwrap();
}

// `name` still holds `data`, and e2fsck finds no block claimed twice or in use yet free.
void expect_file_kept(const std::string& path, const std::string& name, const std::string& data) {
  EXPECT_NE(dbg(path, "cat " + name).find(data), std::string::npos);
  std::string out;
  ext4test::fsck(path, &out);
  EXPECT_EQ(out.find("multiply-claimed"), std::string::npos) << out;
  EXPECT_FALSE(std::regex_search(out, std::regex(R"(bitmap differences:.*\+)"))) << out;
}

// A damaged block map naming the volume's own structures (the descriptor block, the
// reserved descriptor blocks, the block bitmap, the inode table) or blocks that are free:
// reading the structures fails, and cutting or removing the file leaks its blocks instead
// of freeing those, so nothing is handed out twice.
TEST(Ext4Adapter, BlockMapsNamingMetadataOrFreeBlocksAreNotFreed) {
  const std::string base = make(kImages[0]);
  {
    Vol v(base);
    v.ops().write("f", bytes(std::string(3 * 4096, 'f'))).unwrap();
  }
  std::string dump;
  ASSERT_EQ(ext4test::run("/usr/sbin/dumpe2fs '" + base + "' 2>/dev/null", &dump), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Block bitmap at (\d+))")));
  const std::string bitmap = m[1];
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Inode table at (\d+)-)")));
  const std::string itable = m[1];
  // The blocks after f's, free: the next allocations take them.
  const std::string last = dbg(base, "bmap /f 2");
  ASSERT_TRUE(std::regex_search(last, m, std::regex(R"((\d+)\s*$)"))) << last;
  const std::string free_after = std::to_string(std::stoul(m[1]) + 1);
  struct Case {
    std::string start;
    bool metadata;
  };
  for (const Case& c : {Case{"1", true}, Case{"2", true}, Case{bitmap, true}, Case{itable, true},
                        Case{free_after, false}}) {
    SCOPED_TRACE("extent at block " + c.start);
    const std::string path = base + "." + c.start;
    ASSERT_EQ(ext4test::run("cp '" + base + "' '" + path + "'"), 0);
    ext4test::debugfs(path, "sif /f block[5] " + c.start, true);
    {
      Vol v(path);
      uint8_t buf[4096];
      if (c.metadata)
        EXPECT_EQ(v.file("f").read_at({buf, sizeof(buf)}, 0).unwrap_err(), KError(KErrorKind::Io));
      EXPECT_TRUE(v.file("f").set_len(0).is_err());
      (void)v.ops().remove_file("f");
      // Allocations afterwards find only free blocks and inodes.
      write_new_files(v);
    }
    std::string out;
    ext4test::fsck(path, &out);
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(bitmap differences:.*\+)"))) << out;
    EXPECT_EQ(out.find("multiply-claimed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Resize inode not valid"), std::string::npos) << out;
    EXPECT_NE(dbg(path, "cat /n7").find(std::string(8192, 'n')), std::string::npos);
  }
}

// An extent whose length was damaged to reach past the file's size into the next file's
// blocks: cutting or removing the file frees only the blocks its size covers, so the next
// file keeps its blocks when new files are written.
TEST(Ext4Adapter, ExtentGrownPastTheSizeFreesNoOtherFilesBlocks) {
  const std::string base = make(kImages[0]);
  const std::string b_data(8 * 4096, 'b');
  {
    Vol v(base);
    v.ops().write("a", bytes(std::string(3 * 4096, 'a'))).unwrap();
    v.ops().write("b", bytes(b_data)).unwrap();
  }
  std::smatch m;
  const std::string a_last = dbg(base, "bmap /a 2"), b_first = dbg(base, "bmap /b 0");
  ASSERT_TRUE(std::regex_search(a_last, m, std::regex(R"((\d+)\s*$)"))) << a_last;
  const uint64_t after_a = std::stoull(m[1]) + 1;
  ASSERT_TRUE(std::regex_search(b_first, m, std::regex(R"((\d+)\s*$)"))) << b_first;
  ASSERT_EQ(std::stoull(m[1]), after_a) << "b does not follow a";
  // The first extent's length (the low half of i_block[4]): a's 3 blocks and b's 8.
  ext4test::debugfs(base, "sif /a block[4] 11", true);
  struct Case {
    const char* what;
    bool remove;
  };
  for (const Case& c : {Case{"cut to one block", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.what);
    const std::string path = base + (c.remove ? ".rm" : ".cut");
    ASSERT_EQ(ext4test::run("cp '" + base + "' '" + path + "'"), 0);
    {
      Vol v(path);
      if (c.remove)
        v.ops().remove_file("a").unwrap();
      else
        v.file("a").set_len(4096).unwrap();
      v.flush().unwrap();
      write_new_files(v);
    }
    expect_file_kept(path, "/b", b_data);
  }
}

// A leaf of a file's extent tree whose first extent was grown (inside the file's size) over
// the next file's blocks, its checksum left failing: the leaf is not used, so removing the
// file frees none of the next file's blocks.
TEST(Ext4Adapter, ExtentLeafFailingItsChecksumFreesNothing) {
  const std::string path = make(kImages[0]);
  const std::string b_data(4 * 4096, 'b');
  {
    Vol v(path);
    // a: block 0, then b's 4 blocks, then a's blocks 6, 8, 10 and 12 (five extents: a leaf).
    v.ops().write("a", bytes(std::string(4096, 'a'))).unwrap();
    v.ops().write("b", bytes(b_data)).unwrap();
    for (int i = 6; i <= 12; i += 2) v.write("a", std::string(4096, 'a'), uint64_t(i) * 4096);
  }
  auto num = [](const std::string& out, const char* re) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex(re))) << out;
    return m.empty() ? 0 : std::stoull(m[1]);
  };
  const uint64_t a0 = num(dbg(path, "bmap /a 0"), R"((\d+)\s*$)");
  ASSERT_EQ(num(dbg(path, "bmap /b 0"), R"((\d+)\s*$)"), a0 + 1) << "b does not follow a";
  const uint64_t leaf = num(dbg(path, "stat /a"), R"(\(ETB0\):\s*(\d+))");
  ASSERT_NE(leaf, 0u);
  {
    // The first extent's length (bytes 16-17 of the leaf): 5, over b's blocks.
    int fd = open(path.c_str(), O_RDWR);
    const uint16_t len = 5;
    ASSERT_EQ(pwrite(fd, &len, 2, off_t(leaf * 4096 + 16)), 2);
    close(fd);
  }
  {
    Vol v(path);
    (void)v.ops().remove_file("a");
    v.flush().unwrap();
    write_new_files(v);
  }
  expect_file_kept(path, "/b", b_data);
}

// A block bitmap damaged to call the inode table free (its checksum right): new files never
// get inode-table blocks, so the inodes stay whole.
TEST(Ext4Adapter, BitmapCallingTheInodeTableFreeIsPassedOver) {
  const std::string path = make(kImages[0]);
  std::string dump;
  ASSERT_EQ(ext4test::run("/usr/sbin/dumpe2fs '" + path + "' 2>/dev/null", &dump), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(Inode table at (\d+)-(\d+))")));
  const uint64_t first = std::stoull(m[1]), last = std::stoull(m[2]);
  ext4test::debugfs(path, "freeb " + std::to_string(first) + " " + std::to_string(last - first + 1),
                    true);
  {
    Vol v(path);
    for (int i = 0; i < 16; i++) {
      const std::string name = "n" + std::to_string(i);
      v.ops().write(name.c_str(), bytes(std::string(8192, 'a' + i))).unwrap();
      v.ops().create_dir(("d" + std::to_string(i)).c_str(), NodePermission{0755}).unwrap();
    }
  }
  for (int i = 0; i < 16; i++) {
    const std::string name = "n" + std::to_string(i);
    std::string blocks = dbg(path, "blocks /" + name);
    std::istringstream in(blocks.substr(blocks.find('\n') + 1));
    int n = 0;
    for (uint64_t b; in >> b; n++) EXPECT_TRUE(b < first || b > last) << name << ": " << b;
    EXPECT_EQ(n, 2) << blocks;
  }
  std::string out;
  ext4test::fsck(path, &out);
  EXPECT_EQ(out.find("\nInode "), std::string::npos) << out;
  EXPECT_EQ(out.find("\nEntry "), std::string::npos) << out;
  EXPECT_EQ(out.find("multiply-claimed"), std::string::npos) << out;
}

// A directory whose size understates its blocks (0 while one block holds its names): a new
// name never starts that block afresh over the names it holds, on volumes with extents and
// with block maps.
TEST(Ext4Adapter, DirectorySizeBelowItsBlocksKeepsTheirNames) {
  for (const Image& im : {kImages[0], Image{"ext2", "-t ext2 -b 4096", "16M"}}) {
    SCOPED_TRACE(im.kind);
    const std::string path = make(im);
    {
      Vol v(path);
      v.ops().create_dir("d", NodePermission{0755}).unwrap();
      for (int i = 0; i < 20; i++)
        v.ops().write(("d/f" + std::to_string(i)).c_str(), bytes("x")).unwrap();
    }
    ext4test::debugfs(path, "sif /d size 0", true);
    {
      Vol v(path);
      EXPECT_EQ(v.ops().write("d/new", bytes("new")).unwrap_err(), KError(KErrorKind::Io));
      EXPECT_EQ(v.ops().create_dir("d/sub", NodePermission{0755}).unwrap_err(),
                KError(KErrorKind::Io));
    }
    ext4test::debugfs(path, "sif /d size 4096", true);
    const std::string names = dbg(path, "ls /d");
    for (int i = 0; i < 20; i++)
      EXPECT_NE(names.find(" f" + std::to_string(i) + " "), std::string::npos) << names;
    expect_clean(path);
  }
}

// A superblock asking new inodes for more extra room than their records hold, or for an
// unaligned amount: they get the fields the engine knows, and e2fsck finds them whole.
TEST(Ext4Adapter, BadWantedExtraInodeSizeIsNotUsed) {
  for (const char* want : {"300", "30"}) {
    SCOPED_TRACE(want);
    const std::string path = make(kImages[0]);
    ext4test::debugfs(path, std::string("ssv want_extra_isize ") + want, true);
    {
      Vol v(path);
      v.ops().write("f", bytes("f")).unwrap();
      v.ops().create_dir("d", NodePermission{0755}).unwrap();
    }
    EXPECT_NE(dbg(path, "stat /f").find("Size of extra inode fields: 32\n"), std::string::npos);
    // The planted damage goes, so that e2fsck judges what the engine wrote.
    ext4test::debugfs(path, "ssv want_extra_isize 32", true);
    expect_clean(path);
  }
}

// A damaged entry naming one of the volume's own inodes (bad blocks, resize, journal) is Io:
// nothing reads it, and removing the name never frees the inode for a new file to take.
TEST(Ext4Adapter, EntriesNamingReservedInodesAreIo) {
  const std::string base = make(kImages[0]);
  {
    Vol v(base);
    v.ops().write("f", bytes("f")).unwrap();
  }
  // e2fsck's findings without the closing summary (counts of files and blocks).
  auto findings = [](const std::string& path) {
    std::string out;
    ext4test::fsck(path, &out);
    return std::regex_replace(out, std::regex(R"(\n[^\n]*files \([^\n]*)"), "");
  };
  for (const char* ino : {"<1>", "<7>", "<8>"}) {
    SCOPED_TRACE(ino);
    const std::string path = base + ".r";
    ASSERT_EQ(ext4test::run("cp '" + base + "' '" + path + "'"), 0);
    ext4test::debugfs(path, std::string("ln ") + ino + " /r", true);
    const std::string before = findings(path);
    ASSERT_NE(before.find("Entry 'r' in / (2) has invalid inode #"), std::string::npos) << before;
    {
      Vol v(path);
      EXPECT_EQ(v.err("r"), KError(KErrorKind::Io));
      EXPECT_TRUE(v.ops().remove_file("r").is_err());
      for (int i = 0; i < 4; i++)
        v.ops().write(("n" + std::to_string(i)).c_str(), bytes("new")).unwrap();
    }
    EXPECT_EQ(findings(path), before);
  }
}

// A size negative as a file offset (bit 63 set) is damage: the inode is Io at the first use
// of its attributes, never a negative size or a read running on through 16 EiB of
// holes; the rest stays usable.
TEST(Ext4Adapter, InodeSizeNegativeAsAnOffsetIsIo) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    v.ops().write("f", bytes("f")).unwrap();
  }
  ext4test::debugfs(path, "sif /f size 0xFFFFFFFF00000FE4", true);
  Vol v(path);
  auto len = v.at("f").len();
  ASSERT_TRUE(len.is_err());
  EXPECT_EQ(len.unwrap_err(), KError(KErrorKind::Io));
  v.ops().write("g", bytes("g")).unwrap();
  EXPECT_EQ(v.read("g"), "g");
}

// The superblock's free counts are a summary: damaged to nothing or to more than the volume
// holds, statfs still gives the groups' counts (as Linux, which sums the descriptors at
// mount), files are still written, and the summary is put right on the disk.
TEST(Ext4Adapter, SuperblockFreeCountsComeFromTheGroups) {
  const std::string path = make(kImages[0]);
  fs_ng_vfs::StatFs want;
  {
    Vol v(path);
    want = v.fs->stat().unwrap();
  }
  for (const char* counts : {"0 0", "0xFFFFFFFFFF 0xFFFFFFF0"}) {
    SCOPED_TRACE(counts);
    std::istringstream in(counts);
    std::string blocks, inodes;
    in >> blocks >> inodes;
    ext4test::debugfs(path, "ssv free_blocks_count " + blocks, true);
    ext4test::debugfs(path, "ssv free_inodes_count " + inodes, true);
    {
      Vol v(path);
      const fs_ng_vfs::StatFs got = v.fs->stat().unwrap();
      EXPECT_EQ(got.blocks_free, want.blocks_free);
      EXPECT_EQ(got.blocks_available, want.blocks_available);
      EXPECT_EQ(got.free_file_count, want.free_file_count);
      v.ops().write("f", bytes("f")).unwrap();
      v.ops().remove_file("f").unwrap();
    }
    expect_clean(path);
    const std::string sb = dbg(path, "stats");
    EXPECT_NE(sb.find("Free inodes:              " + std::to_string(want.free_file_count)),
              std::string::npos)
        << sb;
  }
}

// Names are bytes: one that is not UTF-8 is listed and found like any other.
TEST(Ext4Adapter, NonUtf8NameInListing) {
  const std::string stage = ext4test::temp_dir();
  ASSERT_EQ(ext4test::run("cd '" + stage + "' && touch ok \"$(printf 'bad\\377')\""), 0);
  Image im{"utf8", "-t ext4 -b 4096 -d '" + stage + "'", "16M"};
  const std::string path = make(im);
  Vol v(path);
  std::set<std::string> seen;
  auto f = [&](lib::StrView n, uint64_t, NodeType, uint64_t) {
    seen.insert(std::string(n.data(), n.size()));
    return true;
  };
  FnSink<decltype(f)> sink(f);
  ASSERT_TRUE(v.at("/").read_dir(0, sink).is_ok());
  EXPECT_EQ(seen.count("bad\xff"), 1u);
  EXPECT_EQ(seen.count("ok"), 1u);
  EXPECT_TRUE(v.at("/").lookup_no_follow("bad\xff").is_ok());
}

// A failing sector read reaches the caller as Io.
TEST(Ext4Adapter, DiskReadFailureIsIo) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    v.ops().write("f", bytes("x")).unwrap();
  }
  Vol v(path, 16);
  v.budget = 0;
  memspace_test::clear_log();
  EXPECT_EQ(v.err("f"), KError(KErrorKind::Io));
  EXPECT_NE(memspace_test::log_text().find("read_blocks failed: ext4 error 5\x1b[m"),
            std::string::npos)
      << memspace_test::log_text();
}

// A disk that fails at shut-down: the engine's unmount error is logged and the shut-down
// goes on (the volume is left as the last flush wrote it).
TEST(Ext4Adapter, FailedUnmountIsLogged) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    v.ops().write("f", bytes("x")).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    memspace_test::clear_log();
    v.budget = 0;
    (void)v.root->unmount_all();
    v.root = lib::None;
    v.mp = lib::None;
    v.fs = lib::None;
  }
  const std::string& log = memspace_test::log_text();
  EXPECT_NE(log.find("ext4_fs_fini failed: ext4 error 5\x1b[m"), std::string::npos) << log;
  Vol again(path);
  EXPECT_EQ(again.read("f"), "x");
}

// A write-back that fails at the disk after the write call returned reaches the program:
// fsync reports EIO once and the next fsync writes the pages (0); a close whose release runs
// the write-back reports EIO (once); a later description's fsync writes them (0).
TEST(Ext4Adapter, WriteBackFailureReachesFsyncAndClose) {
  const std::string path = make(kImages[0]);
  const KError eio = KErrorKind::Io;
  auto err_of = [](KResult<void> r) { return r.is_err() ? r.unwrap_err() : KError(); };
  auto put = [](kfs::CachedFile& f, const std::string& s, uint64_t off) {
    lib::Bytes b = bytes(s);
    ASSERT_EQ(f.write_at_locked(b, off).unwrap(), s.size());
  };
  {
    Vol v(path);
    v.ops().write("f", bytes("")).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    {
      auto f = kfs::CachedFile::get_or_create(v.at("f")).unwrap();
      put(f, "hello", 0);
      v.fail_write = 1;  // the pages' write
      EXPECT_EQ(err_of(f.sync(false)), eio);
      EXPECT_TRUE(f.sync(false).is_ok());
      EXPECT_EQ(v.read("f"), "hello");
    }
    {
      auto f = kfs::CachedFile::get_or_create(v.at("f")).unwrap();
      put(f, " world", 5);
      auto watch = f.watch_errors();
      v.fail_write = 1;
      { kfs::CachedFile gone = std::move(f); }  // the last handle: write-back at release
      EXPECT_EQ(err_of(watch.check()), eio);
      EXPECT_TRUE(watch.check().is_ok());
    }
    {
      auto f = kfs::CachedFile::get_or_create(v.at("f")).unwrap();
      EXPECT_TRUE(f.sync(false).is_ok());
    }
    EXPECT_EQ(v.read("f"), "hello world");
  }
  expect_clean(path);
}

// A directory "d" whose index has a few leaves, grown one name and one flush at a time until
// a leaf splits: the image before that flush is kept at `pre`, the flush's writes (first
// sector, sector count) are `places`, and `path` holds the volume after it, unmounted.
struct SplitFlush {
  std::string path, pre;
  std::vector<std::pair<uint64_t, uint64_t>> places;
  std::vector<std::vector<uint8_t>> contents;  // what each write carried
  std::vector<uint64_t> blocks;                // the directory's blocks in logical order
  uint64_t itable = 0;                         // the inode-table block holding d's inode
  int names_before = 0;  // names 0 to this - 1 were on the disk before the flush
  // Which write carried a block; the last one when several did (-1: none).
  long write_of(uint64_t block) const {
    long found = -1;
    for (size_t k = 0; k < places.size(); ++k)
      if (places[k].first <= block * 8 && block * 8 < places[k].first + places[k].second)
        found = long(k);
    return found;
  }
  // The old leaf: the directory block other than the root and the new leaf that was written.
  uint64_t old_leaf() const {
    for (size_t l = 1; l + 1 < blocks.size(); ++l)
      if (write_of(blocks[l]) >= 0) return blocks[l];
    return 0;
  }
  // `pre` with the writes for which `keep(k)` holds, each with the bytes it carried, as an
  // image at `out`.
  void cut(const std::string& out, const std::function<bool(size_t)>& keep) const {
    std::vector<uint8_t> img = ext4test::read_file(pre);
    for (size_t k = 0; k < places.size(); ++k)
      if (keep(k))
        std::copy(contents[k].begin(), contents[k].end(), img.begin() + places[k].first * 512);
    FILE* f = fopen(out.c_str(), "wb");
    fwrite(img.data(), 1, img.size(), f);
    fclose(f);
  }
};

// `first`: the split that makes a full one-block directory indexed (its block becomes the
// root over two new leaves), instead of a leaf split of an indexed one.
SplitFlush split_flush(bool first = false) {
  SplitFlush sf;
  sf.path = make(kImages[0]);
  sf.pre = sf.path + ".pre";
  {
    Vol v(sf.path, 1024);
    auto ops = v.ops();
    ops.create_dir("d", NodePermission{0755}).unwrap();
    Location d = v.at("d");
    EXPECT_TRUE(v.flush().is_ok());
    uint64_t size = 0;
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "name-with-some-length-" + std::to_string(i);
      d.create(sv(name), NodeType::RegularFile, NodePermission{0644}).unwrap();
      const uint64_t now = d.len().unwrap();
      const bool split = first ? size == 4096 && now > size : size >= 4 * 4096 && now > size;
      // Nothing reached the disk since the last flush: it holds the state before this one.
      if (split) EXPECT_EQ(ext4test::run("cp '" + sf.path + "' '" + sf.pre + "'"), 0);
      v.places.clear();
      v.contents.clear();
      EXPECT_TRUE(v.flush().is_ok());
      if (split) {
        sf.places = v.places;
        sf.contents = v.contents;
        sf.names_before = i;
        break;
      }
      size = now;
    }
  }
  std::string out = dbg(sf.path, "blocks /d");
  out = out.substr(out.find('\n') + 1);  // after debugfs's banner
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find_first_of(" \n", at);
    if (end == std::string::npos) end = out.size();
    if (end > at) sf.blocks.push_back(std::stoull(out.substr(at, end - at)));
    at = end + 1;
  }
  const std::string imap = dbg(sf.path, "imap /d");
  const size_t loc = imap.find("located at block ");
  if (loc != std::string::npos) sf.itable = std::stoull(imap.substr(loc + 17));
  return sf;
}

// A directory-index split reaches the disk in the order that never leaves a name in no
// block and keeps the window with a name in two blocks to one step: the new leaf, then the
// directory's inode (its map names the new leaf), then the old leaf without the moved
// names, and the index entry for the new leaf last.
TEST(Ext4Adapter, IndexSplitWritesNewLeafBeforeOldLeafBeforeIndex) {
  const SplitFlush sf = split_flush();
  ASSERT_FALSE(sf.places.empty());
  expect_clean(sf.path);
  ASSERT_GE(sf.blocks.size(), 5u);
  const long root = sf.write_of(sf.blocks[0]);
  const long fresh = sf.write_of(sf.blocks.back());
  const long old = sf.write_of(sf.old_leaf());
  const long inode = sf.write_of(sf.itable);
  ASSERT_GE(fresh, 0);
  ASSERT_GE(inode, 0);
  ASSERT_GE(old, 0);
  ASSERT_GE(root, 0);
  EXPECT_LT(fresh, inode);
  EXPECT_LT(inode, old);
  EXPECT_LT(old, root);
}

// Blocks a removed file gave back, handed to symbolic links and to a new file's last
// block: past the target (or the data) they hold zeros on the disk, never the removed
// file's bytes, and e2fsck finds every link valid.
TEST(Ext4Adapter, FreedBlocksShowNoOldBytesInLinksOrFileTails) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    auto ops = v.ops();
    ops.write("junk", bytes(std::string(64 * 4096, 'X'))).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    ops.remove_file("junk").unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    for (int i = 0; i < 20; ++i) {
      std::string t = "/target-" + std::to_string(i) + "-";
      t += std::string(100 - t.size(), 't');
      ops.symlink(sv(t), ("l" + std::to_string(i)).c_str()).unwrap();
    }
    ops.write("tail", bytes("ten bytes!")).unwrap();
  }
  expect_clean(path);
  auto block_of = [&](const std::string& name) {
    std::string out = dbg(path, "bmap /" + name + " 0");
    out = out.substr(out.find('\n') + 1);  // after debugfs's banner
    return std::stoull(out);
  };
  for (int i = 0; i < 20; ++i) {
    const uint64_t blk = block_of("l" + std::to_string(i));
    ASSERT_NE(blk, 0u);
    const std::vector<uint8_t> b = ext4test::read_file(path, blk * 4096, 4096);
    std::string t = "/target-" + std::to_string(i) + "-";
    t += std::string(100 - t.size(), 't');
    EXPECT_EQ(std::string(b.begin(), b.begin() + 100), t);
    EXPECT_EQ(std::count(b.begin() + 100, b.end(), 0), 4096 - 100) << "link " << i;
  }
  const std::vector<uint8_t> b = ext4test::read_file(path, block_of("tail") * 4096, 4096);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 10), "ten bytes!");
  EXPECT_EQ(std::count(b.begin() + 10, b.end(), 0), 4096 - 10);
}

// e2fsck -fn's findings on an image a power cut left, less those of leaked blocks and
// inodes and of wrong counts (what a cut may leave without a journal): what remains is damage.
std::string damage_after_cut(const std::string& img) {
  std::string out;
  ext4test::fsck(img, &out);
  static const std::regex allowed(
      "^(Pass \\d|e2fsck |Checking |\\S+: \\d+/\\d+ files|\\s*$|"
      "Block bitmap differences:\\s+(-\\(?\\d+(--\\d+)?\\)?\\s*)+$|"
      "Inode bitmap differences:\\s+(-\\(?\\d+(--\\d+)?\\)?\\s*)+$|"
      "Unattached (zero-length )?inode \\d+|Free (blocks|inodes) count wrong|"
      "Directories count wrong|Padding at end of .* bitmap is not set|"
      "(Fix|Clear|Connect to /lost\\+found)\\? no$|Inode \\d+ ref count is \\d+, should be 0|"
      "Inode \\d+, i_blocks is \\d+, should be \\d+|/lost\\+found not found|"
      "\\S+: \\*+ WARNING|Inode \\d+ extent tree .* could be (shorter|narrower)|"
      // A group descriptor and its bitmap are two writes: a cut between leaves the
      // bitmap's checksum stale (the engine then allocates elsewhere).
      "(Inode|Block) bitmap differences: Group \\d+ (inode|block) bitmap does not match "
      "checksum|IGNORED\\.$)");
  std::string bad;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_search(line, allowed)) bad += line + "\n";
  return bad;
}

// fdatasync of data written inside a file's blocks sends the data and one disk flush: the
// size and block map on the disk are current, so no metadata goes. fsync too, unless the
// times changed since the last flush; a new file, a write that grows the file, and fsync
// after a change of the times take the ordered flush. The volume stays clean.
TEST(Ext4Adapter, SyncOfAnOverwriteIsItsDataAndOneDiskFlush) {
  const std::string path = make(kImages[0]);
  std::string want(3 * 4096, 'a');
  {
    Vol v(path);
    v.ops().write("f", bytes(want)).unwrap();
    v.places.clear();
    v.flush_marks.clear();
    v.file("f").sync(true).unwrap();
    EXPECT_GE(v.places.size(), 3u) << "a new file: its inode, map and entry";
    auto put = [&](uint64_t off, const std::string& s) {
      v.write("f", s, off);
      if (want.size() < off + s.size()) want.resize(off + s.size(), '\0');
      want.replace(off, s.size(), s);
    };
    auto stamp = [&]() {
      MetadataUpdate u;
      u.mtime = Duration{1800000000, 0};
      v.file("f").update_metadata(u).unwrap();
    };
    struct Case {
      const char* what;
      std::function<void()> change;
      bool data_only;
      bool fast;  // the data's writes and one disk flush only
    } cases[] = {
        {"a block overwritten, fdatasync", [&] { put(4096, std::string(4096, 'b')); }, true, true},
        {"bytes overwritten, fsync", [&] { put(100, "cc"); }, false, true},
        {"times changed, fdatasync",
         [&] {
           put(9000, "d");
           stamp();
         },
         true, true},
        {"times changed, fsync",
         [&] {
           put(9001, "e");
           stamp();
         },
         false, false},
        {"grown into a new block, fdatasync", [&] { put(3 * 4096, "f"); }, true, false},
        {"grown inside its last block, fdatasync", [&] { put(3 * 4096 + 1, "g"); }, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(v.flush().is_ok());
      v.places.clear();
      v.flush_marks.clear();
      c.change();
      ASSERT_TRUE(v.file("f").sync(c.data_only).is_ok());
      if (c.fast) {
        EXPECT_EQ(v.places.size(), 1u);
        EXPECT_EQ(v.flush_marks, std::vector<size_t>{1});
      } else {
        EXPECT_GT(v.places.size(), 1u);
        EXPECT_GE(v.flush_marks.size(), 1u);
      }
    }
  }
  expect_clean(path);
  Vol v(path);
  EXPECT_EQ(v.read("f"), want);
}

// The 4 KiB blocks of a volume's allocation records: the primary superblock, the group
// descriptors and every group's bitmaps.
std::set<uint64_t> allocation_blocks(const std::string& path) {
  std::string dump;
  EXPECT_EQ(ext4test::run("/usr/sbin/dumpe2fs '" + path + "' 2>/dev/null", &dump), 0);
  std::set<uint64_t> out{0};
  static const std::regex at(R"((Block bitmap|Inode bitmap|Group descriptors) at (\d+)(-(\d+))?)");
  for (std::sregex_iterator i(dump.begin(), dump.end(), at), e; i != e; ++i) {
    const uint64_t first = std::stoull((*i)[2]);
    const uint64_t last = (*i)[4].matched ? std::stoull((*i)[4]) : first;
    for (uint64_t b = first; b <= last; ++b) out.insert(b);
  }
  return out;
}

// The writes (first sector, sectors) that touch any of `blocks` (4 KiB blocks).
size_t writes_to(const std::vector<std::pair<uint64_t, uint64_t>>& places,
                 const std::set<uint64_t>& blocks) {
  size_t n = 0;
  for (const auto& [first, count] : places) {
    const auto it = blocks.lower_bound(first / 8);
    if (it != blocks.end() && *it <= (first + count - 1) / 8) ++n;
  }
  return n;
}

// The number and the blocks of a file's inode, as debugfs reads them from the image.
std::pair<std::string, std::set<std::string>> inode_and_blocks(const std::string& path,
                                                               const std::string& file) {
  std::smatch m;
  const std::string st = dbg(path, "stat " + file);
  EXPECT_TRUE(std::regex_search(st, m, std::regex(R"(Inode: (\d+))"))) << st;
  const std::string ino = m.size() > 1 ? m[1].str() : "";
  std::istringstream in(dbg(path, "blocks " + file));
  std::set<std::string> blocks;
  for (std::string b; in >> b;)
    if (std::regex_match(b, std::regex(R"(\d+)"))) blocks.insert(b);
  return {ino, blocks};
}

// A removed file's inode and blocks, once its release is due (its inode written cleared
// by a file's sync, the bits still set on the disk), go to the next new file as they are:
// that file's sync writes no bitmap, descriptor or superblock, its data goes with its
// inode and its entry after one more disk flush (two in all); the volume is clean after
// the whole flush and the file reads back.
TEST(Ext4Adapter, ReleasedInodeAndBlocksGoToANewFileWithoutABitmapWrite) {
  const std::string path = make(kImages[0]);
  const std::set<uint64_t> alloc = allocation_blocks(path);
  const std::string data(3 * 4096, 'n');
  {
    Vol v(path);
    v.ops().write("old", bytes(std::string(3 * 4096, 'o'))).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    const auto old = inode_and_blocks(path, "/old");
    ASSERT_EQ(old.second.size(), 3u);
    v.ops().remove_file("old").unwrap();
    // Two file syncs: the first writes the name's removal, the second the inode cleared.
    for (const char* f : {"a", "b"}) {
      v.ops().write(f, bytes("x")).unwrap();
      ASSERT_TRUE(v.file(f).sync(true).is_ok());
    }
    v.places.clear();
    v.flush_marks.clear();
    v.ops().write("new", bytes(data)).unwrap();
    ASSERT_TRUE(v.file("new").sync(true).is_ok());
    EXPECT_EQ(writes_to(v.places, alloc), 0u);
    EXPECT_EQ(v.flush_marks.size(), 2u);
    EXPECT_EQ(inode_and_blocks(path, "/new"), old);
  }
  expect_clean(path);
  Vol v(path);
  EXPECT_EQ(v.read("new"), data);
}

// Rollback journals whose lengths change from commit to commit (as sqlite3's do), each
// created, written and fdatasync'ed, then removed: once the first few commits have put
// enough blocks in circulation, the journals take over their predecessors' inodes and
// blocks and no commit writes a bitmap, a descriptor or the superblock. Each journal and
// the volume read back whole.
TEST(Ext4Adapter, JournalsOfChangingLengthsWriteNoBitmap) {
  const std::string path = make(kImages[0]);
  const std::set<uint64_t> alloc = allocation_blocks(path);
  const size_t lengths[] = {9000, 512, 20000, 4096, 13000, 1500, 30000, 8192, 700, 24000};
  constexpr int kWarmUp = 12, kCommits = 40;
  {
    Vol v(path);
    v.ops().write("db", bytes(std::string(8192, 'd'))).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    for (int k = 0; k < kCommits; ++k) {
      SCOPED_TRACE("commit " + std::to_string(k));
      if (k != 0) v.ops().remove_file("db-journal").unwrap();
      if (k == kWarmUp) v.places.clear();
      const std::string journal(lengths[k % std::size(lengths)], char('A' + k % 26));
      v.ops().write("db-journal", bytes(journal)).unwrap();
      ASSERT_TRUE(v.file("db-journal").sync(true).is_ok());
      ASSERT_TRUE(v.root->entry().sync(true).is_ok());
      EXPECT_EQ(v.read("db-journal"), journal);
      v.write("db", std::string(4096, char('a' + k % 26)), 4096);
      ASSERT_TRUE(v.file("db").sync(true).is_ok());
    }
    EXPECT_EQ(writes_to(v.places, alloc), 0u);
  }
  expect_clean(path);
  Vol v(path);
  EXPECT_EQ(v.read("db"),
            std::string(4096, 'd') + std::string(4096, char('a' + (kCommits - 1) % 26)));
}

// A rollback journal's commits as sqlite3 makes them (the journal created, written and
// fdatasync'ed, its directory fdatasync'ed, the database overwritten and fdatasync'ed, the
// journal removed), measured in the steady state: the journal's fdatasync takes two disk
// flushes, the new journal taking over the inode and blocks of the one three commits back
// (their release is due: no bitmap written), its data going with its inode and the inode
// of the one removed a commit back dropped, and the entry with the last step; the
// directory's fdatasync then sends nothing. Cut after any write, or with any one write of
// a step missing (a step's writes reach the disk in any order), the volume holds nothing
// but leaks, an inode without a name and wrong counts, and the name shows the old journal
// or the new one, never the new inode over old bytes; whole, it holds the new journal. The
// directory's fdatasync after the last removal (sqlite3's synchronous EXTRA) finishes
// everything: cut right after it, the volume is clean.
TEST(Ext4Adapter, CommitFlushCutAnywhereLeavesOnlyLeaks) {
  const std::string path = make(kImages[0]);
  const std::string pre = path + ".pre", extra = path + ".extra";
  constexpr int kMeasured = 3;
  auto journal = [](int k) { return std::string(9000, char('j' + k)); };
  std::vector<std::pair<uint64_t, uint64_t>> places;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<size_t> marks;
  {
    Vol v(path);
    v.ops().write("db", bytes(std::string(8192, 'd'))).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    for (int k = 0; k <= kMeasured; ++k) {
      const bool measured = k == kMeasured;
      if (k != 0) v.ops().remove_file("db-journal").unwrap();
      if (measured) {
        ASSERT_EQ(ext4test::run("cp '" + path + "' '" + pre + "'"), 0);
        v.places.clear();
        v.contents.clear();
        v.flush_marks.clear();
      }
      v.ops().write("db-journal", bytes(journal(k))).unwrap();
      ASSERT_TRUE(v.file("db-journal").sync(true).is_ok());
      if (measured) {
        places = v.places;
        contents = v.contents;
        marks = v.flush_marks;
        v.places.clear();
        v.flush_marks.clear();
      }
      ASSERT_TRUE(v.root->entry().sync(true).is_ok());
      if (measured) {
        EXPECT_TRUE(v.places.empty());
        EXPECT_TRUE(v.flush_marks.empty());
      }
      v.write("db", std::string(4096, char('e' + k)), 4096);
      ASSERT_TRUE(v.file("db").sync(true).is_ok());  // the overwrite: no metadata
    }
    v.ops().remove_file("db-journal").unwrap();
    ASSERT_TRUE(v.root->entry().sync(true).is_ok());
    ASSERT_EQ(ext4test::run("cp '" + path + "' '" + extra + "'"), 0);
  }
  EXPECT_EQ(marks.size(), 2u);
  ASSERT_FALSE(marks.empty());
  ASSERT_EQ(marks.back(), places.size());
  EXPECT_EQ(writes_to(places, allocation_blocks(path)), 0u);
  const std::string out = path + ".cut";
  auto cut = [&](const std::string& what, const std::function<bool(size_t)>& keep) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> img = ext4test::read_file(pre);
    for (size_t k = 0; k < places.size(); ++k)
      if (keep(k))
        std::copy(contents[k].begin(), contents[k].end(), img.begin() + places[k].first * 512);
    FILE* f = fopen(out.c_str(), "wb");
    fwrite(img.data(), 1, img.size(), f);
    fclose(f);
    EXPECT_EQ(damage_after_cut(out), "");
    // (-n: a bitmap whose checksum a cut left stale is no reason not to read the file)
    std::string named;
    ext4test::run("/usr/sbin/debugfs -n -R 'cat /db-journal' '" + out + "'", &named);
    EXPECT_TRUE(named.find(journal(kMeasured - 1)) != std::string::npos ||
                named.find(journal(kMeasured)) != std::string::npos)
        << named.substr(0, 200);
  };
  for (size_t k = 0; k < places.size(); ++k)
    cut("the first " + std::to_string(k) + " writes", [&](size_t w) { return w < k; });
  size_t begin = 0;
  for (size_t s = 0; s < marks.size(); ++s) {
    const size_t end = marks[s];
    for (size_t miss = begin; miss < end; ++miss)
      cut("step " + std::to_string(s) + " without write " + std::to_string(miss),
          [&](size_t w) { return w < end && w != miss; });
    begin = end;
  }
  cut("whole", [](size_t) { return true; });
  EXPECT_NE(dbg(out, "cat /db-journal").find(journal(kMeasured)), std::string::npos);
  expect_clean(extra);
  expect_clean(path);
}

// A directory-index split cut short at every write of its flush (the volume holds the
// flush's first k writes), and with the old leaf's write missing whether or not the index
// entry after it got there: the next mount completes the split before any look-up, so every
// name is in one leaf (e2fsck finds no name twice, no leaf outside the index), every name
// made before the split's flush is found, and one removed frees its inode.
TEST(Ext4Adapter, IndexSplitCutAtEveryWriteIsCompletedAtMount) {
  const SplitFlush sf = split_flush();
  ASSERT_FALSE(sf.places.empty());
  const long old = sf.write_of(sf.old_leaf());
  const long root = sf.write_of(sf.blocks[0]);
  ASSERT_GE(old, 0);
  ASSERT_GE(root, 0);
  std::vector<std::pair<std::string, std::function<bool(size_t)>>> cuts;
  for (size_t k = 0; k <= sf.places.size(); ++k)
    cuts.push_back({"prefix " + std::to_string(k), [k](size_t w) { return w < k; }});
  // Writes the disk may have reordered (a step's writes have no order among them): the old
  // leaf's lost, with or without the index's, before the superblock that ends the flush.
  long last_sb = -1;
  for (size_t k = 0; k < sf.places.size(); ++k)
    if (sf.places[k].first == 2) last_sb = long(k);
  ASSERT_GT(last_sb, root);
  cuts.push_back(
      {"all but the old leaf", [&](size_t w) { return long(w) != old && long(w) < last_sb; }});
  cuts.push_back({"all but the old leaf and the index", [&](size_t w) {
                    return long(w) != old && long(w) != root && long(w) < last_sb;
                  }});
  size_t twice_before = 0;
  for (const auto& [what, keep] : cuts) {
    SCOPED_TRACE(what);
    const std::string img = sf.path + ".cut";
    sf.cut(img, keep);
    std::string raw;
    ext4test::fsck(img, &raw);
    if (raw.find("should be 2") != std::string::npos) ++twice_before;
    // The notes in the superblock alone are nothing e2fsck objects to.
    if (what == "prefix 1") {
      ASSERT_EQ(sf.places[0].first, 2u);  // the flush's first write: the superblock's notes
      EXPECT_EQ(damage_after_cut(img), "");
    }
    {
      Vol v(img);
      ASSERT_TRUE(v.root.is_some());
      Location d = v.at("d");
      for (int i = 0; i < sf.names_before; ++i) {
        const std::string name = "name-with-some-length-" + std::to_string(i);
        ASSERT_TRUE(d.lookup_no_follow(sv(name)).is_ok()) << name;
      }
      const std::string victim = "name-with-some-length-" + std::to_string(sf.names_before - 1);
      d.unlink(sv(victim), false).unwrap();
      EXPECT_EQ(d.lookup_no_follow(sv(victim)).unwrap_err().canonicalize(),
                KError(KErrorKind::NotFound));
    }
    EXPECT_EQ(damage_after_cut(img), "");
  }
  // The cuts did leave names in two blocks for the mount to mend.
  EXPECT_GT(twice_before, 0u);
}

// The same for a full one-block directory becoming indexed: cut at every write, the mount
// builds a root never written over the two new leaves (block 0 still holds every name as a
// linear block), so no name is listed twice and every one is found.
TEST(Ext4Adapter, FirstIndexSplitCutAtEveryWriteIsCompletedAtMount) {
  const SplitFlush sf = split_flush(true);
  ASSERT_FALSE(sf.places.empty());
  ASSERT_EQ(sf.blocks.size(), 3u);
  size_t damaged_before = 0;
  for (size_t k = 0; k <= sf.places.size(); ++k) {
    SCOPED_TRACE("prefix " + std::to_string(k));
    const std::string img = sf.path + ".cut";
    sf.cut(img, [k](size_t w) { return w < k; });
    if (!damage_after_cut(img).empty()) ++damaged_before;
    {
      Vol v(img);
      ASSERT_TRUE(v.root.is_some());
      Location d = v.at("d");
      for (int i = 0; i < sf.names_before; ++i) {
        const std::string name = "name-with-some-length-" + std::to_string(i);
        ASSERT_TRUE(d.lookup_no_follow(sv(name)).is_ok()) << name;
      }
    }
    EXPECT_EQ(damage_after_cut(img), "");
  }
  EXPECT_GT(damaged_before, 0u);
}

}  // namespace

// A create or link whose entry meets a failed allocation, each one in turn: an error, and
// neither the name nor its inode is left behind (the free inodes as before); the same call
// succeeds once memory is there, and the volume stays clean.
TEST(Ext4Adapter, NamesMadeAtEveryFailedAllocation) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path);
    auto ops = v.ops();
    ops.create_dir("d", NodePermission{0755}).unwrap();
    ops.write("t", bytes("target")).unwrap();
    struct Case {
      const char* name;
      std::function<KResult<Location>(const Location& d, const Location& t)> op;
    };
    const Case cases[] = {
        {"file",
         [](const Location& d, const Location&) {
           return d.create("n", NodeType::RegularFile, NodePermission{0644});
         }},
        {"directory",
         [](const Location& d, const Location&) {
           return d.create("n", NodeType::Directory, NodePermission{0755});
         }},
        {"link", [](const Location& d, const Location& t) { return d.link("n", t); }},
    };
    for (const Case& c : cases) {
      const uint64_t before = free_inodes(v);
      long n = 0;
      for (;; ++n) {
        ASSERT_LT(n, 400) << c.name;
        Location d = v.at("d"), t = v.at("t");
        lib::testing::alloc_fail_after = n;
        auto made = c.op(d, t);
        lib::testing::alloc_fail_after = -1;
        if (made.is_ok()) break;
        EXPECT_EQ(v.err("d/n"), KError(KErrorKind::NotFound)) << c.name << " " << n;
        EXPECT_EQ(free_inodes(v), before) << c.name << " " << n;
        EXPECT_EQ(v.at("t").metadata().unwrap().nlink, 1u) << c.name << " " << n;
      }
      EXPECT_GT(n, 2) << c.name;
      EXPECT_TRUE(v.ctx().resolve_no_follow("d/n").is_ok()) << c.name;
      v.at("d").unlink("n", std::string(c.name) == "directory").unwrap();
    }
  }
  expect_clean(path);
}

// A flush that waits for the device with the engine lock released (the root disk's) writes
// exactly what a flush under the lock writes, in the same order and with the same disk
// flushes, while look-ups, reads and attributes go on at every wait and see the volume as
// it is; the engine refuses a change tried meanwhile (the adapter keeps changes out).
TEST(Ext4Adapter, UnlockedFlushWritesWhatALockedOneDoesWhileReadersGoOn) {
  for (const Image& im : {kImages[0], kImages[1]}) {
    SCOPED_TRACE(im.kind);
    const std::string base = make(im);
    struct Run {
      std::vector<std::pair<uint64_t, uint64_t>> places;
      std::vector<std::vector<uint8_t>> contents;
      std::vector<size_t> marks;
      size_t waits = 0, visits = 0;
    };
    auto run = [&](bool unlocked) {
      const std::string path = base + (unlocked ? ".unlocked" : ".locked");
      EXPECT_EQ(ext4test::run("cp '" + base + "' '" + path + "'"), 0);
      Run out;
      {
        Vol v(path, 256, unlocked);
        auto ops = v.ops();
        ops.create_dir("d", NodePermission{0755}).unwrap();
        ops.write("keep", bytes(std::string(5000, 'k'))).unwrap();
        EXPECT_TRUE(v.flush().is_ok());
        // Enough names to index the directory (split notes), removals (held-back last links
        // and frees), new data.
        for (int i = 0; i < 300; ++i) {
          const std::string name = "d/f" + std::to_string(i);
          ops.write(sv(name), bytes(name + std::string(size_t(i) * 20, 'x'))).unwrap();
        }
        for (int i = 0; i < 300; i += 3) ops.remove_file(sv("d/f" + std::to_string(i))).unwrap();
        const uint32_t keep = uint32_t(v.at("keep").inode());
        v.places.clear();
        v.contents.clear();
        v.flush_marks.clear();
        if (unlocked) {
          v.async->waits = 0;
          v.async->during = [&] {
            ++out.visits;
            EXPECT_EQ(v.read("keep"), std::string(5000, 'k'));
            for (int i = 1; i < 300; i += 37) {
              const std::string name = "d/f" + std::to_string(i);
              if (i % 3 == 0)
                EXPECT_EQ(v.err(name.c_str()), KError(KErrorKind::NotFound)) << name;
              else
                EXPECT_EQ(v.read(name.c_str()), name + std::string(size_t(i) * 20, 'x'));
            }
            auto g = Ext4Filesystem::of(*v.fs).lock();
            ext4::AttrUpdate u;
            u.mode = 0600;
            auto r = (*g)->update_attrs(keep, u);
            EXPECT_TRUE(r.is_err() && r.unwrap_err().code == 16);
          };
        }
        EXPECT_TRUE(v.flush().is_ok());
        if (unlocked) {
          v.async->during = nullptr;
          out.waits = v.async->waits;
        }
        out.places = v.places;
        out.contents = v.contents;
        out.marks = v.flush_marks;
      }
      expect_clean(path);
      return out;
    };
    const Run locked = run(false);
    const Run unlocked = run(true);
    EXPECT_GT(unlocked.waits, 5u);
    EXPECT_EQ(unlocked.visits, unlocked.waits);
    EXPECT_EQ(locked.waits, 0u);
    EXPECT_EQ(locked.places, unlocked.places);
    EXPECT_EQ(locked.marks, unlocked.marks);
    EXPECT_TRUE(locked.contents == unlocked.contents);
  }
}

// A block marked changed while an unlocked flush waited (a reader's rare change; here an
// owner set by hand in an inode the flush is writing the table block of) stays dirty and
// its inode counts as changed: the fsync after the flush runs the ordered flush again and
// the change reaches the disk.
TEST(Ext4Adapter, ChangeWhileAnUnlockedFlushWaitsIsKeptForTheNext) {
  const std::string path = make(kImages[0]);
  {
    Vol v(path, 256, true);
    v.ops().write("a", bytes("aaaa")).unwrap();
    v.ops().write("b", bytes("bbbb")).unwrap();
    ASSERT_TRUE(v.flush().is_ok());
    const uint32_t b = uint32_t(v.at("b").inode());
    MetadataUpdate u;
    u.mode = NodePermission{0600};
    v.file("a").update_metadata(u).unwrap();  // a's table block (b's too) to write
    bool done = false;
    v.async->during = [&] {
      if (done) return;
      done = true;
      auto g = Ext4Filesystem::of(*v.fs).lock();
      auto ref = (*g)->inode_ref(b);
      ASSERT_TRUE(ref.is_ok());
      ext4_inode_set_uid(ref->inode(), 4242);
      ref->mark_dirty();
    };
    ASSERT_TRUE(v.flush().is_ok());
    EXPECT_TRUE(done);
    v.async->during = nullptr;
    v.flush_marks.clear();
    ASSERT_TRUE(v.file("b").sync(true).is_ok());
    EXPECT_GE(v.flush_marks.size(), 1u);
  }
  expect_clean(path);
  const std::string st = dbg(path, "stat b");
  EXPECT_TRUE(std::regex_search(st, std::regex("User: +4242 "))) << st;
}
