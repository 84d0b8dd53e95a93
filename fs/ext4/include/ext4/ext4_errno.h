// Error numbers of the ext4 engine: Linux errno values returned as plain ints, 0 for
// success. The kernel has no <errno.h>, so the engine names its own.
#pragma once

enum : int {
  EXT4_EOK = 0,
  EXT4_EPERM = 1,
  EXT4_ENOENT = 2,
  EXT4_EIO = 5,
  EXT4_ENXIO = 6,
  EXT4_ENOMEM = 12,
  EXT4_EEXIST = 17,
  EXT4_ENOTDIR = 20,
  EXT4_EISDIR = 21,
  EXT4_EINVAL = 22,
  EXT4_EFBIG = 27,
  EXT4_ENOSPC = 28,
  EXT4_EROFS = 30,
  EXT4_EMLINK = 31,
  EXT4_ERANGE = 34,
  EXT4_ENAMETOOLONG = 36,
  EXT4_ENOTEMPTY = 39,
  EXT4_ENOTSUP = 95,  // EOPNOTSUPP has the same number on Linux
};
