/*
 * Checks the descriptor table and the stat records on the host. The record layouts are compared
 * with the system's own structs at compile time, then one Kstat is converted by to_stat and
 * to_statx and its fields are read back. The table tests store Obj instances, whose ids and
 * reference counts show which object a descriptor names and whether closing or cloning released or
 * shared it.
 */
#include <gtest/gtest.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstddef>

#include "kapi/file/fd_table.h"
#include "kapi/file/kstat.h"

using namespace kapi::file;
using kerrno::KErrorKind;

// The records against the host's own declarations.
static_assert(sizeof(struct stat) == sizeof(LinuxStat));
// Equal sizes wouldn't reveal two swapped fields, so offsets are compared as well.
static_assert(offsetof(struct stat, st_mode) == offsetof(LinuxStat, st_mode));
static_assert(offsetof(struct stat, st_rdev) == offsetof(LinuxStat, st_rdev));
static_assert(offsetof(struct stat, st_blksize) == offsetof(LinuxStat, st_blksize));
// st_mtim is a timespec that begins with its seconds, so its offset is that of st_mtime_sec; the
// same goes for st_ctim.
static_assert(offsetof(struct stat, st_mtim) == offsetof(LinuxStat, st_mtime_sec));
static_assert(offsetof(struct stat, st_ctim) == offsetof(LinuxStat, st_ctime_sec));
static_assert(sizeof(struct statx) == sizeof(LinuxStatx));
static_assert(offsetof(struct statx, stx_mode) == offsetof(LinuxStatx, stx_mode));
static_assert(offsetof(struct statx, stx_ino) == offsetof(LinuxStatx, stx_ino));
static_assert(offsetof(struct statx, stx_atime) == offsetof(LinuxStatx, stx_atime));
static_assert(offsetof(struct statx, stx_mtime) == offsetof(LinuxStatx, stx_mtime));
static_assert(offsetof(struct statx, stx_rdev_major) == offsetof(LinuxStatx, stx_rdev_major));
static_assert(offsetof(struct statx, stx_dev_minor) == offsetof(LinuxStatx, stx_dev_minor));
static_assert(offsetof(struct statx, stx_mnt_id) == offsetof(LinuxStatx, stx_mnt_id));
static_assert(kapi::file::STATX_BASIC_MASK == 0x7ff);

namespace {

class Obj final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Dummy;
  explicit Obj(int id) : id(id) {}
  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return kpoll::IoEvents(); }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  KResult<lib::String> path() override { return lib::String::from("anon_inode:[dummy]"); }
  int id;
};

FileLikeRef obj(int id) { return FileLikeRef(lib::Arc<Obj>::make(id)); }

template <class R>
KErrorKind error_kind(const R& r) {
  // Only for failed results whose error has a kind; a bare errno value would leave nothing to
  // dereference.
  return *r.error().to_kind();
}

TEST(KstatTest, DefaultRecordAndDeviceNumbers) {
  Kstat k;
  LinuxStat s = to_stat(k);
  EXPECT_EQ(s.st_ino, 1u);
  EXPECT_EQ(s.st_nlink, 1u);
  EXPECT_EQ(s.st_uid, 1u);
  EXPECT_EQ(s.st_gid, 1u);
  EXPECT_EQ(s.st_blksize, 4096);
  EXPECT_EQ(s.st_size, 0);
  EXPECT_EQ(s.st_mode, 0u);
  LinuxStatx x = to_statx(k);
  EXPECT_EQ(x.stx_mask, 0x7ffu);  // STATX_BASIC_STATS
  EXPECT_EQ(x.stx_attributes, 0u);
  // The low byte is the minor number and the bits above it the major: 0x501 is 5 and 1.
  k.rdev = 0x501;
  k.dev = makedev(8, 3);
  k.mode = S_IFCHR | 0620;
  k.mtime = {1700000000, 5};
  x = to_statx(k);
  EXPECT_EQ(x.stx_rdev_major, 5u);
  EXPECT_EQ(x.stx_rdev_minor, 1u);
  EXPECT_EQ(x.stx_dev_major, 8u);
  EXPECT_EQ(x.stx_dev_minor, 3u);
  EXPECT_EQ(x.stx_mode, S_IFCHR | 0620);
  EXPECT_EQ(x.stx_mtime.tv_sec, 1700000000);
  EXPECT_EQ(x.stx_mtime.tv_nsec, 5u);
  // A large device number splits as Linux's makedev does.
  k.rdev = (uint64_t(0x12345) << 8 & 0xfff00) | (uint64_t(0x12345) & 0xfffff000) << 32 |
           (0x6789a & 0xff) | (uint64_t(0x6789a) & 0xffffff00) << 12;
  // Both numbers are stored in two pieces: 0x345 in bits 8 to 19 and 0x12 from bit 44, 0x9a in the
  // low byte and 0x678 from bit 20. A split at bit 8 alone would mix them up.
  x = to_statx(k);
  EXPECT_EQ(x.stx_rdev_major, 0x12345u);
  EXPECT_EQ(x.stx_rdev_minor, 0x6789au);
  // st_dev splits the same way, so makedev of the halves gives it back.
  for (uint64_t d : {uint64_t(makedev(8, 3)), uint64_t(makedev(0x12345, 0x6789a)), uint64_t(0),
                     uint64_t(makedev(259, 65536))}) {
    // The values cover small numbers, ones that need both pieces, zero, and a minor of 65536 whose
    // low byte is 0.
    k.dev = d;
    x = to_statx(k);
    EXPECT_EQ(x.stx_dev_major, major(d));
    EXPECT_EQ(x.stx_dev_minor, minor(d));
    EXPECT_EQ(makedev(x.stx_dev_major, x.stx_dev_minor), to_stat(k).st_dev);
  }
}

