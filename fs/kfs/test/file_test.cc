// The kernel file API over memfs, with stand-ins for the user-memory buffers: a sink and a
// source that fault (BadAddress) at a chosen byte.
#include "kfs/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../mm/memspace/test/host_env.h"
#include "../../fs-ng-vfs/test/fixture.h"
#include "kio/iobuf.h"

extern uint64_t g_test_wall_ns;

namespace vfs_test {
namespace {

using kfs::File;
using kfs::FileFlags;
using kfs::FsContext;
using kfs::OpenOptions;
using kio::SeekFrom;

// User memory as the process layer's buffers see it: bytes up to `fault` can be touched.
class UserSink final : public kio::Write, public kio::IoBufMut {
 public:
  UserSink(size_t room, size_t fault = SIZE_MAX) : room_(room), fault_(fault) {}
  KResult<size_t> write(lib::Bytes b) override {
    size_t n = b.size() < room_ - data.size() ? b.size() : room_ - data.size();
    for (size_t i = 0; i < n; ++i) {
      if (data.size() == fault_) return lib::Err(KErrorKind::BadAddress);
      data.push_back(char(b[i]));
    }
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return room_ - data.size(); }
  std::string data;

 private:
  size_t room_, fault_;
};

class UserSource final : public kio::Read, public kio::IoBuf {
 public:
  explicit UserSource(std::string d, size_t fault = SIZE_MAX) : d_(std::move(d)), fault_(fault) {}
  KResult<size_t> read(lib::MutBytes b) override {
    size_t n = 0;
    while (n < b.size() && pos_ < d_.size()) {
      if (pos_ == fault_) {
        if (n) return n;
        return lib::Err(KErrorKind::BadAddress);
      }
      b[n++] = uint8_t(d_[pos_++]);
    }
    return n;
  }
  size_t remaining() const override { return d_.size() - pos_; }

