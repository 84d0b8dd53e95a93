#include <sys/sysmacros.h>

#include "fixture.h"

namespace vfs_test {
namespace {

TEST(Types, ValuesAndDeviceIds) {
  EXPECT_EQ(int(NodeType::Socket), 12);
  EXPECT_EQ(mode_type_bits(NodeType::RegularFile), 0100000u);
  EXPECT_EQ(mode_type_bits(NodeType::Directory), 040000u);
  NodePermission p;
  EXPECT_EQ(p.bits, 0666);
  EXPECT_FALSE(p.contains(NodePermission::OWNER_EXEC));
  EXPECT_EQ(NodePermission::from_bits_truncate(0170777).bits, 0777);

  EXPECT_EQ(DeviceId::make(1, 3).value, 0x103u);
  EXPECT_EQ(DeviceId::make(5, 0).value, 0x500u);
  const uint32_t pairs[][2] = {
      {0, 0},      {1, 3}, {4095, 255}, {4096, 256}, {0xfffff, 0xfffff}, {0xffffffff, 0xffffffff},
      {8, 0x12345}};
  for (auto& pr : pairs) {
    DeviceId d = DeviceId::make(pr[0], pr[1]);
    EXPECT_EQ(d.value, uint64_t(makedev(pr[0], pr[1])));
    EXPECT_EQ(d.major(), pr[0]);
    EXPECT_EQ(d.minor(), pr[1]);
    EXPECT_EQ(d.major(), major(d.value));
    EXPECT_EQ(d.minor(), minor(d.value));
  }
}

TEST(TypeMap, InsertGetReplace) {
  TypeMap m;
  EXPECT_TRUE(m.get<uint32_t>().is_none());
  ASSERT_TRUE(m.insert<uint32_t>(7).is_ok());
  EXPECT_EQ(**m.get<uint32_t>(), 7u);
  int calls = 0;
  auto v = m.get_or_insert_with<uint32_t>([&] {
              ++calls;
              return uint32_t(99);
            }).unwrap();
  EXPECT_EQ(*v, 7u);
  EXPECT_EQ(calls, 0);
  auto s = m.get_or_insert_with<std::string>([] { return std::string("node"); }).unwrap();
  EXPECT_EQ(*s, "node");
  EXPECT_EQ(**m.get<std::string>(), "node");
  // A second insert of a type does not replace; set does, and gives back the old value.
  ASSERT_TRUE(m.insert<uint32_t>(8).is_ok());
  EXPECT_EQ(**m.get<uint32_t>(), 7u);
  auto old = m.set<uint32_t>(9).unwrap();
  EXPECT_EQ(**old, 7u);
  EXPECT_EQ(**m.get<uint32_t>(), 9u);
  // A value handed out stays alive after it leaves the map.
  EXPECT_TRUE(m.remove<std::string>());
  EXPECT_EQ(*s, "node");
}

// Every allocation of insert, set and get_or_insert_with fails in turn: AllocError, the map
// as it was (the values already there, nothing of the new one), and the retry works. Two
// pairs are held first, so a third needs the map's own room too.
TEST(TypeMap, InsertionsFailSoftAtEveryAllocation) {
  struct Third {
    int v;
  };
  enum class Op { Insert, Set, SetExisting, GetOrInsert };
  for (Op op : {Op::Insert, Op::Set, Op::SetExisting, Op::GetOrInsert}) {
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 20) << int(op);
      TypeMap m;
      ASSERT_TRUE(m.insert<uint32_t>(1).is_ok());
      ASSERT_TRUE(m.insert<std::string>(std::string("two")).is_ok());
      if (op == Op::SetExisting) ASSERT_TRUE(m.insert<Third>(Third{3}).is_ok());
      lib::testing::alloc_fail_after = n;
      bool ok = false;
      switch (op) {
        case Op::Insert:
          ok = m.insert<Third>(Third{4}).is_ok();
          break;
        case Op::Set:
        case Op::SetExisting:
          ok = m.set<Third>(Third{4}).is_ok();
          break;
        case Op::GetOrInsert:
          ok = m.get_or_insert_with<Third>([] { return Third{4}; }).is_ok();
          break;
      }
      lib::testing::alloc_fail_after = -1;
      EXPECT_EQ(**m.get<uint32_t>(), 1u);
      EXPECT_EQ(**m.get<std::string>(), "two");
      if (ok) {
        EXPECT_EQ((*m.get<Third>())->v, 4) << int(op) << " " << n;
        EXPECT_EQ(m.size(), 3u);
        EXPECT_GT(n, 0) << int(op);  // at least one allocation was tried and refused
        break;
      }
      if (op == Op::SetExisting) {
        EXPECT_EQ((*m.get<Third>())->v, 3);
      } else {
        EXPECT_TRUE(m.get<Third>().is_none()) << int(op) << " " << n;
        EXPECT_EQ(m.size(), 2u);
      }
      // The retry at once, with memory, works.
      ASSERT_TRUE(m.set<Third>(Third{5}).is_ok());
      EXPECT_EQ((*m.get<Third>())->v, 5);
    }
  }
}

