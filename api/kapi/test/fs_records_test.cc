/*
 * Checks, while compiling, that the statfs, directory-entry, poll and epoll records and the size
 * of fd_set match the host C library, then tests the functions that fill or read them. The layout
 * checks carry the run-time tests: bytes from put_dirent64 are read back through the host's
 * dirent64, and bytes from FdSet through its fd_set. The tests share no state, so their order does
 * not matter. Where a write must stop at a limit, the buffer is first filled with a marker byte
 * that has to survive.
 */
#include "kapi/syscall/fs_records.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/statfs.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "kapi/file/epoll.h"

using namespace kapi::syscall::fsrec;

// The records against the host's declarations.
static_assert(sizeof(struct statfs) == sizeof(LinuxStatfs));
static_assert(offsetof(struct statfs, f_type) == offsetof(LinuxStatfs, f_type));
static_assert(offsetof(struct statfs, f_bsize) == offsetof(LinuxStatfs, f_bsize));
static_assert(offsetof(struct statfs, f_blocks) == offsetof(LinuxStatfs, f_blocks));
static_assert(offsetof(struct statfs, f_bavail) == offsetof(LinuxStatfs, f_bavail));
static_assert(offsetof(struct statfs, f_files) == offsetof(LinuxStatfs, f_files));
static_assert(offsetof(struct statfs, f_ffree) == offsetof(LinuxStatfs, f_ffree));
static_assert(offsetof(struct statfs, f_fsid) == offsetof(LinuxStatfs, f_fsid));
static_assert(offsetof(struct statfs, f_namelen) == offsetof(LinuxStatfs, f_namelen));
static_assert(offsetof(struct statfs, f_frsize) == offsetof(LinuxStatfs, f_frsize));
static_assert(offsetof(struct statfs, f_flags) == offsetof(LinuxStatfs, f_flags));
static_assert(offsetof(struct statfs, f_spare) == offsetof(LinuxStatfs, f_spare));
static_assert(offsetof(struct dirent64, d_ino) == 0);
static_assert(offsetof(struct dirent64, d_off) == 8);
static_assert(offsetof(struct dirent64, d_reclen) == 16);
static_assert(offsetof(struct dirent64, d_type) == 18);
// The name follows the one-byte type at 18 directly, so the header is 19 bytes; sizeof would count
// the name array and padding too.
static_assert(offsetof(struct dirent64, d_name) == DIRENT64_HEADER);
static_assert(sizeof(struct pollfd) == sizeof(LinuxPollFd));
static_assert(offsetof(struct pollfd, events) == offsetof(LinuxPollFd, events));
static_assert(offsetof(struct pollfd, revents) == offsetof(LinuxPollFd, revents));
static_assert(sizeof(struct epoll_event) == sizeof(kapi::file::epoll::LinuxEpollEvent));
static_assert(sizeof(struct epoll_event) == EPOLL_EVENT_SIZE);
static_assert(offsetof(struct epoll_event, data) ==
              offsetof(kapi::file::epoll::LinuxEpollEvent, data));
static_assert(sizeof(fd_set) == FDSET_BITS / 8 && FD_SETSIZE == FDSET_BITS);
static_assert(POLLIN == POLLBIT_IN && POLLOUT == POLLBIT_OUT && POLLERR == POLLBIT_ERR &&
              POLLHUP == POLLBIT_HUP && POLLNVAL == POLLBIT_NVAL);
static_assert(EPOLL_CLOEXEC == int(kapi::syscall::fsrec::EPOLL_CREATE_CLOEXEC));

