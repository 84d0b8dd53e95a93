// The status record every file object returns and its Linux stat and statx forms.
#pragma once

#include <cstdint>

namespace kapi::file {

struct KTime {
  uint64_t sec = 0;
  uint32_t nsec = 0;
};

struct Kstat {
  uint64_t dev = 0;
  uint64_t ino = 1;
  uint32_t nlink = 1;
  uint32_t mode = 0;
  uint32_t uid = 1;
  uint32_t gid = 1;
  uint64_t size = 0;
  uint32_t blksize = 4096;
  uint64_t blocks = 0;
  uint64_t rdev = 0;
  KTime atime, mtime, ctime;
};

// struct stat of Linux x86-64 (144 bytes).
struct LinuxStat {
  uint64_t st_dev;
  uint64_t st_ino;
  uint64_t st_nlink;
  uint32_t st_mode;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t pad0;
  uint64_t st_rdev;
  int64_t st_size;
  int64_t st_blksize;
  int64_t st_blocks;
  uint64_t st_atime_sec, st_atime_nsec;
  uint64_t st_mtime_sec, st_mtime_nsec;
  uint64_t st_ctime_sec, st_ctime_nsec;
  int64_t reserved[3];
};
static_assert(sizeof(LinuxStat) == 144);

struct StatxTimestamp {
  int64_t tv_sec;
  uint32_t tv_nsec;
  int32_t reserved;
};

// struct statx (256 bytes).
struct LinuxStatx {
  uint32_t stx_mask;
  uint32_t stx_blksize;
  uint64_t stx_attributes;
  uint32_t stx_nlink;
  uint32_t stx_uid;
  uint32_t stx_gid;
  uint16_t stx_mode;
  uint16_t spare0;
  uint64_t stx_ino;
  uint64_t stx_size;
  uint64_t stx_blocks;
  uint64_t stx_attributes_mask;
  StatxTimestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
  uint32_t stx_rdev_major;
  uint32_t stx_rdev_minor;
  uint32_t stx_dev_major;
  uint32_t stx_dev_minor;
  uint64_t stx_mnt_id;
  uint64_t spare2[13];
};
static_assert(sizeof(LinuxStatx) == 256);

// STATX_BASIC_STATS: every field the record fills is valid.
inline constexpr uint32_t STATX_BASIC_MASK = 0x7ff;

// The halves of a device number in Linux's encoding (major(3), minor(3)).
constexpr uint32_t dev_major(uint64_t d) {
  return uint32_t(((d >> 32) & 0xfffff000) | ((d >> 8) & 0xfff));
}
constexpr uint32_t dev_minor(uint64_t d) { return uint32_t(((d >> 12) & 0xffffff00) | (d & 0xff)); }

LinuxStat to_stat(const Kstat& k);
LinuxStatx to_statx(const Kstat& k);

}  // namespace kapi::file