 private:
  std::string d_;
  size_t pos_ = 0, fault_;
};

lib::Bytes bytes(const std::string& s) {
  return lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { memspace_test::ensure_heap(); }
  static MemFile& node(const Location& l) { return *l.entry().downcast<MemFile>().unwrap(); }
  static std::string contents(const Location& l) {
    lib::Vec<uint8_t> v = node(l).content();
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
  static OpenOptions opts(bool r, bool w, bool a = false) {
    OpenOptions o;
    o.read = r;
    o.write = w;
    o.append = a;
    return o;
  }
  static File open(const FsContext& ctx, const char* p, OpenOptions o) {
    return o.open(ctx, p).unwrap().into_file().unwrap();
  }
  static std::string read_all(File& f) {
    std::string s(100000, '\0');
    lib::MutBytes b(reinterpret_cast<uint8_t*>(s.data()), s.size());
    s.resize(f.read_at(b, 0).unwrap());
    return s;
  }
  static size_t put(File& f, const std::string& s) {
    lib::Bytes b = bytes(s);
    return f.write(b).unwrap();
  }

  Tree t;
  FsContext ctx{t.root};
};

TEST_F(FileTest, OptionCombinations) {
  t.touch(t.root, "f", "0123456789");
  struct Case {
    bool r, w, a;
    FileFlags want;
  } cases[] = {
      {true, false, false, FileFlags::READ},
      {true, true, false, FileFlags::READ | FileFlags::WRITE},
      {true, false, true, FileFlags::READ | FileFlags::WRITE | FileFlags::APPEND},
      {false, true, false, FileFlags::WRITE},
      {false, true, true, FileFlags::WRITE | FileFlags::APPEND},
      {false, false, true, FileFlags::WRITE | FileFlags::APPEND},
  };
  for (const Case& c : cases) EXPECT_EQ(open(ctx, "/f", opts(c.r, c.w, c.a)).flags(), c.want);

  // No access mode: refused before anything is created.
  OpenOptions none;
  none.create = true;
  EXPECT_EQ(err_of(none.open(ctx, "/new")), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(t.root.lookup_no_follow("new")), KErrorKind::NotFound);
  // Read-only with create makes the file (lock files); with truncate it is refused.
  OpenOptions ro = opts(true, false);
  ro.create = true;
  EXPECT_TRUE(ro.open(ctx, "/lock").is_ok());
  EXPECT_TRUE(t.root.lookup_no_follow("lock").is_ok());
  ro.create_new = true;
  EXPECT_EQ(err_of(ro.open(ctx, "/lock")), KErrorKind::AlreadyExists);
  OpenOptions rt = opts(true, false);
  rt.truncate = true;
  EXPECT_EQ(err_of(rt.open(ctx, "/f")), KErrorKind::InvalidInput);
  OpenOptions at = opts(false, false, true);
  at.truncate = true;
  EXPECT_EQ(err_of(at.open(ctx, "/f")), KErrorKind::InvalidInput);
  at.create_new = true;
  at.create = true;
  EXPECT_TRUE(at.open(ctx, "/fresh").is_ok());
  EXPECT_EQ(err_of(opts(true, false).open(ctx, "/missing")), KErrorKind::NotFound);
}

TEST_F(FileTest, DirectoriesAndPathHandles) {
  Location d = t.mkdir(t.root, "d");
  t.touch(t.root, "f", "abc");
  auto root = opts(true, false).open(ctx, "/").unwrap();
  EXPECT_TRUE(root.is_dir());
  EXPECT_TRUE(std::move(root).into_location().ptr_eq(t.root));
  OpenOptions dw = opts(true, true);
  dw.directory = true;
  EXPECT_EQ(err_of(dw.open(ctx, "/d")), KErrorKind::IsADirectory);
  OpenOptions dr = opts(true, false);
  dr.directory = true;
  EXPECT_EQ(err_of(dr.open(ctx, "/f")), KErrorKind::NotADirectory);
  EXPECT_EQ(err_of(opts(true, false).open(ctx, "/d").unwrap().into_file()),
            KErrorKind::IsADirectory);

  OpenOptions p = opts(true, true);
  p.path = true;
  File f = open(ctx, "/f", p);
  EXPECT_FALSE(f.backend().is_cached());
  std::string s(4, '\0');
  lib::MutBytes mb(reinterpret_cast<uint8_t*>(s.data()), 4);
  std::string x = "x";
  lib::Bytes b = bytes(x);
  EXPECT_EQ(err_of(f.read(mb)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(f.read_at(mb, 0)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(f.write(b)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(f.write_at(b, 0)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(f.sync(false)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(f.seek(SeekFrom::Start(0))), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(err_of(open(ctx, "/f", opts(false, true)).read_at(mb, 0)),
            KErrorKind::BadFileDescriptor);
  (void)d;
}

TEST_F(FileTest, BackEndChoice) {
  Location chr = t.root.create("chr", NodeType::CharacterDevice, {}).unwrap();
  Location fifo = t.root.create("fifo", NodeType::Fifo, {}).unwrap();
  Location reg = t.touch(t.root, "reg");
  Location tmp = t.touch(t.root, "tmp");
  Location syn = t.touch(t.root, "syn");
  node(tmp).node_flags = fs_ng_vfs::NodeFlags::ALWAYS_CACHED.bits();
  node(syn).node_flags = fs_ng_vfs::NodeFlags::BYPASS_CACHE.bits();
  EXPECT_FALSE(open(ctx, "/chr", opts(true, false)).backend().is_cached());
  EXPECT_FALSE(open(ctx, "/fifo", opts(true, false)).backend().is_cached());
  EXPECT_TRUE(open(ctx, "/reg", opts(true, false)).backend().is_cached());
  EXPECT_FALSE(open(ctx, "/syn", opts(true, false)).backend().is_cached());
  OpenOptions direct = opts(true, false);
  direct.direct = true;
  EXPECT_FALSE(open(ctx, "/reg", direct).backend().is_cached());
  // A file that lives in memory alone refuses O_DIRECT, as Linux's tmpfs does.
  EXPECT_EQ(direct.open(ctx, "/tmp").unwrap_err(), KError(KErrorKind::InvalidInput));
  OpenOptions direct_path = direct;
  direct_path.path = true;
  EXPECT_TRUE(direct_path.open(ctx, "/tmp").is_ok());
  node(fifo).node_flags = fs_ng_vfs::NodeFlags::ALWAYS_CACHED.bits();
  EXPECT_TRUE(open(ctx, "/fifo", opts(true, false)).backend().is_cached());
  (void)reg;
}

// Direct transfers and the page cache see one file: a direct read sees cached writes, a
// cached read sees direct writes, and older cached data never lands over a direct write.
TEST_F(FileTest, DirectTransfersStayCoherentWithTheCache) {
  Location l = t.touch(t.root, "f", std::string(8192, 'o').c_str());
  OpenOptions direct = opts(true, true);
  direct.direct = true;
  const std::string A(8192, 'A'), B(8192, 'B');
  {
    File b = open(ctx, "/f", opts(true, true));
    put(b, A);
    EXPECT_EQ(contents(l), std::string(8192, 'o'));  // still only in the cache
    File d = open(ctx, "/f", direct);
    EXPECT_EQ(read_all(d), A);
    EXPECT_EQ(contents(l), A);
    UserSource src(B);  // piece by piece through the bounce buffer
    EXPECT_EQ(d.write_at(src, 0).unwrap(), 8192u);
    EXPECT_EQ(read_all(b), B);
  }
  {
    // Buffered A, direct B, every handle closed: the node holds B.
    File b = open(ctx, "/f", opts(true, true));
    put(b, A);
    File d = open(ctx, "/f", direct);
    lib::Bytes bb = bytes(B);
    EXPECT_EQ(d.write_at(bb, 0).unwrap(), 8192u);
  }
  EXPECT_EQ(contents(l), B);
  {
    // An append and a truncation through the direct handle: the cache follows both.
    File b = open(ctx, "/f", opts(true, true));
    EXPECT_EQ(read_all(b), B);
    File d = open(ctx, "/f", direct);
    d.set_append(true);
    EXPECT_EQ(put(d, "tail"), 4u);
    EXPECT_EQ(read_all(b), B + "tail");
    d.backend().set_len(10).unwrap();
    EXPECT_EQ(read_all(b), B.substr(0, 10));
    d.backend().set_len(20).unwrap();
    EXPECT_EQ(read_all(b), B.substr(0, 10) + std::string(10, '\0'));
    // fsync through the direct handle writes the cached data back too.
    EXPECT_EQ(put(b, "cached"), 6u);
    d.sync(false).unwrap();
    EXPECT_EQ(contents(l).substr(0, 6), "cached");
  }
}

TEST_F(FileTest, PositionsAppendAndSeek) {
  Location l = t.touch(t.root, "f", std::string(100, 'x').c_str());
  File a = open(ctx, "/f", opts(false, false, true));
  // Appending: the position is 0 until the first write moves it to the end.
  EXPECT_EQ(a.seek(SeekFrom::Current(0)).unwrap(), 0u);
  EXPECT_EQ(put(a, "0123456789"), 10u);
  EXPECT_EQ(a.seek(SeekFrom::Current(0)).unwrap(), 110u);
  EXPECT_EQ(l.len().unwrap(), 110u);

  // Appends through two handles of the node are ordered by the node's one cache.
  File b = open(ctx, "/f", opts(false, false, true));
  put(a, "AA");
  put(b, "BB");
  put(a, "CC");
  EXPECT_EQ(l.len().unwrap(), 116u);
  File r = open(ctx, "/f", opts(true, false));
  EXPECT_EQ(read_all(r).substr(110), "AABBCC");

  t.touch(t.root, "five", "12345");
  File s = open(ctx, "/five", opts(true, false));
  s.seek(SeekFrom::Start(2)).unwrap();
  EXPECT_EQ(err_of(s.seek(SeekFrom::End(-10))), KErrorKind::InvalidInput);
  EXPECT_EQ(s.seek(SeekFrom::Current(0)).unwrap(), 2u);
  EXPECT_EQ(s.seek(SeekFrom::End(10)).unwrap(), 15u);
  // No position past the largest signed offset (it would read back negative): refused,
  // and the position stays.
  s.seek(SeekFrom::Start(INT64_MAX - 5)).unwrap();
  EXPECT_EQ(err_of(s.seek(SeekFrom::Current(10))), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(s.seek(SeekFrom::Current(INT64_MAX))), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(s.seek(SeekFrom::End(INT64_MAX))), KErrorKind::InvalidInput);
  EXPECT_EQ(s.seek(SeekFrom::Current(5)).unwrap(), uint64_t(INT64_MAX));
  EXPECT_EQ(s.seek(SeekFrom::Current(0)).unwrap(), uint64_t(INT64_MAX));

  // A stream has no position: every transfer is at offset 0 and seek answers 0.
  Location st = t.touch(t.root, "stream", "abc");
  node(st).node_flags = fs_ng_vfs::NodeFlags::NON_SEEKABLE.bits();
  File sf = open(ctx, "/stream", opts(true, true));
  EXPECT_EQ(sf.seek(SeekFrom::Start(7)).unwrap(), 0u);
  std::string buf(2, '\0');
  lib::MutBytes mb(reinterpret_cast<uint8_t*>(buf.data()), 2);
  EXPECT_EQ(sf.read(mb).unwrap(), 2u);
  EXPECT_EQ(sf.read(mb).unwrap(), 2u);
  EXPECT_EQ(buf, "ab");
}

TEST_F(FileTest, DirectTransfersThroughBounceBuffers) {
  Location l = t.touch(t.root, "f", std::string(10000, 'd').c_str());
  OpenOptions o = opts(true, true);
  o.direct = true;
  File f = open(ctx, "/f", o);
  UserSink sink(10000);  // piece by piece until the sink is full
  EXPECT_EQ(f.read_at(sink, 0).unwrap(), 10000u);
  std::string whole(10000, '\0');
  lib::MutBytes mb(reinterpret_cast<uint8_t*>(whole.data()), whole.size());
  EXPECT_EQ(f.read_at(mb, 0).unwrap(), 10000u);

  // A node that takes 100 bytes a call still gets every piece taken from the source.
  node(l).max_io = 100;
  UserSource src(std::string(3000, 'w'));
  EXPECT_EQ(f.write_at(src, 0).unwrap(), 3000u);
  EXPECT_EQ(src.remaining(), 0u);
  EXPECT_EQ(node(l).content()[2999], 'w');
  EXPECT_EQ(node(l).content()[3000], 'd');
  node(l).max_io = 0;
  // A fault in the source ends the transfer with what it gave, or BadAddress.
  UserSource bad("xyz", 0);
  EXPECT_EQ(err_of(f.write_at(bad, 0)), KErrorKind::BadAddress);
  UserSink faulty(100, 0);
  EXPECT_EQ(err_of(f.read_at(faulty, 0)), KErrorKind::BadAddress);

  // The cached path hands page pieces to the same buffers.
  File c = open(ctx, "/f", opts(true, true));
  UserSink big(6000);
  EXPECT_EQ(c.read_at(big, 0).unwrap(), 6000u);
  EXPECT_EQ(big.data.substr(0, 3), "www");
  // A sink that faults part-way gets what came before the fault, as from the direct path.
  UserSink faulting(6000, 5000);
  EXPECT_EQ(c.read_at(faulting, 0).unwrap(), 5000u);
  UserSink faulty_cached(100, 0);
  EXPECT_EQ(err_of(c.read_at(faulty_cached, 0)), KErrorKind::BadAddress);
  UserSource in(std::string(5000, 'c'));
  EXPECT_EQ(c.write_at(in, 100).unwrap(), 5000u);
  EXPECT_EQ(read_all(c).substr(100, 5000), std::string(5000, 'c'));
}

TEST_F(FileTest, TimesStampedAsUsed) {
  Location l = t.touch(t.root, "f", "abc");
  std::string s(3, '\0');
  lib::MutBytes mb(reinterpret_cast<uint8_t*>(s.data()), 3);
  g_test_wall_ns = 5000000000ull;
  // A read stamps the access time at once, a write the modification time; closing changes
  // nothing.
  {
    File f = open(ctx, "/f", opts(true, false));
    (void)f.read(mb).unwrap();
    EXPECT_EQ(node(l).atime->secs, 5u);
    EXPECT_TRUE(node(l).mtime.is_none());
  }
  g_test_wall_ns = 7000000000ull;
  File f = open(ctx, "/f", opts(false, true));
  put(f, "x");
  EXPECT_EQ(node(l).mtime->secs, 7u);
  EXPECT_EQ(node(l).atime->secs, 5u);
  // Times set explicitly while the handle is open stay through its close; the handle's next
  // write, even in the same tick, stamps again.
  fs_ng_vfs::MetadataUpdate set;
  set.mtime = fs_ng_vfs::Duration::from_nanos(1000000000ull);
  l.update_metadata(set).unwrap();
  kfs::note_times_set();
  put(f, "y");
  EXPECT_EQ(node(l).mtime->secs, 7u);
  l.update_metadata(set).unwrap();
  { File moved = std::move(f); }
  EXPECT_EQ(node(l).mtime->secs, 1u);
}

TEST_F(FileTest, NoFollowAndCreate) {
  t.touch(t.root, "target", "T");
  t.symlink(t.root, "link", "target");
  OpenOptions nf = opts(true, false);
  nf.no_follow = true;
  OpenOptions p = nf;
  p.path = true;
  EXPECT_EQ(open(ctx, "/link", p).location().entry().node_type(), NodeType::Symlink);
  EXPECT_EQ(open(ctx, "/link", opts(true, false)).location().entry().name(),
            lib::StrView("target"));

  File c = File::create(ctx, "/made").unwrap();
  put(c, "hello");
  File again = File::create(ctx, "/made").unwrap();  // truncates
  EXPECT_EQ(again.location().len().unwrap(), 0u);
}

TEST_F(FileTest, TruncateThroughAnotherHandleThenGrow) {
  Location l = t.touch(t.root, "f", std::string(8000, 'o').c_str());
  File keep = open(ctx, "/f", opts(true, true));
  EXPECT_EQ(read_all(keep).size(), 8000u);  // cached
  OpenOptions tr = opts(false, true);
  tr.truncate = true;
  File t2 = open(ctx, "/f", tr);
  EXPECT_EQ(l.len().unwrap(), 0u);
  t2.backend().set_len(8000).unwrap();
  EXPECT_EQ(read_all(keep), std::string(8000, '\0'));
  std::string bang = "!";
  lib::Bytes one = bytes(bang);
  keep.write_at(one, 9000).unwrap();
  EXPECT_EQ(read_all(keep).substr(0, 9000), std::string(9000, '\0'));
}

TEST_F(FileTest, HardLinksAndRenamedFilesShareOneCache) {
  Location f = t.touch(t.root, "f", "data");
  Location d = t.mkdir(t.root, "d");
  d.link("g", f).unwrap();
  File a = open(ctx, "/f", opts(true, true));
  File b = open(ctx, "/d/g", opts(true, true));
  put(a, "DA");
  EXPECT_EQ(read_all(b), "DAta");
  t.root.rename("f", d, "h").unwrap();
  File c = open(ctx, "/d/h", opts(true, true));
  EXPECT_EQ(&a.backend().as_cached()->shared(), &c.backend().as_cached()->shared());
}

}  // namespace
}  // namespace vfs_test
