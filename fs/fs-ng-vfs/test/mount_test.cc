#include "fixture.h"

namespace vfs_test {
namespace {

TEST(Mount, DeviceNumbersAndCrossing) {
  Tree t;
  uint64_t root_dev = t.mp->device();
  Location mnt = t.mkdir(t.root, "mnt");
  t.touch(mnt, "covered");
  EXPECT_EQ(t.root.metadata().unwrap().device, root_dev);
  EXPECT_EQ(mnt.metadata().unwrap().device, root_dev);  // memfs says 77 for its files

  Filesystem fs2 = MemFs::make();
  auto m2 = mnt.mount(fs2).unwrap();
  EXPECT_EQ(m2->device(), root_dev + 1);
  EXPECT_EQ(err_of(mnt.mount(fs2)), KErrorKind::ResourceBusy);
  Location f = t.touch(t.root, "file");
  EXPECT_EQ(err_of(f.mount(fs2)), KErrorKind::NotADirectory);

  Location top = t.root.lookup_no_follow("mnt").unwrap();
  EXPECT_TRUE(top.is_root_of_mount());
  EXPECT_EQ(str(top.name()), "mnt");
  EXPECT_EQ(&top.filesystem(), fs2.ops.get());
  EXPECT_TRUE(t.root.open_file("mnt", OpenOptions{}).unwrap().ptr_eq(top));
  Location inner = t.touch(top, "f");
  EXPECT_EQ(inner.metadata().unwrap().device, m2->device());
  EXPECT_EQ(str(inner.absolute_path().as_str()), "/mnt/f");
  EXPECT_EQ(str(t.root.absolute_path().as_str()), "/");
  EXPECT_EQ(str(t.root.name()), "");

  // ".." at a mount's root is the directory above the mount point; at the top it stays.
  EXPECT_TRUE(top.lookup_no_follow("..").unwrap().ptr_eq(t.root));
  EXPECT_TRUE(t.root.lookup_no_follow("..").unwrap().ptr_eq(t.root));
  EXPECT_TRUE(inner.lookup_no_follow(".").unwrap().ptr_eq(inner));

  // Stacked: a file system mounted on the mounted root is what look-ups reach; ".." from
  // it climbs both.
  Filesystem fs3 = MemFs::make();
  auto m3 = top.mount(fs3).unwrap();
  Location top3 = t.root.lookup_no_follow("mnt").unwrap();
  EXPECT_EQ(&top3.filesystem(), fs3.ops.get());
  EXPECT_EQ(str(top3.name()), "mnt");
  EXPECT_TRUE(top3.parent()->ptr_eq(t.root));
  EXPECT_EQ(str(t.touch(top3, "g").absolute_path().as_str()), "/mnt/g");
}

TEST(Mount, LinksAndRenamesStayOnOneMount) {
  Tree t;
  Location a = t.mkdir(t.root, "a");
  Location b = t.mkdir(t.root, "b");
  Location f = t.touch(a, "f");
  Filesystem fs2 = MemFs::make();
  Location bm = (b.mount(fs2).unwrap(), t.root.lookup_no_follow("b").unwrap());
  EXPECT_EQ(err_of(bm.link("g", f)), KErrorKind::CrossesDevices);
  EXPECT_EQ(err_of(a.rename("f", bm, "g")), KErrorKind::CrossesDevices);
  // Two mounts of one file system are still two devices.
  Location c = t.mkdir(t.root, "c");
  Location cm = (c.mount(fs2).unwrap(), t.root.lookup_no_follow("c").unwrap());
  Location in_b = t.touch(bm, "x");
  EXPECT_EQ(err_of(cm.link("y", in_b)), KErrorKind::CrossesDevices);

  // Into its own subtree: refused; a file into a subdirectory and a rename in place: fine.
  Location sub = t.mkdir(a, "sub");
  Location subsub = t.mkdir(sub, "deeper");
  EXPECT_EQ(err_of(a.rename("sub", sub, "x")), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(a.rename("sub", subsub, "x")), KErrorKind::InvalidInput);
  EXPECT_TRUE(a.rename("f", sub, "f2").is_ok());
  EXPECT_TRUE(a.rename("sub", a, "sub2").is_ok());
  EXPECT_EQ(err_of(in_b.rename("x", bm, "y")), KErrorKind::NotADirectory);
}

TEST(Mount, UnmountBusyDeadKeysAndDetachedLocations) {
  Tree t;
  Location mnt = t.mkdir(t.root, "mnt");
  Filesystem fs2 = MemFs::make();
  mnt.mount(fs2).unwrap();
  Location top = t.root.lookup_no_follow("mnt").unwrap();
  Location inner_dir = t.mkdir(top, "inner");
  Filesystem fs3 = MemFs::make();
  inner_dir.mount(fs3).unwrap();
  Location top3 = top.lookup_no_follow("inner").unwrap();

  EXPECT_EQ(err_of(inner_dir.unmount()), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(top.unmount()), KErrorKind::ResourceBusy);
  Location kept = t.touch(top3, "kept", "data");
  EXPECT_TRUE(top3.unmount().is_ok());
  // The parent is no longer busy: the dead key went with the unmount.
  EXPECT_EQ(top.mountpoint()->live_child_mounts(), 0u);
  EXPECT_FALSE(top.lookup_no_follow("inner").unwrap().is_root_of_mount());
  // A location inside the unmounted file system still works.
  EXPECT_EQ(kept.len().unwrap(), 4u);
  EXPECT_TRUE(kept.parent()->lookup_no_follow("kept").is_ok());
  (*kept.parent()->entry().as_dir().unwrap()).forget();  // the detached tree's cache
  EXPECT_TRUE(top.unmount().is_ok());
  EXPECT_FALSE(t.root.lookup_no_follow("mnt").unwrap().is_root_of_mount());
}

TEST(Mount, DirectoriesCarryingMountsCannotBeRemovedOrReplaced) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "cache-less");
    Tree t;
    t.mem().cache_support = cache;
    Location d = t.mkdir(t.root, "d");
    Location mnt = t.mkdir(d, "mnt");
    t.mkdir(d, "empty");
    Filesystem fs2 = MemFs::make();
    auto m = mnt.mount(fs2).unwrap();
    if (cache) {
      // rmdir of the mounted root reaches the covered directory through parent().
      Location top = d.lookup_no_follow("mnt").unwrap();
      ASSERT_TRUE(top.is_root_of_mount());
      Location above = top.parent().unwrap();
      EXPECT_EQ(err_of(above.unlink(top.name(), true)), KErrorKind::ResourceBusy);
    }
    // Not through the cache: the entry may be gone from it.
    (*d.entry().as_dir().unwrap()).forget();
    EXPECT_EQ(err_of(d.unlink("mnt", true)), KErrorKind::ResourceBusy);
    EXPECT_EQ(err_of(d.rename("mnt", d, "moved")), KErrorKind::ResourceBusy);
    EXPECT_EQ(err_of(d.rename("empty", d, "mnt")), KErrorKind::ResourceBusy);
    // Once unmounted, the directory goes as usual.
    Mountpoint::root_location(m).unmount().unwrap();
    EXPECT_TRUE(d.unlink("mnt", true).is_ok());
  }
}