namespace {

TEST(FsRecords, StatfsRecord) {
  // The figures come in another order than the record's fields: the name length 255 is third, and
  // the flags 0x20 stand before the block counts.
  StatfsFigures f{0xEF53, 4096, 255, 4096, 0x20, 16384, 1000, 900, 4096, 4000};
  LinuxStatfs s = to_statfs(f, 0x0000000812345678);
  EXPECT_EQ(s.f_type, 0xEF53);
  EXPECT_EQ(s.f_bsize, 4096);
  EXPECT_EQ(s.f_blocks, 16384u);
  EXPECT_EQ(s.f_bfree, 1000u);
  EXPECT_EQ(s.f_bavail, 900u);
  EXPECT_EQ(s.f_files, 4096u);
  EXPECT_EQ(s.f_ffree, 4000u);
  EXPECT_EQ(s.f_fsid[0], 0);
  // Of 0x812345678 only the low 32 bits are kept, in the second word; the 8 above them is dropped.
  EXPECT_EQ(uint32_t(s.f_fsid[1]), 0x12345678u);
  EXPECT_EQ(s.f_namelen, 255);
  EXPECT_EQ(s.f_frsize, 4096);
  EXPECT_EQ(s.f_flags, 0x20);
  for (int64_t w : s.f_spare) EXPECT_EQ(w, 0);
}

TEST(FsRecords, Dirent64Packing) {
  // A 50-byte name needs 72 bytes: 64 refuse it, 72 take it.
  std::string name(50, 'n');
  // Header, name and NUL are rounded up to a multiple of 8: 19 + 50 + 1 = 70 gives 72, 19 + 4 + 1
  // = 24 stays, and one more byte of name gives 32.
  EXPECT_EQ(dirent64_reclen(50), 72u);
  EXPECT_EQ(dirent64_reclen(0), 24u);
  EXPECT_EQ(dirent64_reclen(4), 24u);
  EXPECT_EQ(dirent64_reclen(5), 32u);
  std::vector<uint8_t> buf(80, 0xee);
  EXPECT_EQ(put_dirent64(buf.data(), 64, lib::StrView(name.data(), name.size()), 7, 8, 3), 0u);
  EXPECT_EQ(buf[0], 0xee);  // nothing written
  ASSERT_EQ(put_dirent64(buf.data(), 72, lib::StrView(name.data(), name.size()), 7, 8, 3), 72u);
  const auto* d = reinterpret_cast<const struct dirent64*>(buf.data());
  EXPECT_EQ(d->d_ino, 7u);
  EXPECT_EQ(d->d_off, 3);
  EXPECT_EQ(d->d_reclen, 72);
  EXPECT_EQ(d->d_type, DT_REG);
  EXPECT_EQ(std::string(d->d_name), name);
  // Byte 69 ends the name, and 70 and 71 are padding; if they were not zeroed, the buffer's 0xee
  // would remain.
  for (size_t i = DIRENT64_HEADER + 50; i < 72; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[72], 0xee);  // nothing past the record
}

TEST(FsRecords, PollReventsFormula) {
  struct Case {
    // Readiness for IN also answers POLLRDNORM, and OUT also answers POLLWRNORM, but only bits in
    // requested come back. ERR and HUP must be in requested too, as in the rows that expect them.
    uint32_t ready, requested, want;
  } cases[] = {
      {POLLBIT_IN, POLLIN | POLLRDNORM, POLLIN | POLLRDNORM},  // 0x41 -> 0x41
      {POLLBIT_IN, POLLIN, POLLIN},                            // IN -> IN
      {POLLBIT_IN, POLLRDNORM, POLLRDNORM},
      {POLLBIT_OUT, POLLOUT | POLLWRNORM, POLLOUT | POLLWRNORM},
      {POLLBIT_OUT | POLLBIT_ERR, POLLIN | POLLBIT_ERR | POLLBIT_HUP, POLLBIT_ERR},
      {POLLBIT_HUP, POLLIN | POLLBIT_ERR | POLLBIT_HUP, POLLBIT_HUP},
      {0, POLLIN | POLLOUT, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_revents(c.ready, c.requested), c.want);
}

// An FdSet touches exactly the whole 64-bit words below nfds of the user's bytes, as the
// C library's fd_set does.
TEST(FsRecords, FdSetTouchesOnlyWholeWordsBelowNfds) {
  for (uint32_t nfds : {1u, 63u, 64u, 65u, 1024u}) {
    const size_t n = FdSet::user_bytes(nfds);
    EXPECT_EQ(n, (nfds + 63) / 64 * 8) << nfds;
    // Every bit set on input, guard bytes after the used part.
    std::vector<uint8_t> user(n + 16, 0xff);
    FdSet s = FdSet::from_user(user.data(), nfds);
    // With nfds 1 a whole word of 64 set bits is supplied, yet only descriptor 0 may be found.
    for (uint32_t fd = 0; fd < 1024; ++fd)
      EXPECT_EQ(s.contains(fd), fd < nfds) << nfds << " " << fd;
    // Written back: exactly n bytes, the guard stays.
    std::vector<uint8_t> out(n + 16, 0xa5);
    FdSet r;
    r.insert(0);
    r.insert(nfds - 1);
    r.to_user(out.data(), nfds);
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xa5) << nfds;
    fd_set host;
    FD_ZERO(&host);
    std::memcpy(&host, out.data(), n);
    EXPECT_TRUE(FD_ISSET(0, &host));
    EXPECT_TRUE(FD_ISSET(int(nfds - 1), &host));
    int count = 0;
    for (uint32_t fd = 0; fd < nfds; ++fd) count += FD_ISSET(int(fd), &host) ? 1 : 0;
    // For nfds 1 both inserts name descriptor 0.
    EXPECT_EQ(count, nfds == 1 ? 1 : 2);
  }
  // Bits at or above nfds in the caller's bytes are ignored.
  uint8_t word[8] = {0xff, 0xff, 0, 0, 0, 0, 0, 0};
  FdSet s = FdSet::from_user(word, 9);
  EXPECT_TRUE(s.contains(8));
  EXPECT_FALSE(s.contains(9));
}

TEST(FsRecords, FlagMasksMatchLinux) {
  EXPECT_EQ(AT_SYMLINK_NOFOLLOW, 0x100u);
  EXPECT_TRUE(statx_flags_valid(0x100 | 0x1000 | 0x2000));
  // 0x6000 joins the force-sync and don't-sync bits, which exclude each other.
  EXPECT_FALSE(statx_flags_valid(0x6000));
  EXPECT_FALSE(statx_flags_valid(0x1));
  EXPECT_EQ(FSTATAT_FLAGS & 0x200, 0u);
  EXPECT_EQ(UNLINKAT_FLAGS, 0x200u);
  EXPECT_EQ(LINKAT_FLAGS, 0x1400u);
  // This is INT_MAX / 12 rounded down: with 12-byte events the array takes 2147483640 bytes, which
  // still fits a signed int.
  EXPECT_EQ(EPOLL_MAX_EVENTS, 178956970);
}

}  // namespace
