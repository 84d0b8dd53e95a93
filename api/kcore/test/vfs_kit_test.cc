// The pseudo file-system kit: inode slots, files (merge, cap), directories (listing,
// chains, vanished children) and device nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../fs/fs-ng-vfs/test/fixture.h"
#include "fs_ng_vfs/mount.h"
#include "kcore/vfs/device.h"
#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_file.h"
#include "kfs/fs_context.h"

namespace {

using namespace kcore::vfs;
using fs_ng_vfs::DirNode;
using fs_ng_vfs::DirNodeOps;
using fs_ng_vfs::NodeOps;

// The slice only borrows the string's bytes. A temporary argument lasts until the end of the full
// expression, which is long enough for the calls made here.
lib::Slice<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(lib::Slice<const uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}
KError err(KErrorKind k) { return KError(k); }

// A file system with the given root operations; torn down with its caches.
struct Kit {
  // Declared before handle because the builder assigns it while handle is being initialised;
  // declared after it, fs would be constructed over the value just set.
  lib::Arc<SimpleFs> fs;
  Filesystem handle;
  explicit Kit(lib::Arc<SimpleDirOps> root_ops, const char* name = "proc", uint32_t magic = 0x9fa0)
      : handle(SimpleFs::new_with(name, magic, [&](lib::Arc<SimpleFs> f) {
          fs = f;
          return SimpleDir::new_maker(f, root_ops);
        })) {}
  // The local entry keeps the root directory alive while its cached children are dropped and the
  // root is then taken out of fs.
  ~Kit() {
    DirEntry root = handle.root_dir();
    (*root.as_dir().unwrap()).forget();
    (void)fs->take_root();
  }
  DirEntry root() { return handle.root_dir(); }
  DirNode& dir() { return *root().as_dir().unwrap(); }
};

// A content store: what write_all received, and the content read_all gives.
struct Store {
  std::string content;
  std::vector<std::string> writes;
};
// The operations keep only the pointer, so the Store has to outlive the files made with them. A
// read hands out a copy of the content, while a write replaces all of it; the writes list
// therefore shows what the file passed on after merging, not what its caller gave.
lib::Arc<SimpleFileOps> store_ops(Store* s) {
  return rw_file([s](SimpleFileOperation op) -> KResult<lib::Option<lib::Vec<uint8_t>>> {
    if (op.kind == SimpleFileOperation::Kind::Read)
      return lib::Option<lib::Vec<uint8_t>>(lib::Vec<uint8_t>::from_slice(bytes(s->content)));
    s->content = str(op.data);
    s->writes.push_back(s->content);
    return lib::Option<lib::Vec<uint8_t>>(lib::None);
  });
}

TEST(KitFs, InodeSlotsReuseTheLastFreedFirst) {
  auto fs = lib::Arc<SimpleFs>::make("devfs", 0x01021994);
  std::vector<lib::Box<SimpleFsNode>> nodes;
  for (int i = 0; i < 5; ++i)
    nodes.push_back(lib::Box<SimpleFsNode>::make(fs, NodeType::RegularFile, NodePermission{}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nodes[i]->ino(), uint64_t(i + 1));
  // Destroying a node gives its number back. With 3 freed before 5, the next nodes take 5, then 3,
  // and only then the fresh number 6.
  nodes[2].reset();  // 3
  nodes[4].reset();  // 5
  // Counts the live nodes: five made, two destroyed.
  EXPECT_EQ(fs->inode_count(), 3u);
  SimpleFsNode a(fs, NodeType::RegularFile, NodePermission{});
  SimpleFsNode b(fs, NodeType::RegularFile, NodePermission{});
  SimpleFsNode c(fs, NodeType::RegularFile, NodePermission{});
  EXPECT_EQ(a.ino(), 5u);
  EXPECT_EQ(b.ino(), 3u);
  EXPECT_EQ(c.ino(), 6u);
}

TEST(KitFs, MetadataStatAndRoot) {
  auto map = lib::Arc<DirMapping>::make();
  Kit kit(map);
  // The builder made no node, so the root took number 1.
  EXPECT_EQ(kit.root().inode(), 1u);
  EXPECT_EQ(kit.root().name().size(), 0u);
  EXPECT_TRUE(kit.root().parent().is_none());
  StatFs s = kit.handle.stat().unwrap();
  EXPECT_EQ(s.fs_type, 0x9fa0u);
  EXPECT_EQ(s.block_size, 512u);
  EXPECT_EQ(s.blocks, 100u);
  EXPECT_EQ(s.blocks_free, 100u);
  EXPECT_EQ(s.blocks_available, 100u);
  EXPECT_EQ(s.name_length, 255u);
  EXPECT_EQ(str(bytes("proc")), std::string(kit.handle.name().data(), kit.handle.name().size()));

  Metadata m = kit.root().metadata().unwrap();
  EXPECT_EQ(m.node_type, NodeType::Directory);
  EXPECT_EQ(m.mode.bits, 0755);
  MetadataUpdate u;
  u.mode = NodePermission{0700};
  ASSERT_TRUE(kit.root().update_metadata(u).is_ok());
  // Starting again from an empty update shows that fields left unset are kept: the mode 0700 set
  // above survives the change of owner and mtime.
  u = MetadataUpdate{};
  u.owner = fs_ng_vfs::Owner{5, 6};
  u.mtime = kplat::Duration::from_nanos(7000000000);
  ASSERT_TRUE(kit.root().update_metadata(u).is_ok());
  m = kit.root().metadata().unwrap();
  EXPECT_EQ(m.mode.bits, 0700);
  EXPECT_EQ(m.uid, 5u);
  EXPECT_EQ(m.gid, 6u);
  // Seven seconds in nanoseconds do not fit in 32 bits, so the whole value has to be kept. The
  // update sets only mtime and leaves ctime and atime at 0.
  EXPECT_EQ(m.mtime.as_nanos(), 7000000000u);
  EXPECT_EQ(m.ctime.as_nanos(), 0u);
  EXPECT_EQ(m.atime.as_nanos(), 0u);
}

TEST(KitFile, ReadMergeAndCap) {
  auto fs = lib::Arc<SimpleFs>::make("proc", 0x9fa0);
  Store s{"xyz", {}};
  auto f = SimpleFile::new_(fs, NodeType::RegularFile, store_ops(&s));
  uint8_t buf[8];
  // Offset 3 is the end of "xyz" and reads 0 bytes without an error; from offset 1 two bytes are
  // left, fewer than the buffer holds.
  EXPECT_EQ(f->read_at(lib::Slice<uint8_t>(buf, 8), 3).unwrap(), 0u);
  EXPECT_EQ(f->read_at(lib::Slice<uint8_t>(buf, 8), 1).unwrap(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "yz");
  // len() measures the content the operations produce, whereas the size in the metadata stays 0
  // whatever the content is.
  EXPECT_EQ(f->len().unwrap(), 3u);
  EXPECT_EQ(f->metadata().unwrap().size, 0u);
  EXPECT_EQ(f->flags().bits(), 2u);
  EXPECT_EQ(f->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  EXPECT_EQ(f->ioctl(0x5401, 0).unwrap_err(), err(KErrorKind::NotATty));

  struct Case {
    std::string before;
    std::string data;
    uint64_t offset;
    std::string handed;  // what write_all receives
  };
  // The file hands on the complete new content, not just the bytes written. "ab" over "xyz" keeps
  // the old tail and gives "abz". A write beyond the end fills the gap with zeros: "c" at 5 after
  // "ab" gives 2 + 3 + 1 = 6 bytes. Even an empty write at 4096 extends the content, to exactly
  // the largest size allowed.
  const Case cases[] = {
      {"xyz", "ab", 0,
       "ab"
       "z"},
      {"xyz", "abcd", 0, "abcd"},
      {"ab", "c", 5, std::string("ab\0\0\0c", 6)},
      {"hello", "J", 0, "Jello"},
      {"", "", 4096, std::string(4096, '\0')},
  };
  for (const Case& c : cases) {
    s = Store{c.before, {}};
    // The result counts the caller's bytes, so "ab" gives 2 although 3 bytes were handed on.
    ASSERT_EQ(f->write_at(bytes(c.data), c.offset).unwrap(), c.data.size()) << c.before;
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], c.handed) << c.before << " + " << c.data;
  }

  // A merged content may not pass 4096 bytes; an overflowing end is refused too.
  s = Store{"ab", {}};
  // One byte at 4096 would end at 4097, just past the cap. At UINT64_MAX, below, the sum of offset
  // and size wraps, so comparing that sum alone with the cap would let the write through.
  EXPECT_EQ(f->write_at(bytes("x"), 4096).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(f->write_at(bytes("x"), uint64_t(1) << 40).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(f->write_at(bytes("xy"), UINT64_MAX).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(f->set_len(uint64_t(1) << 40).unwrap_err(), err(KErrorKind::InvalidInput));
  // Each refusal comes before the operations are called, so the stored content is untouched.
  EXPECT_TRUE(s.writes.empty());
  // Within a longer content a partial write is fine whatever its size.
  s = Store{std::string(5000, 'a'), {}};
  // The write ends at 4999 + 1 = 5000, the present length, so nothing grows and the cap does not
  // apply.
  ASSERT_TRUE(f->write_at(bytes("b"), 4999).is_ok());
  EXPECT_EQ(s.content.size(), 5000u);
  EXPECT_EQ(s.content[4999], 'b');

  s = Store{"abc", {}};
  // Setting the present length hands nothing on. A shorter length passes the cut content, and a
  // longer one passes it padded with zeros.
  ASSERT_TRUE(f->set_len(3).is_ok());
  EXPECT_TRUE(s.writes.empty());
  ASSERT_TRUE(f->set_len(0).is_ok());
  EXPECT_EQ(s.writes.back(), "");
  ASSERT_TRUE(f->set_len(2).is_ok());
  EXPECT_EQ(s.writes.back(), std::string(2, '\0'));
  // The content is two zero bytes at this point, so appending two more ends at 4, the second value
  // returned.
  auto ap = f->append(bytes("zz")).unwrap();
  EXPECT_EQ(ap.first, 2u);
  EXPECT_EQ(ap.second, 4u);
  // The link target is stored as the file's content and replaces what was there instead of being
  // merged into it.
  ASSERT_TRUE(f->set_symlink("/target").is_ok());
  EXPECT_EQ(s.content, "/target");
}

TEST(KitFile, ReadOnlyContents) {
  auto fs = lib::Arc<SimpleFs>::make("proc", 0x9fa0);
  auto ro = SimpleFile::new_(fs, NodeType::RegularFile, read_only([] { return "fixed\n"; }));
  EXPECT_EQ(ro->len().unwrap(), 6u);
  EXPECT_EQ(ro->write_at(bytes("x"), 0).unwrap_err(), err(KErrorKind::BadFileDescriptor));
  auto failing = SimpleFile::new_(
      fs, NodeType::RegularFile,
      read_only([]() -> KResult<lib::String> { return lib::Err(KErrorKind::NoSuchProcess); }));
  uint8_t b[4];
  // The closure runs when the content is needed, not when the file is made. Its error therefore
  // comes back from each read and from len(), while new_ itself succeeds.
  EXPECT_EQ(failing->read_at(lib::Slice<uint8_t>(b, 4), 0).unwrap_err(),
            err(KErrorKind::NoSuchProcess));
  EXPECT_EQ(failing->len().unwrap_err(), err(KErrorKind::NoSuchProcess));
}

// Operations that answer with a fixed error or a list of names that cannot all be found.
struct FakeOps final : SimpleDirOps {
  // Only the listing uses these names; a look-up compares with child_name alone. A name can thus
  // be listed and still fail its look-up, as a child that has just vanished would.
  std::vector<std::string> names;
  KError error{KErrorKind::NotFound};
  // Read through supports_dentry_cache, so a test can switch name caching after the directory has
  // been built.
  bool cache = true;
  lib::Option<NodeOpsMux> child;
  std::string child_name;
  KResult<lib::Vec<lib::String>> child_names() override {
    lib::Vec<lib::String> v;
    for (auto& n : names) v.push(lib::String::from(lib::StrView(n.data(), n.size())));
    return v;
  }
  KResult<NodeOpsMux> lookup_child(lib::StrView name) override {
    if (child.is_some() && std::string(name.data(), name.size()) == child_name)
      return child->clone();
    return lib::Err(error);
  }
  bool supports_dentry_cache() override { return cache; }
};

struct Listed {
  std::string name;
  uint64_t ino;
  NodeType type;
  // The offset to pass to a later read_dir so that it goes on after this entry.
  uint64_t offset;
};
std::vector<Listed> list(DirNode& d, uint64_t offset, size_t limit = 100) {
  std::vector<Listed> out;
  auto f = [&](lib::StrView n, uint64_t ino, NodeType t, uint64_t off) {
    // Returning false refuses this entry and ends the listing. The entry is not recorded, and
    // read_dir must not count it either, which the comparison with n below checks.
    if (out.size() == limit) return false;
    out.push_back({std::string(n.data(), n.size()), ino, t, off});
    return true;
  };
  fs_ng_vfs::FnSink<decltype(f)> sink(f);
  size_t n = d.read_dir(offset, sink).unwrap();
  EXPECT_EQ(n, out.size());
  return out;
}

// Directories made afresh at each look-up (under a root that caches nothing) go with their
// last handle when they cache nothing either; had they kept their children, each copy and
// its children would hold one another for good.
TEST(KitDir, FreshDirectoriesGoWithTheirLastHandle) {
  auto root = lib::Arc<DirMapping>::make(false);
  Kit kit(root);
  auto kernel = lib::Arc<DirMapping>::make(false);
  kernel->add("pid_max",
              SimpleFile::new_(kit.fs, NodeType::RegularFile, read_only([] { return "32768"; })));
  auto sys = lib::Arc<DirMapping>::make(false);
  // A maker builds a new directory node at each look-up, while a file added to a mapping is one
  // node that every look-up shares.
  sys->add("kernel", SimpleDir::new_maker(kit.fs, kernel));
  root->add("sys", SimpleDir::new_maker(kit.fs, sys));
  const size_t before = kit.fs->inode_count();
  // Several rounds are needed to see a leak: directories left over from one round would push the
  // next round's count above before + 2.
  for (int i = 0; i < 3; ++i) {
    DirEntry s = kit.dir().lookup("sys").unwrap();
    DirEntry k = (*s.as_dir().unwrap()).lookup("kernel").unwrap();
    DirEntry f = (*k.as_dir().unwrap()).lookup("pid_max").unwrap();
    EXPECT_FALSE(f.is_dir());
    // The two extra nodes are the directories "sys" and "kernel"; pid_max already had its number
    // before the loop.
    EXPECT_EQ(kit.fs->inode_count(), before + 2);
  }
  EXPECT_EQ(kit.fs->inode_count(), before);
}

TEST(KitDir, MappingListingAndLookups) {
  auto map = lib::Arc<DirMapping>::make();
  lib::Arc<SimpleFs> fsref;
  Kit kit(map);
  fsref = kit.fs;
  auto sub = lib::Arc<DirMapping>::make();
  // The names go in unsorted, with "sys" first added as a file. The listing must come back in byte
  // order and show "sys" once, as the directory that replaced it.
  for (const char* n : {"sys", "meminfo2", "interrupts", "mounts", "meminfo", "instret"}) {
    auto file = SimpleFile::new_(fsref, NodeType::RegularFile, read_only([] { return "x"; }));
    map->add(n, file);
  }
  map->add("sys", SimpleDir::new_maker(fsref, sub));
  map->add("sys", SimpleDir::new_maker(fsref, sub));  // replaces
  EXPECT_TRUE(map->lookup_child("sys").unwrap().is_dir());
  EXPECT_EQ(map->lookup_child("nope").unwrap_err(), err(KErrorKind::NotFound));

  std::vector<Listed> all = list(kit.dir(), 0);
  std::vector<std::string> names;
  for (auto& l : all) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "instret", "interrupts", "meminfo",
                                             "meminfo2", "mounts", "sys"}));
  // An entry's offset is the position after it: "." at position 0 carries 1, and "sys" at position
  // 7 carries 8.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].offset, i + 1);
  EXPECT_EQ(all[1].ino, kit.root().inode());  // ".." at the root is the root
  EXPECT_EQ(all[7].type, NodeType::Directory);
  EXPECT_EQ(all[2].type, NodeType::RegularFile);

  // Offset 2 skips "." and "..", so the first real child comes first.
  std::vector<Listed> from2 = list(kit.dir(), 2);
  EXPECT_EQ(from2.front().name, "instret");
  EXPECT_EQ(from2.front().offset, 3u);
  // The listing has 8 entries, so 8 is its end. An offset at the end or far beyond it gives an
  // empty listing, not an error.
  EXPECT_TRUE(list(kit.dir(), 8).empty());
  EXPECT_TRUE(list(kit.dir(), 100).empty());
  // A sink that refuses the very first entry also leads to a count of 0 and no error.
  EXPECT_TRUE(list(kit.dir(), 0, 0).empty());

  // Kit directories refuse changes.
  DirNodeOps& ops = kit.dir().ops();
  // The refusal does not depend on the name: "n" does not exist here, while "mounts" does.
  EXPECT_EQ(ops.create("n", NodeType::RegularFile, NodePermission{}).unwrap_err(),
            err(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(ops.unlink("mounts").unwrap_err(), err(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(ops.link("x", kit.root()).unwrap_err(), err(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(ops.rename("mounts", kit.dir(), "m2").unwrap_err(),
            err(KErrorKind::OperationNotPermitted));
}

// Numbered children (a descriptor table's): a listing resumes after the last number it
// gave, so children closed between two reads neither hide nor repeat the others.
struct NumberedOps final : SimpleDirOps {
  // Both methods read this list afresh at each call, so a test can close or open numbers between
  // two reads.
  std::vector<int> fds;
  // Has to be set once the Kit exists, because the Kit builds its file system from these
  // operations, and before the first look-up that makes a file.
  lib::Arc<SimpleFs> fs;
  KResult<lib::Vec<lib::String>> child_names() override {
    lib::Vec<lib::String> v;
    for (int fd : fds) v.push(lib::String::from(lib::StrView(std::to_string(fd).c_str())));
    return v;
  }
  KResult<NodeOpsMux> lookup_child(lib::StrView name) override {
    for (int fd : fds)
      if (std::to_string(fd) == std::string(name.data(), name.size()))
        return NodeOpsMux(SimpleFile::new_(fs, NodeType::Symlink, read_only([] { return "x"; })));
    return lib::Err(KErrorKind::NotFound);
  }
  // Without a name cache each look-up asks lookup_child, so a number taken out of fds is not
  // answered from an older entry.
  bool supports_dentry_cache() override { return false; }
  bool numbered_children() override { return true; }
};

TEST(KitDir, NumberedChildrenResumeByNumber) {
  auto ops = lib::Arc<NumberedOps>::make();
  Kit kit(ops);
  ops->fs = kit.fs;
  for (int fd = 0; fd < 20; ++fd) ops->fds.push_back(fd);
  // subprocess's close_fds: read four, close what was read, read on from the offset given.
  uint64_t offset = 0;
  std::vector<std::string> seen;
  for (;;) {
    std::vector<Listed> got = list(kit.dir(), offset, 4);
    if (got.empty()) break;
    for (const Listed& l : got) {
      seen.push_back(l.name);
      // The dot entries are not numbers, and std::stoi would throw on them.
      if (l.name[0] == '.') continue;
      std::erase(ops->fds, std::stoi(l.name));
    }
    // The first read gives ".", "..", 0 and 1, and the offset after 1 is 4. Once 0 and 1 are
    // closed, position 4 of the shorter listing would be child 4, hiding 2 and 3; taken as a
    // number, offset 4 resumes at child 2.
    offset = got.back().offset;
  }
  // Twenty numbers and the two dot entries, each seen once.
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_TRUE(ops->fds.empty());
  // The offsets follow the numbers: after child N comes N + 3; a new low number is not
  // listed again from a later offset, a higher one is.
  ops->fds = {3, 9, 40};
  std::vector<Listed> all = list(kit.dir(), 0);
  ASSERT_EQ(all.size(), 5u);
  // Adding 3 keeps the numbers clear of the dot entries: offsets 1 and 2 follow "." and "..", so
  // child 0 gets 3 and child 3 gets 6.
  EXPECT_EQ(all[2].offset, 6u);
  EXPECT_EQ(all[3].offset, 12u);
  EXPECT_EQ(all[4].offset, 43u);
  ops->fds = {1, 3, 9, 12, 40};
  // Offset 6 means after number 3. The new 1 lies below it and stays out, while the new 12 appears
  // between 9 and 40.
  std::vector<Listed> rest = list(kit.dir(), 6);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].name, "9");
  EXPECT_EQ(rest[1].name, "12");
}

TEST(KitDir, LookupsWithoutNameCacheMakeNewDirectoryNodes) {
  auto fake = lib::Arc<FakeOps>::make();
  Kit kit(fake);
  auto inner = lib::Arc<DirMapping>::make();
  fake->cache = false;
  fake->child = NodeOpsMux(SimpleDir::new_maker(kit.fs, inner));
  fake->child_name = "d";
  DirEntry a = kit.dir().lookup("d").unwrap();
  DirEntry b = kit.dir().lookup("d").unwrap();
  // Both entries are still held here. Had a been dropped first, b could have taken over its freed
  // number and the comparison would prove nothing.
  EXPECT_NE(a.inode(), b.inode());
  EXPECT_TRUE(a.parent()->ptr_eq(kit.root()));
  auto file = SimpleFile::new_(kit.fs, NodeType::Symlink, read_only([] { return "/x"; }));
  fake->child = NodeOpsMux(file);
  fake->child_name = "f";
  DirEntry f1 = kit.dir().lookup("f").unwrap();
  DirEntry f2 = kit.dir().lookup("f").unwrap();
  // A file is handed out as the node it already is, so both look-ups report one number even
  // without a name cache.
  EXPECT_EQ(f1.inode(), f2.inode());
  EXPECT_EQ(f1.node_type(), NodeType::Symlink);
  EXPECT_EQ(std::string(f1.read_link().unwrap().as_str().data(), 2), "/x");
}

TEST(KitDir, ChainsAndVanishedChildren) {
  auto left = lib::Arc<FakeOps>::make();
  auto right = lib::Arc<DirMapping>::make();
  auto chained = chain(left, right);
  Kit kit(chained);
  right->add("r", SimpleFile::new_(kit.fs, NodeType::RegularFile, read_only([] { return ""; })));
  left->child =
      NodeOpsMux(SimpleFile::new_(kit.fs, NodeType::RegularFile, read_only([] { return ""; })));
  left->child_name = "l";
  // NotFound passes the name on; any other error of the left side is the answer.
  struct Row {
    // What the left side answers for names other than "l".
    KErrorKind left_error;
    const char* name;
    bool ok;
    // Compared only in rows where ok is false; in the others it is a filler.
    KErrorKind expect;
  };
  // With PermissionDenied on the left, "r" fails although the right side has it, because the chain
  // stops at that error. "l" still succeeds, as the left side finds it and its error does not come
  // into play.
  const Row rows[] = {
      {KErrorKind::NotFound, "l", true, KErrorKind::NotFound},
      {KErrorKind::NotFound, "r", true, KErrorKind::NotFound},
      {KErrorKind::NotFound, "x", false, KErrorKind::NotFound},
      {KErrorKind::PermissionDenied, "r", false, KErrorKind::PermissionDenied},
      {KErrorKind::PermissionDenied, "l", true, KErrorKind::NotFound},
  };
  for (const Row& r : rows) {
    left->error = KError(r.left_error);
    auto res = chained->lookup_child(r.name);
    EXPECT_EQ(res.is_ok(), r.ok) << r.name;
    if (!r.ok) EXPECT_EQ(res.unwrap_err(), err(r.expect)) << r.name;
  }
  EXPECT_TRUE(chained->supports_dentry_cache() == false || left->cache);
  left->cache = false;
  // One side that must not be cached is enough to turn caching off for the whole chain.
  EXPECT_FALSE(chained->supports_dentry_cache());
  left->cache = true;
  EXPECT_TRUE(chain(right, right)->supports_dentry_cache());

  // A listed name whose lookup says NotFound (a thread that exited meanwhile) is skipped;
  // another error ends the listing.
  left->error = KError(KErrorKind::NotFound);
  left->names = {"gone", "l"};
  std::vector<Listed> all = list(kit.dir(), 0);
  std::vector<std::string> names;
  for (auto& l : all) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "l", "r"}));
  EXPECT_EQ(all[2].offset, 4u);  // "l" sits at position 3 of the sequence
  // The listed name "gone" now fails with something other than NotFound, so the caller gets that
  // error instead of a count.
  left->error = KError(KErrorKind::PermissionDenied);
  int calls = 0;
  // Accepts each entry, so the sink cannot be what ends this listing.
  auto f = [&](lib::StrView, uint64_t, NodeType, uint64_t) { return ++calls > 0; };
  fs_ng_vfs::FnSink<decltype(f)> sink(f);
  EXPECT_EQ(kit.dir().read_dir(0, sink).unwrap_err(), err(KErrorKind::PermissionDenied));
}

// A device with fixed answers; `refuse_writes` makes it refuse every write.
struct FakeDevice final : DeviceOps {
  bool refuse_writes = false;
  int writes = 0;
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> write_at(lib::Slice<const uint8_t> b, uint64_t) override {
    ++writes;
    if (refuse_writes) return lib::Err(KErrorKind::InvalidInput);
    return b.size();
  }
  // Each device type has to return its own token: the downcast to FakeDevice at the end of the
  // test accepts this type and refuses Other, which returns a different one.
  TypeId type_token() const override { return type_id<FakeDevice>(); }
};

TEST(KitDevice, FixedAnswers) {
  auto fs = lib::Arc<SimpleFs>::make("devfs", 0x01021994);
  auto ops = lib::Arc<FakeDevice>::make();
  auto dev = Device::new_(fs, NodeType::CharacterDevice, DeviceId::make(1, 3), ops);
  Metadata m = dev->metadata().unwrap();
  EXPECT_EQ(m.rdev, DeviceId::make(1, 3));
  EXPECT_EQ(m.mode.bits, 0666);
  EXPECT_EQ(m.node_type, NodeType::CharacterDevice);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(dev->len().unwrap(), 0u);
  EXPECT_EQ(dev->sync(false).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(dev->append(bytes("x")).unwrap_err(), err(KErrorKind::NotATty));
  EXPECT_EQ(dev->set_symlink("x").unwrap_err(), err(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(dev->ioctl(0x5401, 0).unwrap_err(), err(KErrorKind::NotATty));
  EXPECT_EQ(dev->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  EXPECT_EQ(dev->mmap().kind(), DeviceMmap::Kind::None);
  EXPECT_EQ(dev->flags().bits(), 0u);
  // Setting a length reaches the device as a single write_at call, whatever the length. If the
  // device refuses that write, the caller sees BadFileDescriptor and not the device's own
  // InvalidInput.
  ASSERT_TRUE(dev->set_len(12345).is_ok());
  EXPECT_EQ(ops->writes, 1);
  ops->refuse_writes = true;
  EXPECT_EQ(dev->set_len(0).unwrap_err(), err(KErrorKind::BadFileDescriptor));
  dev->set_device_id(DeviceId::make(136, 2));
  // The major number sits above the low eight bits: 136 is 0x88, and with minor 2 that gives
  // 0x8802.
  EXPECT_EQ(dev->metadata().unwrap().rdev.value, 0x8802u);

  lib::Arc<DeviceOps> any = ops;
  EXPECT_TRUE(downcast<FakeDevice>(any).is_some());
  struct Other final : DeviceOps {
    KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override { return size_t(0); }
    KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override { return size_t(0); }
    TypeId type_token() const override { return type_id<Other>(); }
  };
  lib::Arc<DeviceOps> other = lib::Arc<Other>::make();
  EXPECT_TRUE(downcast<FakeDevice>(other).is_none());
}

}  // namespace

namespace {

// A small procfs-like kit mounted on the VFS tests' in-memory file system: paths resolve
// through the mount and a symbolic link, files read and merge writes, the listing works.
TEST(KitMounted, PathsThroughTheMount) {
  using fs_ng_vfs::Location;
  vfs_test::Tree tree;
  Location proc_dir = tree.mkdir(tree.root, "proc");
  // Declared before the file system because the file's operations point to it; locals are
  // destroyed in reverse order, so it outlives them.
  Store comm{"init\n", {}};
  lib::Arc<SimpleFs> kitfs;
  Filesystem kit = SimpleFs::new_with("proc", 0x9fa0, [&](lib::Arc<SimpleFs> fs) {
    // Keeps a handle to the file system for the teardown at the end, where its root has to be
    // taken out.
    kitfs = fs;
    auto root = lib::Arc<DirMapping>::make();
    auto pid = lib::Arc<DirMapping>::make();
    pid->add("comm", SimpleFile::new_(fs, NodeType::RegularFile, store_ops(&comm)));
    root->add("1", SimpleDir::new_maker(fs, pid));
    root->add("self", SimpleFile::new_(fs, NodeType::Symlink, read_only([] { return "1"; })));
    root->add("meminfo", SimpleFile::new_(fs, NodeType::RegularFile,
                                          read_only([] { return "MemTotal: 1 kB\n"; })));
    return SimpleDir::new_maker(fs, root);
  });
  // The builder's three files took 1 to 3, the root 4.
  EXPECT_EQ(kit.root_dir().inode(), 4u);
  ASSERT_TRUE(proc_dir.mount(kit).is_ok());

  kfs::PathResolver resolver;
  // The walk crosses the mount at "proc", reads the link "self", follows its relative target "1"
  // inside the kit and finds "comm" there.
  Location comm_file = resolver.resolve(tree.root, "/proc/self/comm", true).unwrap();
  EXPECT_EQ(std::string(comm_file.name().data(), comm_file.name().size()), "comm");
  auto node = comm_file.entry().as_file().unwrap();
  uint8_t buf[16];
  EXPECT_EQ((*node)->read_at(lib::Slice<uint8_t>(buf, 16), 0).unwrap(), 5u);
  EXPECT_EQ((*node)->write_at(bytes("sh"), 0).unwrap(), 2u);
  // Two bytes at offset 0 replace only "in"; the remaining "it\n" of the old content is kept.
  EXPECT_EQ(comm.content, "shit\n");
  EXPECT_EQ((*node)->write_at(bytes("x"), uint64_t(1) << 40).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(comm.content, "shit\n");
  EXPECT_EQ(comm_file.metadata().unwrap().size, 0u);
  EXPECT_EQ(comm_file.len().unwrap(), 5u);

  Location up = resolver.resolve(tree.root, "/proc/1/..", true).unwrap();
  // Going up from "1" stops at the root of the mounted kit, not at the directory it is mounted on;
  // the file system type below confirms it.
  EXPECT_TRUE(up.is_root_of_mount());
  EXPECT_EQ(up.filesystem().stat().unwrap().fs_type, 0x9fa0u);

  std::vector<std::string> names;
  auto f = [&](lib::StrView n, uint64_t, NodeType, uint64_t) {
    names.emplace_back(n.data(), n.size());
    return true;
  };
  fs_ng_vfs::FnSink<decltype(f)> sink(f);
  Location proc = resolver.resolve(tree.root, "/proc", true).unwrap();
  ASSERT_TRUE(proc.read_dir(0, sink).is_ok());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "1", "meminfo", "self"}));
  EXPECT_EQ(resolver.resolve(tree.root, "/proc/2", true).unwrap_err(), err(KErrorKind::NotFound));
  EXPECT_EQ(proc.create("new", NodeType::RegularFile, NodePermission{}).unwrap_err(),
            err(KErrorKind::OperationNotPermitted));

  // Unmounting comes first, so the tree has let go of the kit before its cached children are
  // dropped and its root is taken out.
  ASSERT_TRUE(tree.root.unmount_all().is_ok());
  (*kit.root_dir().as_dir().unwrap()).forget();
  (void)kitfs->take_root();
}

}  // namespace

namespace {

// Looks `name` up in `kit` with each allocation failing in turn: NoMemory and no inode number
// kept while it fails, then the entry. Returns how many allocations the look-up made.
long lookup_at_every_failure(Kit& kit, const char* name, size_t inodes) {
  // In round n the first n allocations succeed and the next one fails. The first round that passes
  // therefore needed no more than n, and since round n - 1 failed, exactly n.
  for (long n = 0;; ++n) {
    // Bounds the loop, so a look-up that fails for some other reason ends the test instead of
    // running for good.
    if (n >= 100) {
      ADD_FAILURE() << name << ": the look-up never passed";
      return n;
    }
    lib::testing::alloc_fail_after = n;
    auto e = kit.dir().lookup(name);
    // Switched off before the result is examined, so that only the look-up itself can meet the
    // failure.
    lib::testing::alloc_fail_after = -1;
    if (e.is_ok()) return n;
    EXPECT_EQ(e.unwrap_err(), err(KErrorKind::NoMemory)) << name << " " << n;
    EXPECT_EQ(kit.fs->inode_count(), inodes) << name << " " << n;
  }
}

}  // namespace

// The look-ups of a tree whose nodes are made per look-up (procfs's): a directory, a file and
// the nodes the caller makes (try_new of a file, try_new_maker of a directory) fail soft at
// every allocation.
TEST(KitDir, LookupsFailSoftAtEveryAllocation) {
  auto fake = lib::Arc<FakeOps>::make();
  // With caching off, a look-up has to build its entry anew, so its allocations are really
  // exercised.
  fake->cache = false;
  Kit kit(fake);
  const size_t inodes = kit.fs->inode_count();
  fake->child = NodeOpsMux(SimpleDir::new_maker(kit.fs, lib::Arc<DirMapping>::make()));
  fake->child_name = "d";
  // A result above 1 shows that the failure was tried at two or more different allocations.
  EXPECT_GT(lookup_at_every_failure(kit, "d", inodes), 1);
  auto ops = read_only([] { return "x"; });
  auto file = SimpleFile::new_(kit.fs, NodeType::RegularFile, ops);
  fake->child = NodeOpsMux(file);
  fake->child_name = "f";
  // The file made above already holds a number, and the look-up shares that node. The expected
  // count is therefore one higher than for "d", whose node exists only once a look-up succeeds.
  EXPECT_GT(lookup_at_every_failure(kit, "f", inodes + 1), 1);
  // A node the caller makes takes no inode number when it cannot be made.
  lib::testing::alloc_fail_after = 0;
  // The failure stays armed across both calls, so each of them meets it at its first allocation.
  EXPECT_TRUE(SimpleFile::try_new(kit.fs, NodeType::RegularFile, ops).is_err());
  EXPECT_TRUE(Device::try_new(kit.fs, NodeType::CharacterDevice, DeviceId::make(1, 3),
                              lib::Arc<DeviceOps>())
                  .is_err());
  lib::testing::alloc_fail_after = -1;
  // The one extra number belongs to the file made earlier; the two failed attempts kept none.
  EXPECT_EQ(kit.fs->inode_count(), inodes + 1);
}