TEST(Mount, UnmountAllGoesDeepestFirst) {
  Tree t;
  Location a = t.mkdir(t.root, "a");
  Location b = t.mkdir(t.root, "b");
  Filesystem fa = MemFs::make(), fb = MemFs::make(), fc = MemFs::make();
  a.mount(fa).unwrap();
  b.mount(fb).unwrap();
  Location atop = t.root.lookup_no_follow("a").unwrap();
  Location c = t.mkdir(atop, "c");
  c.mount(fc).unwrap();
  Location ctop = atop.lookup_no_follow("c").unwrap();
  Location deep = t.touch(ctop, "deep");
  EXPECT_EQ(err_of(a.unmount_all()), KErrorKind::InvalidInput);
  EXPECT_TRUE(t.root.unmount_all().is_ok());
  EXPECT_FALSE(a.is_mountpoint());
  EXPECT_FALSE(b.is_mountpoint());
  EXPECT_FALSE(c.is_mountpoint());
  EXPECT_TRUE(deep.metadata().is_ok());
}

TEST(Mount, ReadOnlyRefusesChangesAndWaitsForNoWriter) {
  Tree t;
  Location d = t.mkdir(t.root, "d");
  Location f = t.touch(t.root, "f", "data");
  t.mp->add_writer();
  EXPECT_EQ(err_of(t.mp->set_flags(true, false)), KErrorKind::ResourceBusy);
  EXPECT_FALSE(t.mp->read_only());
  t.mp->drop_writer();
  ASSERT_TRUE(t.mp->set_flags(true, true).is_ok());
  EXPECT_TRUE(t.mp->read_only() && t.mp->no_symfollow());
  const KErrorKind rofs = KErrorKind::ReadOnlyFilesystem;
  EXPECT_EQ(err_of(t.root.create("n", NodeType::RegularFile, NodePermission{})), rofs);
  EXPECT_EQ(err_of(t.root.link("g", f)), rofs);
  // A name that is there: EEXIST first.
  EXPECT_EQ(err_of(t.root.create("d", NodeType::Directory, NodePermission{})),
            KErrorKind::AlreadyExists);
  EXPECT_EQ(err_of(t.root.link("f", f)), KErrorKind::AlreadyExists);
  EXPECT_EQ(err_of(t.root.unlink("f", false)), rofs);
  EXPECT_EQ(err_of(t.root.unlink("d", true)), rofs);
  EXPECT_EQ(err_of(t.root.rename("f", t.root, "g")), rofs);
  EXPECT_EQ(err_of(f.update_metadata(MetadataUpdate{})), rofs);
  // O_CREAT opens what is there, O_EXCL is EEXIST, a new name EROFS.
  OpenOptions create;
  create.create = true;
  EXPECT_TRUE(t.root.open_file("f", create).unwrap().ptr_eq(f));
  EXPECT_EQ(err_of(t.root.open_file("n", create)), rofs);
  create.create_new = true;
  EXPECT_EQ(err_of(t.root.open_file("f", create)), KErrorKind::AlreadyExists);
  EXPECT_TRUE(d.lookup_no_follow("..").is_ok());
  ASSERT_TRUE(t.mp->set_flags(false, false).is_ok());
  EXPECT_TRUE(t.root.unlink("f", false).is_ok());
}

}  // namespace
}  // namespace vfs_test