TEST(DirEntry, QueriesAndHelpers) {
  Tree t;
  Location child = t.mkdir(t.root, "child");
  Location leaf = t.touch(child, "leaf", "payload");
  const DirEntry& e = leaf.entry();
  EXPECT_FALSE(e.is_dir());
  EXPECT_EQ(str(e.name()), "leaf");
  EXPECT_EQ(str(e.filesystem().name()), "memfs");
  EXPECT_EQ(err_of(e.as_dir()), KErrorKind::NotADirectory);
  Metadata m = e.metadata().unwrap();
  EXPECT_EQ(m.node_type, NodeType::RegularFile);  // the node itself says Unknown
  EXPECT_EQ(m.size, 7u);
  EXPECT_TRUE(e.downgrade().upgrade()->ptr_eq(e));
  EXPECT_TRUE(e.downcast<MemFile>().is_ok());
  EXPECT_EQ(err_of(e.downcast<fs_ng_vfs::testing::MemDir>()), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(e.read_link()), KErrorKind::InvalidData);
  EXPECT_EQ(err_of(child.entry().ioctl(1, 0)), KErrorKind::NotATty);
  EXPECT_EQ(err_of(e.ioctl(1, 0)), KErrorKind::NotATty);
  EXPECT_EQ(child.entry().poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);

  EXPECT_TRUE(t.root.entry().is_root_of_mount());
  EXPECT_EQ(t.root.entry().key().parent, 0u);
  EXPECT_EQ(child.entry().key().parent, t.root.entry().id());
  EXPECT_TRUE(child.entry().parent()->ptr_eq(t.root.entry()));
  EXPECT_EQ(str(e.absolute_path().as_str()), "/child/leaf");
  EXPECT_EQ(str(t.root.entry().absolute_path().as_str()), "/");
  EXPECT_TRUE(t.root.entry().is_ancestor_of(e));
  EXPECT_TRUE(child.entry().is_ancestor_of(e));
  EXPECT_FALSE(e.is_ancestor_of(child.entry()));
}

TEST(DirEntry, ReadLinkUsesCountAndRefusesHugeTargets) {
  Tree t;
  Location l = t.symlink(t.root, "l", "/tmp/target");
  EXPECT_EQ(str(l.read_link().unwrap()), "/tmp/target");

  auto node = l.entry().downcast<MemFile>().unwrap();
  // A node that claims more than it holds: only the bytes read make the target.
  node->fake_len = 20;
  EXPECT_EQ(str(l.read_link().unwrap()), "/tmp/target");
  // A node that claims a huge length is refused before anything is allocated for it.
  node->fake_len = uint64_t(1) << 40;
  EXPECT_EQ(err_of(l.read_link()), KErrorKind::NameTooLong);
  node->fake_len = 4097;
  EXPECT_EQ(err_of(l.read_link()), KErrorKind::NameTooLong);
}

TEST(DirEntry, NamesOfOneNodeShareUserData) {
  Tree t;
  Location f = t.touch(t.root, "f");
  Location dir = t.mkdir(t.root, "d");
  Location g = dir.link("g", f).unwrap();
  ASSERT_TRUE(f.user_data()->insert<uint32_t>(42).is_ok());
  EXPECT_EQ(**g.user_data()->get<uint32_t>(), 42u);
  // Renamed while held: the new name's entry finds the same map.
  t.root.rename("f", dir, "h").unwrap();
  Location h = dir.lookup_no_follow("h").unwrap();
  EXPECT_FALSE(h.entry().ptr_eq(f.entry()));
  EXPECT_EQ(**h.user_data()->get<uint32_t>(), 42u);

  // A node without a shared map keeps one map per entry.
  t.mem().share_user_data = false;
  Location x = t.touch(t.root, "x");
  Location y = t.root.link("y", x).unwrap();
  ASSERT_TRUE(x.user_data()->insert<uint32_t>(1).is_ok());
  EXPECT_TRUE(y.user_data()->get<uint32_t>().is_none());
}

}  // namespace
}  // namespace vfs_test
