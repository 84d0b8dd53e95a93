/*
 * Exercises DirNode over an in-memory file system: name checks, the entry cache, open, unlink,
 * rename and link, then the packing of getdents64 records. A test usually takes a directory's node
 * through dir() and compares two views of it: what lookup_cache holds and what memfs was asked.
 * The memfs look-up counter tells a cache hit from a real query, so the point where a test reads
 * it matters. The last test feeds a sink by hand, then through a real listing.
 */
#include <dirent.h>

#include <cstddef>
#include <cstring>

#include "fixture.h"

namespace vfs_test {
namespace {

// Returns a reference to the node behind the location's entry, so that entry has to stay alive
// while the reference is used. A location that is not a directory fails in unwrap.
DirNode& dir(const Location& l) { return *l.entry().as_dir().unwrap(); }

TEST(DirNode, OpenOptionsDefaults) {
  OpenOptions o;
  EXPECT_FALSE(o.create);
  EXPECT_FALSE(o.create_new);
  EXPECT_EQ(o.node_type, NodeType::RegularFile);
  EXPECT_EQ(o.permission.bits, 0666);
  EXPECT_TRUE(o.user.is_none());
}

TEST(DirNode, NameChecks) {
  Tree t;
  t.touch(t.root, "f");
  DirNode& d = dir(t.root);
  std::string n255(255, 'a'), n256(256, 'a');
  lib::StrView s255(n255.data(), n255.size()), s256(n256.data(), n256.size());
  EXPECT_EQ(err_of(d.lookup(s256)), KErrorKind::NameTooLong);
  // Read after the refused look-up, so the count below covers the 255-character name alone.
  uint64_t before = t.mem().lookups;
  EXPECT_EQ(err_of(d.lookup(s255)), KErrorKind::NotFound);
  EXPECT_EQ(t.mem().lookups, before + 1);  // reached the file system

  for (lib::StrView bad : {lib::StrView("."), lib::StrView(".."), s256}) {
    // The two dot names are short and must come back as InvalidInput; only s256 expects
    // NameTooLong.
    KErrorKind want = bad.size() > 255 ? KErrorKind::NameTooLong : KErrorKind::InvalidInput;
    EXPECT_EQ(err_of(d.create(bad, NodeType::RegularFile, {})), want);
    EXPECT_EQ(err_of(d.link(bad, dir(t.root).lookup("f").unwrap())), want);
    EXPECT_EQ(err_of(d.unlink(bad, false)), want);
    EXPECT_EQ(err_of(d.open_file(bad, OpenOptions{})), want);
    EXPECT_EQ(err_of(d.rename(bad, d, "x")), want);
    EXPECT_EQ(err_of(d.rename("f", d, bad)), want);
  }
}

TEST(DirNode, CacheHitsSkipTheFileSystemAndMissesAreNotStored) {
  Tree t;
  t.touch(t.root, "a");
  DirNode& d = dir(t.root);
  // Creating "a" has already cached it; without this the first look-up would be a hit and the
  // counter would not move.
  d.forget();
  uint64_t n = t.mem().lookups;
  DirEntry a1 = d.lookup("a").unwrap();
  DirEntry a2 = d.lookup("a").unwrap();
  // memfs builds a new entry for each look-up it answers, so pointer equality shows that the
  // second answer came from the cache.
  EXPECT_TRUE(a1.ptr_eq(a2));
  EXPECT_EQ(t.mem().lookups, n + 1);
  EXPECT_TRUE(d.lookup_cache("a").is_some());

  // No negative entries: a name that appears later is found.
  EXPECT_EQ(err_of(d.lookup("b")), KErrorKind::NotFound);
  Location other = t.root;  // create through the file system, behind the cache's back
  (void)dir(other).ops().create("b", NodeType::RegularFile, {}).unwrap();
  EXPECT_TRUE(d.lookup("b").is_ok());
}

TEST(DirNode, WithoutCacheSupportEveryLookUpAsksTheFileSystem) {
  Filesystem fs = MemFs::make(false);
  auto& mem = fs_ng_vfs::testing::mem_fs(fs);
  DirEntry root = fs.root_dir();
  DirNode& d = *root.as_dir().unwrap();
  (void)d.create("a", NodeType::RegularFile, {}).unwrap();
  uint64_t n = mem.lookups;
  EXPECT_TRUE(d.lookup("a").is_ok());
  EXPECT_TRUE(d.lookup("a").is_ok());
  EXPECT_EQ(mem.lookups, n + 2);
  EXPECT_TRUE(d.lookup_cache("a").is_none());
  EXPECT_TRUE(d.insert_cache(lib::String::from("z"), root).is_none());
  EXPECT_TRUE(d.lookup_cache("z").is_none());
  d.forget();
}

TEST(DirNode, ForgetClearsTheCachedSubtree) {
  Tree t;
  // Holding the child's location keeps its node alive, so its own cache can still be inspected
  // after the root has dropped it.
  Location child = t.mkdir(t.root, "child");
  t.touch(child, "leaf");
  EXPECT_TRUE(dir(t.root).lookup_cache("child").is_some());
  EXPECT_TRUE(dir(child).lookup_cache("leaf").is_some());
  // Called on the root alone, yet the child's cache must be emptied too: cached children and their
  // parents hold each other, so a cache left filled deeper down would keep that part of the tree
  // alive.
  dir(t.root).forget();
  EXPECT_TRUE(dir(t.root).lookup_cache("child").is_none());
  EXPECT_TRUE(dir(child).lookup_cache("leaf").is_none());
}

TEST(DirNode, OpenFile) {
  Tree t;
  DirNode& d = dir(t.root);
  t.touch(t.root, "f");
  OpenOptions excl;
  excl.create = true;
  excl.create_new = true;
  EXPECT_EQ(err_of(d.open_file("f", excl)), KErrorKind::AlreadyExists);
  EXPECT_EQ(err_of(d.open_file("missing", OpenOptions{})), KErrorKind::NotFound);
  OpenOptions only_new;
  // create_new has no effect without create: the missing name is NotFound and is not made.
  only_new.create_new = true;
  EXPECT_EQ(err_of(d.open_file("missing", only_new)), KErrorKind::NotFound);
  OpenOptions owned;
  owned.create = true;
  owned.user = Owner{1000, 1001};
  DirEntry e = d.open_file("owned", owned).unwrap();
  Metadata m = e.metadata().unwrap();
  EXPECT_EQ(m.uid, 1000u);
  EXPECT_EQ(m.gid, 1001u);
  EXPECT_TRUE(d.lookup_cache("owned")->ptr_eq(e));
  EXPECT_TRUE(d.open_file("owned", OpenOptions{}).unwrap().ptr_eq(e));
}

TEST(DirNode, UnlinkTypeChecksAndCache) {
  Tree t;
  t.touch(t.root, "file");
  t.mkdir(t.root, "subdir");
  DirNode& d = dir(t.root);
  // The second argument says whether a directory is expected. A mismatch is refused either way and
  // removes nothing, as the successful unlinks below show.
  EXPECT_EQ(err_of(d.unlink("file", true)), KErrorKind::NotADirectory);
  EXPECT_EQ(err_of(d.unlink("subdir", false)), KErrorKind::IsADirectory);
  EXPECT_TRUE(d.unlink("file", false).is_ok());
  EXPECT_TRUE(d.lookup_cache("file").is_none());
  EXPECT_EQ(err_of(d.unlink("file", false)), KErrorKind::NotFound);
  EXPECT_TRUE(d.unlink("subdir", true).is_ok());
}

TEST(DirNode, RenameChecksAndCache) {
  Tree t;
  DirNode& d = dir(t.root);
  Location old = t.touch(t.root, "old");
  d.rename("old", d, "new").unwrap();
  EXPECT_TRUE(d.lookup_cache("old").is_none());
  EXPECT_EQ(d.lookup("new").unwrap().inode(), old.inode());

  Location full = t.mkdir(t.root, "full");
  t.touch(full, "x");
  t.mkdir(t.root, "empty");
  t.mkdir(t.root, "src");
  // "new" is a file and "empty" a directory, hence IsADirectory. The refused file keeps its name
  // and is renamed to "fresh" further down.
  EXPECT_EQ(err_of(d.rename("new", d, "empty")), KErrorKind::IsADirectory);
  EXPECT_EQ(err_of(d.rename("src", d, "full")), KErrorKind::DirectoryNotEmpty);
  // A directory with entries moved onto its own name: nothing changes.
  EXPECT_TRUE(d.rename("full", d, "full").is_ok());
  EXPECT_TRUE(dir(full).lookup("x").is_ok());
  EXPECT_TRUE(d.rename("src", d, "empty").is_ok());
  EXPECT_TRUE(d.rename("new", d, "fresh").is_ok());
  EXPECT_EQ(err_of(d.rename("nothing", d, "x")), KErrorKind::NotFound);
  // Between two directories, both caches forget their names.
  Location other = t.mkdir(t.root, "other");
  EXPECT_TRUE(d.rename("fresh", dir(other), "moved").is_ok());
  EXPECT_TRUE(d.lookup_cache("fresh").is_none());
  EXPECT_TRUE(dir(other).lookup("moved").is_ok());
}

TEST(DirNode, LinkAndHasChildren) {
  Tree t;
  Location f = t.touch(t.root, "f");
  Location d = t.mkdir(t.root, "d");
  // Makes memfs list "." and "..", which has_children must not count as children.
  t.mem().list_dots = true;
  EXPECT_FALSE(dir(d).has_children().unwrap());
  DirEntry linked = dir(d).link("linked", f.entry()).unwrap();
  EXPECT_TRUE(dir(d).lookup_cache("linked")->ptr_eq(linked));
  EXPECT_TRUE(dir(d).has_children().unwrap());
  t.mem().list_dots = false;
  EXPECT_TRUE(dir(d).has_children().unwrap());
}

// Parses the records with the host's struct dirent64 layout.
TEST(Getdents64, RecordsAndStopRule) {
  static_assert(offsetof(struct dirent64, d_ino) == 0);
  static_assert(offsetof(struct dirent64, d_off) == 8);
  static_assert(offsetof(struct dirent64, d_reclen) == 16);
  static_assert(offsetof(struct dirent64, d_type) == 18);
  static_assert(offsetof(struct dirent64, d_name) == 19);

  uint64_t off = 0;
  // A record is the 19-byte header, the name and a NUL, rounded up to a multiple of 8: "abcd"
  // takes 19 + 4 + 1 = 24 bytes, "abcde" takes 25, rounded to 32. The 23 bytes left are one too
  // few for another 24-byte record.
  auto sink = Getdents64Sink::new_(24 + 32 + 23, off).unwrap();
  EXPECT_TRUE(sink.accept("abcd", 11, NodeType::RegularFile, 1));
  EXPECT_TRUE(sink.accept("abcde", 12, NodeType::Directory, 2));
  EXPECT_EQ(off, 2u);
  EXPECT_FALSE(sink.accept("wxyz", 13, NodeType::RegularFile, 3));  // 23 bytes left
  // A refused entry must not move the offset, since the next call resumes from it and would
  // otherwise skip "wxyz".
  EXPECT_EQ(off, 2u);
  EXPECT_TRUE(sink.entry_offered());
  auto w = sink.written();
  ASSERT_EQ(w.size(), 56u);
  struct Rec {
    uint64_t ino;
    int64_t off;
    uint16_t reclen;
    uint8_t type;
    std::string name;
  };
  auto rec = [&](size_t at) {
    Rec r;
    std::memcpy(&r.ino, &w[at + offsetof(struct dirent64, d_ino)], 8);
    std::memcpy(&r.off, &w[at + offsetof(struct dirent64, d_off)], 8);
    std::memcpy(&r.reclen, &w[at + offsetof(struct dirent64, d_reclen)], 2);
    r.type = w[at + offsetof(struct dirent64, d_type)];
    r.name = reinterpret_cast<const char*>(&w[at + offsetof(struct dirent64, d_name)]);
    return r;
  };
  Rec a = rec(0);
  EXPECT_EQ(a.ino, 11u);
  EXPECT_EQ(a.off, 1);
  EXPECT_EQ(a.reclen, 24);
  EXPECT_EQ(a.type, DT_REG);
  EXPECT_EQ(a.name, "abcd");
  Rec b = rec(24);
  EXPECT_EQ(b.ino, 12u);
  EXPECT_EQ(b.reclen, 32);
  EXPECT_EQ(b.type, DT_DIR);
  EXPECT_EQ(b.name, "abcde");
  // Starts at byte 48, the NUL after "abcde", and runs through the padding to byte 55. Anything
  // but zero there would be leftover buffer content handed to the caller.
  for (size_t i = 24 + 19 + 5; i < 56; ++i) EXPECT_EQ(w[i], 0) << i;

  // The kernel buffer is capped whatever the caller asks for.
  uint64_t off2 = 0;
  auto big = Getdents64Sink::new_(size_t(1) << 40, off2).unwrap();
  EXPECT_EQ(big.capacity(), Getdents64Sink::kMaxBuffer);

  // Through a real listing: a small buffer resumes at the first entry that did not fit.
  Tree t;
  for (const char* n : {"aaaa", "bbbb", "cccc"}) t.touch(t.root, n);
  uint64_t pos = 0;
  // Two 24-byte records fill 48 bytes exactly. The sink moves pos as it accepts, so the second
  // call starts at "cccc".
  auto s1 = Getdents64Sink::new_(48, pos).unwrap();
  EXPECT_EQ(t.root.read_dir(pos, s1).unwrap(), 2u);
  EXPECT_EQ(pos, 2u);
  auto s2 = Getdents64Sink::new_(48, pos).unwrap();
  EXPECT_EQ(t.root.read_dir(pos, s2).unwrap(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(s2.written().data()) + 19, "cccc");
}

}  // namespace
}  // namespace vfs_test