TEST(FdTableTest, LowestFreeSlotAndLimits) {
  auto t = lib::Box<FdTable>::make();
  EXPECT_EQ(error_kind(t->get(0)), KErrorKind::BadFileDescriptor);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*t->add(obj(i), false, 1024), i);
  ASSERT_TRUE(t->take(3).is_ok());
  EXPECT_EQ(error_kind(t->take(3)), KErrorKind::BadFileDescriptor);
  // The freed 3 is used before 6, and id 30 tells the new object from the old one with id 3.
  EXPECT_EQ(*t->add(obj(30), true, 1024), 3);
  EXPECT_EQ(error_kind(t->get(-1)), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(error_kind(t->get(1024)), KErrorKind::BadFileDescriptor);
  auto three = downcast<Obj>(*t->get(3));
  ASSERT_TRUE(three.is_some());
  EXPECT_EQ((*three)->id, 30);

  // RLIMIT_NOFILE 3 with six open: refused although slots are free.
  EXPECT_EQ(error_kind(t->add(obj(9), false, 3)), KErrorKind::TooManyOpenFiles);
  // Fills the rest of 0 to 1023, so the next add has no number left under its limit.
  for (int i = 6; i < 1024; ++i) ASSERT_EQ(*t->add(obj(i), false, 1024), i);
  EXPECT_EQ(error_kind(t->add(obj(1024), false, 1024)), KErrorKind::TooManyOpenFiles);
  EXPECT_EQ(t->count(), 1024u);
  // A raised limit: the table grows past its first 1024 slots.
  EXPECT_EQ(*t->add(obj(1024), false, 1025), 1024);
  ASSERT_TRUE(t->take(1024).is_ok());
  // A slot freed in a later word is found.
  ASSERT_TRUE(t->take(700).is_ok());
  // With 1024 and 700 given back, 700 is the only free number under the limit.
  EXPECT_EQ(*t->add(obj(7), false, 1024), 700);
}

TEST(FdTableTest, StdioSharesTheWriteObjectAndCloneKeepsSlots) {
  auto t = lib::Box<FdTable>::make();
  FileLikeRef in = obj(0), out = obj(1);
  ASSERT_TRUE(add_stdio(*t, in, out).is_ok());
  EXPECT_EQ(t->count(), 3u);
  // The object addresses are compared: 1 and 2 are two descriptors of one object, not two equal
  // ones.
  EXPECT_EQ(&**t->get(1), &**t->get(2));
  EXPECT_NE(&**t->get(0), &**t->get(1));
  ASSERT_TRUE(t->take(1).is_ok());
  EXPECT_EQ(out.strong_count(), 2u);  // ours and descriptor 2's
  ASSERT_TRUE(t->add_at(9, obj(9), true).is_ok());
  auto c = t->try_clone();
  ASSERT_TRUE(c.is_ok());
  // Descriptors 0, 2 and 9; the closed 1 stays a gap in the copy, so the numbers don't shift.
  EXPECT_EQ((*c)->count(), 3u);
  EXPECT_TRUE((*c)->slot(9)->cloexec);
  EXPECT_EQ(error_kind((*c)->get(1)), KErrorKind::BadFileDescriptor);
  // The clone refers to the same object and adds its own reference for descriptor 2.
  EXPECT_EQ(out.strong_count(), 3u);
}

// More picked descriptors than one batch holds: every picked one closes, the rest stay, and
// the table's last handle of an object is the one that goes.
TEST(FdTableTest, CloseMatchingTakesEveryPickedDescriptor) {
  FdTableRef table = new_fd_table();
  FileLikeRef kept = obj(-1);
  {
    // The guard lives only in this block, so the lock is free again before close_matching is given
    // the table.
    auto w = table->write();
    for (int i = 0; i < 100; ++i) {
      // Multiples of 3, the 34 numbers from 0 to 99, share kept without cloexec; the other 66 get
      // their own object and the flag that the first close_matching picks by.
      ASSERT_EQ(*(*w)->add(i % 3 == 0 ? kept : obj(i), i % 3 != 0, 1024), i);
    }
  }
  close_matching(table, [](int32_t, const FileDescriptor& d) { return d.cloexec; });
  {
    auto r = table->read();
    EXPECT_EQ((*r)->count(), 34u);
    (*r)->for_each([](int32_t fd, const FileDescriptor&) { EXPECT_EQ(fd % 3, 0); });
  }
  // 34 descriptors and the local handle. Once the second call has closed everything, only the
  // local one is left.
  EXPECT_EQ(kept.strong_count(), 35u);
  close_matching(table, [](int32_t, const FileDescriptor&) { return true; });
  EXPECT_EQ((*table->read())->count(), 0u);
  EXPECT_EQ(kept.strong_count(), 1u);
}

}  // namespace
