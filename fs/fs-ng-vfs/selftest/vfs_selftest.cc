// In-kernel checks of the node model, entries, paths and the directory node over the
// in-memory test file system (the host tests cover the same ground in more depth).
#include "fs_ng_vfs/mem_fs.h"
#include "fs_ng_vfs/mount.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "fs_ng_vfs"

using namespace fs_ng_vfs;
using kerrno::KError;
using kerrno::KErrorKind;
using testing::MemFile;
using testing::MemFs;
using unittest::TestResult;

namespace {

// Members are initialised in declaration order, so fs must come before mp and mp before root. The
// destructor body runs while all three are still alive; its unmount empties the name cache, whose
// entries hold their parent directory and would otherwise keep the tree in memory.
struct Tree {
  Filesystem fs = MemFs::make();
  lib::Arc<Mountpoint> mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  ~Tree() { (void)root.unmount_all(); }
  DirNode& dir() { return *root.entry().as_dir().unwrap(); }
  MemFs& mem() { return testing::mem_fs(fs); }
};

// The is_err() test comes first so that unwrap_err() is not reached on a successful result.
template <class T>
bool fails_with(const KResult<T>& r, KErrorKind k) {
  return r.is_err() && r.unwrap_err() == KError(k);
}

}  // namespace

UNITTEST(test_node_type_conversion) {
  // The number itself matters: Getdents64Sink writes the node type as the d_type byte that user
  // space reads, where a symbolic link is 10.
  UT_ASSERT_EQ(int(NodeType::Symlink), 10);
  UT_ASSERT_EQ(mode_type_bits(NodeType::RegularFile), 0100000u);
  UT_ASSERT_EQ(mode_type_bits(NodeType::Directory), 040000u);
  return TestResult::Ok;
}

UNITTEST(test_node_permission_bitflags) {
  NodePermission p;
  // A default-constructed permission must let the owner read and others write, but carry no
  // execute bit for the owner.
  UT_ASSERT(p.contains(NodePermission::OWNER_READ | NodePermission::OTHER_WRITE));
  UT_ASSERT(!p.contains(NodePermission::OWNER_EXEC));
  // File type bits above the permission bits are cut off: 0170777 keeps just 0777.
  UT_ASSERT_EQ(NodePermission::from_bits_truncate(0170777).bits, 0777);
  return TestResult::Ok;
}

UNITTEST(test_device_id_major_minor) {
  // Small numbers keep the traditional layout, major above an 8-bit minor: 1 << 8 | 3 is 0x103.
  UT_ASSERT_EQ(DeviceId::make(1, 3).value, 0x103u);
  // 4096 needs 13 bits and 0x12345 needs 17, so both values only survive if the encoding splits
  // them over its high and low fields.
  DeviceId d = DeviceId::make(4096, 0x12345);
  UT_ASSERT_EQ(d.major(), 4096u);
  UT_ASSERT_EQ(d.minor(), 0x12345u);
  return TestResult::Ok;
}

UNITTEST(test_path_normalization_complex) {
  // ".." removes bar, "." changes nothing, and the second ".." removes qux, which leaves foo, baz
  // and file.txt.
  auto n = Path("/foo/bar/../baz/./qux/../file.txt").normalize();
  UT_ASSERT(n.is_some());
  UT_ASSERT(n->as_str() == "/foo/baz/file.txt");
  // The first ".." already has nothing above the root to remove, so the whole path is refused
  // rather than clamped to "/".
  UT_ASSERT(Path("/../../../test").normalize().is_none());
  UT_ASSERT(Path("././././test").normalize()->as_str() == "/test");
  return TestResult::Ok;
}

UNITTEST(test_path_components_bidirectional) {
  for (const char* p : {"/foo/bar/baz", "../relative/path", "./current/dir", "foo/bar/../baz"}) {
    // Eight slots are enough: the longest inputs here give four components, the leading "/"
    // counting as one.
    Component fwd[8], back[8];
    size_t nf = 0, nb = 0;
    Components a = Path(p).components();
    while (auto c = a.next()) fwd[nf++] = *c;
    Components b = Path(p).components();
    while (auto c = b.next_back()) back[nb++] = *c;
    UT_ASSERT_EQ(nf, nb);
    for (size_t i = 0; i < nf; ++i) UT_ASSERT(fwd[i] == back[nf - 1 - i]);
  }
  return TestResult::Ok;
}

