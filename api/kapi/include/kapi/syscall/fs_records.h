// The user records and argument rules of the file status, path and directory, poll, select
// and epoll calls that need no kernel: the statfs record, linux_dirent64 packing, the flag
// masks Linux accepts, the poll revents formula and the select descriptor set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/result.h"
#include "lib/str.h"

namespace kapi::syscall::fsrec {

// ---- *at flags ----

inline constexpr uint32_t AT_SYMLINK_NOFOLLOW = 0x100;
inline constexpr uint32_t AT_REMOVEDIR = 0x200;
inline constexpr uint32_t AT_EACCESS = 0x200;
inline constexpr uint32_t AT_SYMLINK_FOLLOW = 0x400;
inline constexpr uint32_t AT_NO_AUTOMOUNT = 0x800;
inline constexpr uint32_t AT_EMPTY_PATH = 0x1000;
inline constexpr uint32_t AT_STATX_SYNC_TYPE = 0x6000;

// The flag bits each call knows (others are EINVAL, as Linux).
inline constexpr uint32_t FSTATAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH;
inline constexpr uint32_t STATX_FLAGS = FSTATAT_FLAGS | AT_STATX_SYNC_TYPE;
inline constexpr uint32_t FACCESSAT_FLAGS = AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;
inline constexpr uint32_t FCHMODAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;
inline constexpr uint32_t FCHOWNAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;
inline constexpr uint32_t UTIMENSAT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;
inline constexpr uint32_t UNLINKAT_FLAGS = AT_REMOVEDIR;
inline constexpr uint32_t LINKAT_FLAGS = AT_SYMLINK_FOLLOW | AT_EMPTY_PATH;
// statx's (AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC) together are EINVAL.
inline constexpr bool statx_flags_valid(uint32_t flags) {
  return (flags & ~STATX_FLAGS) == 0 && (flags & AT_STATX_SYNC_TYPE) != AT_STATX_SYNC_TYPE;
}

inline constexpr uint32_t RENAME_FLAG_NOREPLACE = 1;
inline constexpr uint32_t RENAME_FLAG_EXCHANGE = 2;
inline constexpr uint32_t RENAME_FLAG_WHITEOUT = 4;

// ---- statfs ----

// struct statfs of Linux x86-64 (120 bytes).
struct LinuxStatfs {
  int64_t f_type;
  int64_t f_bsize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  int32_t f_fsid[2];
  int64_t f_namelen;
  int64_t f_frsize;
  int64_t f_flags;
  int64_t f_spare[4];
};
static_assert(sizeof(LinuxStatfs) == 120);

struct StatfsFigures {
  uint32_t fs_type, block_size, name_length, fragment_size, mount_flags;
  uint64_t blocks, blocks_free, blocks_available, file_count, free_file_count;
};
// f_fsid holds 0, then the low 32 bits of the mount's device number.
LinuxStatfs to_statfs(const StatfsFigures& s, uint64_t device);

// ---- linux_dirent64 ----

inline constexpr size_t DIRENT64_HEADER = 19;
// The name plus its NUL after the 19-byte header, rounded up to 8.
constexpr size_t dirent64_reclen(size_t name_len) {
  return (DIRENT64_HEADER + name_len + 1 + 7) & ~size_t(7);
}
// Writes one record at `out` when `room` holds it (padding zeroed) and gives its length;
// 0 when it does not fit.
size_t put_dirent64(uint8_t* out, size_t room, lib::StrView name, uint64_t ino, uint8_t type,
                    uint64_t next_off);

// ---- poll ----

struct LinuxPollFd {
  int32_t fd;
  uint16_t events;
  uint16_t revents;
};
static_assert(sizeof(LinuxPollFd) == 8);

inline constexpr uint32_t POLLBIT_IN = 0x1, POLLBIT_OUT = 0x4, POLLBIT_ERR = 0x8,
                          POLLBIT_HUP = 0x10, POLLBIT_NVAL = 0x20;
// Request bits poll refuses (EINVAL).
inline constexpr uint32_t POLLBIT_REFUSED = 0xc800;
// What one record reports: IN also as RDNORM, OUT also as WRNORM, masked with the request.
constexpr uint32_t poll_revents(uint32_t ready, uint32_t requested) {
  return (ready | ((ready & (POLLBIT_IN | POLLBIT_OUT)) << 6)) & requested;
}

// ---- epoll ----

inline constexpr uint32_t EPOLL_READINESS = 0x37ff;
inline constexpr uint32_t EPOLL_MODES = 0xc0000000;
inline constexpr uint32_t EPOLL_REFUSED = 0x3fffc800;
inline constexpr uint32_t EPOLL_CREATE_CLOEXEC = 0x80000;
inline constexpr size_t EPOLL_EVENT_SIZE = 12;
// Linux's bound on maxevents (the array length must not overflow).
inline constexpr int32_t EPOLL_MAX_EVENTS = 0x7fffffff / 12;

// ---- select ----

inline constexpr uint32_t FDSET_BITS = 1024;

// The kernel copy of one descriptor set: bit n for descriptor n, in 32-bit words.
class FdSet {
 public:
  static constexpr size_t WORDS = FDSET_BITS / 32;
  // Bytes of the user set that a call with `nfds` reads and writes: whole 64-bit words,
  // as Linux does.
  static constexpr size_t user_bytes(uint32_t nfds) { return (size_t(nfds) + 63) / 64 * 8; }

  // Bits 0..nfds-1 of the user bytes (at least user_bytes(nfds) of them).
  static FdSet from_user(const uint8_t* bytes, uint32_t nfds);
  // The set as user bytes: exactly user_bytes(nfds) of them are written.
  void to_user(uint8_t* bytes, uint32_t nfds) const;

  bool contains(uint32_t fd) const { return fd < FDSET_BITS && (w_[fd / 32] >> (fd % 32)) & 1; }
  void insert(uint32_t fd) {
    if (fd < FDSET_BITS) w_[fd / 32] |= uint32_t(1) << (fd % 32);
  }
  bool is_empty() const;
  uint32_t word(size_t i) const { return w_[i]; }

  // "[0, 5, 63]": the member descriptors.
  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.write_str(lib::StrView())) {
    TRY(f.write_str("["));
    bool first = true;
    for (uint32_t fd = 0; fd < FDSET_BITS; ++fd) {
      if (!contains(fd)) continue;
      if (!first) TRY(f.write_str(", "));
      first = false;
      char buf[8];
      size_t n = 0;
      uint32_t v = fd;
      do {
        buf[sizeof buf - 1 - n++] = char('0' + v % 10);
        v /= 10;
      } while (v != 0);
      TRY(f.write_str(lib::StrView(buf + sizeof buf - n, n)));
    }
    return f.write_str("]");
  }

 private:
  uint32_t w_[WORDS] = {};
};

}  // namespace kapi::syscall::fsrec
