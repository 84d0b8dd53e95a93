/*
 * Copies one Kstat into the two layouts Linux programs read, stat and statx. Both results start
 * zeroed, so fields not assigned here read as zero. The stat form carries whole device numbers,
 * the statx form splits them into major and minor.
 */
#include "kapi/file/kstat.h"

namespace kapi::file {

LinuxStat to_stat(const Kstat& k) {
  LinuxStat s{};
  s.st_dev = k.dev;
  s.st_ino = k.ino;
  s.st_nlink = k.nlink;
  s.st_mode = k.mode;
  s.st_uid = k.uid;
  s.st_gid = k.gid;
  s.st_rdev = k.rdev;
  s.st_size = int64_t(k.size);
  s.st_blksize = k.blksize;
  s.st_blocks = int64_t(k.blocks);
  s.st_atime_sec = k.atime.sec;
  s.st_atime_nsec = k.atime.nsec;
  s.st_mtime_sec = k.mtime.sec;
  s.st_mtime_nsec = k.mtime.nsec;
  s.st_ctime_sec = k.ctime.sec;
  s.st_ctime_nsec = k.ctime.nsec;
  return s;
}

LinuxStatx to_statx(const Kstat& k) {
  LinuxStatx s{};
  // The mask tells the caller which of the fields are filled in.
  s.stx_mask = STATX_BASIC_MASK;
  s.stx_blksize = k.blksize;
  s.stx_nlink = k.nlink;
  s.stx_uid = k.uid;
  s.stx_gid = k.gid;
  // Sixteen bits hold the file type and permissions, as in 0100644.
  s.stx_mode = uint16_t(k.mode);
  s.stx_ino = k.ino;
  s.stx_size = k.size;
  s.stx_blocks = k.blocks;
  s.stx_atime = {int64_t(k.atime.sec), k.atime.nsec, 0};
  s.stx_ctime = {int64_t(k.ctime.sec), k.ctime.nsec, 0};
  s.stx_mtime = {int64_t(k.mtime.sec), k.mtime.nsec, 0};
  // Both device numbers are in Linux's encoding, so makedev(major, minor) gives back
  // st_dev and st_rdev.
  s.stx_rdev_major = dev_major(k.rdev);
  s.stx_rdev_minor = dev_minor(k.rdev);
  s.stx_dev_major = dev_major(k.dev);
  s.stx_dev_minor = dev_minor(k.dev);
  return s;
}

}  // namespace kapi::file