UNITTEST(test_typemap_insert_get_and_get_or_insert) {
  TypeMap m;
  UT_ASSERT(m.get<uint32_t>().is_none());
  UT_ASSERT(m.insert<uint32_t>(7).is_ok());
  // The value stored earlier must win; 99 would show that the closure replaced an existing entry.
  UT_ASSERT_EQ(*m.get_or_insert_with<uint32_t>([] { return uint32_t(99); }).unwrap(), 7u);
  return TestResult::Ok;
}

UNITTEST(test_direntry_read_link_and_downcast_paths) {
  Tree t;
  Location l = t.root.create("l", NodeType::Symlink, {}).unwrap();
  UT_ASSERT((*l.entry().as_file().unwrap())->set_symlink("/tmp/target").is_ok());
  UT_ASSERT(l.read_link().unwrap().as_str() == "/tmp/target");
  UT_ASSERT(l.entry().downcast<MemFile>().is_ok());
  UT_ASSERT(fails_with(l.entry().downcast<testing::MemDir>(), KErrorKind::InvalidInput));
  return TestResult::Ok;
}

UNITTEST(test_dirnode_lookup_uses_cache_when_enabled) {
  Tree t;
  (void)t.dir().create("a", NodeType::RegularFile, {}).unwrap();
  // create() has already cached "a". Forgetting it makes the first lookup reach the file system,
  // so the counter rises by exactly one if the second lookup is served from the cache.
  t.dir().forget();
  uint64_t n = t.mem().lookups;
  DirEntry a = t.dir().lookup("a").unwrap();
  UT_ASSERT(t.dir().lookup("a").unwrap().ptr_eq(a));
  UT_ASSERT_EQ(t.mem().lookups.load(), n + 1);
  return TestResult::Ok;
}

UNITTEST(test_dirnode_rename_same_dir_updates_cache) {
  Tree t;
  DirEntry old = t.dir().create("old", NodeType::RegularFile, {}).unwrap();
  UT_ASSERT(t.dir().rename("old", t.dir(), "new").is_ok());
  UT_ASSERT(t.dir().lookup_cache("old").is_none());
  // A rename drops both names from the cache instead of moving the entry, so this lookup may build
  // a new one. The inode is compared, not the entry's identity.
  UT_ASSERT_EQ(t.dir().lookup("new").unwrap().inode(), old.inode());
  return TestResult::Ok;
}

UNITTEST(test_dirnode_unlink_rejects_type_mismatch_and_clears_cache) {
  Tree t;
  (void)t.dir().create("file", NodeType::RegularFile, {}).unwrap();
  (void)t.dir().create("subdir", NodeType::Directory, {}).unwrap();
  // Both mismatches must fail before anything is removed; the correct unlink of "file" below
  // relies on that.
  UT_ASSERT(fails_with(t.dir().unlink("file", true), KErrorKind::NotADirectory));
  UT_ASSERT(fails_with(t.dir().unlink("subdir", false), KErrorKind::IsADirectory));
  UT_ASSERT(t.dir().unlink("file", false).is_ok());
  UT_ASSERT(t.dir().lookup_cache("file").is_none());
  return TestResult::Ok;
}

UNITTEST(test_location_parent_and_absolute_path) {
  Tree t;
  Location d = t.root.create("d", NodeType::Directory, {}).unwrap();
  UT_ASSERT(d.parent()->ptr_eq(t.root));
  // The top mount has no parent, so ".." at its root stays there.
  UT_ASSERT(t.root.lookup_no_follow("..").unwrap().ptr_eq(t.root));
  UT_ASSERT(d.absolute_path().as_str() == "/d");
  return TestResult::Ok;
}
