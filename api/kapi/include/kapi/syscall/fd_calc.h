// The portable rules of the descriptor and data-transfer calls: open flags to OpenOptions,
// the status flags F_GETFL reports, user-range and count checks, the descriptor-table
// operations of close_range, dup3 and F_DUPFD, the length arithmetic of fallocate, and the
// copy loop of sendfile, splice and copy_file_range over two abstract ends. Host-tested.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi/file/fd_table.h"
#include "kapi/user_buf.h"
#include "kerrno/kerror.h"
#include "kfs/file.h"
#include "lib/option.h"
#include "lib/slice.h"

namespace kapi::syscall::fdcalc {

using kerrno::KResult;

// Linux x86-64 open(2) flags (names without the O_ prefix: the C library's macros would
// replace them).
namespace oflag {
inline constexpr uint32_t ACCMODE = 03;
inline constexpr uint32_t WRONLY = 01;
inline constexpr uint32_t RDWR = 02;
inline constexpr uint32_t CREAT = 0x40;
inline constexpr uint32_t EXCL = 0x80;
inline constexpr uint32_t NOCTTY = 0x100;
inline constexpr uint32_t TRUNC = 0x200;
inline constexpr uint32_t APPEND = 0x400;
inline constexpr uint32_t NONBLOCK = 0x800;
inline constexpr uint32_t DIRECT = 0x4000;
inline constexpr uint32_t LARGEFILE = 0x8000;
inline constexpr uint32_t DIRECTORY = 0x10000;
inline constexpr uint32_t NOFOLLOW = 0x20000;
inline constexpr uint32_t NOATIME = 0x40000;
inline constexpr uint32_t CLOEXEC = 0x80000;
inline constexpr uint32_t PATH = 0x200000;
}  // namespace oflag

// The OpenOptions of openat's flags: the access mode (0 read, 1 write, 2 and 3 both),
// APPEND, TRUNC, CREAT, EXCL (only with CREAT, as Linux ignores it otherwise), DIRECTORY
// (O_TMPFILE's bit included), NOFOLLOW, DIRECT, PATH; `mode` without the umask bits, owner
// 0:0, a regular file. Every other bit is ignored.
kfs::OpenOptions open_options(uint32_t flags, uint32_t mode, uint32_t umask);

// InvalidInput for O_CREAT together with O_DIRECTORY (O_TMPFILE's bit included), which
// Linux refuses before anything is created.
KResult<void> check_open_flags(uint32_t flags);

// The flags F_GETFL reports for a file opened with `flags`: what open keeps (the creation
// flags and O_CLOEXEC dropped) plus O_LARGEFILE, which Linux adds to every open on x86-64.
uint32_t opened_status(uint32_t flags);

// fcntl commands.
namespace fcntl_cmd {
inline constexpr int32_t DUPFD = 0;
inline constexpr int32_t GETFD = 1;
inline constexpr int32_t SETFD = 2;
inline constexpr int32_t GETFL = 3;
inline constexpr int32_t SETFL = 4;
inline constexpr int32_t GETLK = 5;
inline constexpr int32_t SETLK = 6;
inline constexpr int32_t SETLKW = 7;
inline constexpr int32_t OFD_GETLK = 36;
inline constexpr int32_t OFD_SETLK = 37;
inline constexpr int32_t OFD_SETLKW = 38;
inline constexpr int32_t DUPFD_CLOEXEC = 0x406;
inline constexpr int32_t SETPIPE_SZ = 0x407;
inline constexpr int32_t GETPIPE_SZ = 0x408;
inline constexpr int32_t GET_SEALS = 0x40a;
}  // namespace fcntl_cmd
// The status flags F_SETFL changes.
inline constexpr uint32_t SETFL_MASK = oflag::APPEND | oflag::NONBLOCK;

using mm::MAX_RW_COUNT;
using mm::USER_END;
using mm::USER_MIN;

// The count cut to MAX_RW_COUNT; BadAddress when a non-empty [ptr, ptr + count) wraps or
// leaves user memory.
KResult<size_t> user_range(uint64_t ptr, uint64_t count);
// A positional transfer: InvalidInput for a negative offset or when offset + count
// overflows a signed 64-bit number.
KResult<void> check_offset(int64_t offset, uint64_t count);
inline constexpr uint32_t FALLOC_KEEP_SIZE = 0x1;
// The length fallocate leaves: the larger of `len_now` and offset + length (`len_now` with
// FALLOC_KEEP_SIZE). InvalidInput for a negative offset or a length of 0 or below;
// OperationNotSupported for a mode with any other bit; raw EFBIG when the end overflows.
KResult<uint64_t> fallocate_length(uint32_t mode, int64_t offset, int64_t length, uint64_t len_now);
// Whether two ranges of `len` bytes of one file, at a and b, share a byte.
bool ranges_overlap(uint64_t a, uint64_t b, uint64_t len);

// ---- descriptor-table operations (the caller holds the table's write lock) ----

// close_range's flags (CLOSE_RANGE_UNSHARE, CLOSE_RANGE_CLOEXEC).
inline constexpr uint32_t RANGE_UNSHARE = 0x2;
inline constexpr uint32_t RANGE_CLOEXEC = 0x4;
// InvalidInput for first > last (unsigned, as Linux; ~0 as last is "to the end") or an
// unknown flag.
KResult<void> check_close_range(uint32_t first, uint32_t last, uint32_t flags);
// Marks (CLOEXEC) or closes the open descriptors of [first, last]; closed objects are
// released here.
void close_range(file::FdTable& t, uint32_t first, uint32_t last, bool cloexec);
// dup3 after its flag check: InvalidInput when old == new, BadFileDescriptor for an old
// that is not open or a new at or past RLIMIT_NOFILE (nofile_limit); whatever was at
// `newfd` is released.
KResult<int32_t> dup3(file::FdTable& t, int32_t oldfd, int32_t newfd, bool cloexec,
                      uint64_t nofile_limit = file::FD_DEFAULT_LIMIT);
// F_DUPFD/F_DUPFD_CLOEXEC: the lowest free number >= min. InvalidInput for a negative min
// or one at or above the NOFILE limit; TooManyOpenFiles when none is free.
KResult<int32_t> dup_from(file::FdTable& t, int32_t oldfd, int64_t min, bool cloexec,
                          uint64_t nofile_limit);

// ---- the in-kernel copy loop ----

// One end of a copy. A source reads into a buffer and is then told how many of those
// bytes the destination took (`commit`); a destination writes. `ready` says whether a
// source has data at once.
class SendEnd {
 public:
  virtual ~SendEnd() = default;
  virtual KResult<size_t> read(lib::MutBytes buf) = 0;
  virtual void commit(size_t taken) { (void)taken; }
  virtual KResult<size_t> write(lib::Bytes buf) = 0;
  virtual bool ready() { return true; }
  // The bytes a destination can take now without waiting; none when it cannot tell.
  virtual lib::Option<size_t> room() { return lib::None; }
};

inline constexpr size_t SEND_CHUNK = 16384;

// Moves up to `count` bytes in chunks of `buf`'s size: each chunk read is written out whole
// (a short write is continued), a read of 0 ends the copy, and once bytes have moved a
// source without data ready ends it. A destination that tells its room gets no bigger chunk
// than that (at most an atomic pipe write while it has none), and once bytes have moved one
// without room ends the copy, so a copy never waits on a reader that is its own caller.
// What a source gave and the destination did not take goes back (commit). An error after
// progress gives the count instead.
KResult<size_t> do_send(SendEnd& src, SendEnd& dst, size_t count, lib::MutBytes buf);

}  // namespace kapi::syscall::fdcalc
