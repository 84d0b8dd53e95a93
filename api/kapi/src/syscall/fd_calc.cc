/*
 * Turns the raw arguments of descriptor calls into checked values, and edits a descriptor table or
 * moves bytes between two ends. The caller passes in the umask, the descriptor limit and the
 * table, so nothing here looks up the current process. Functions taking an FdTable change it in
 * several steps, so the caller must keep it locked for writing throughout. Checks come before
 * changes, and a failed check leaves the table as it was.
 */
#include "kapi/syscall/fd_calc.h"

#include "linux_sysno/errno.h"

namespace kapi::syscall::fdcalc {

using kerrno::KError;
using kerrno::KErrorKind;

kfs::OpenOptions open_options(uint32_t flags, uint32_t mode, uint32_t umask) {
  kfs::OpenOptions o;
  switch (flags & oflag::ACCMODE) {
    case 0:
      o.read = true;
      break;
    case oflag::WRONLY:
      o.write = true;
      break;
    // Access mode 3 lands here with 2, so both open for reading and writing.
    default:
      o.read = true;
      o.write = true;
      break;
  }
  o.append = flags & oflag::APPEND;
  o.truncate = flags & oflag::TRUNC;
  o.create = flags & oflag::CREAT;
  // O_EXCL without O_CREAT has no effect here.
  o.create_new = (flags & oflag::EXCL) && (flags & oflag::CREAT);
  o.directory = flags & oflag::DIRECTORY;
  o.no_follow = flags & oflag::NOFOLLOW;
  o.direct = flags & oflag::DIRECT;
  o.path = flags & oflag::PATH;
  o.node_type = kfs::NodeType::RegularFile;
  // Mode 0666 under umask 022 gives 0644; bits above 07777 are dropped.
  o.mode = mode & ~umask & 07777;
  o.user = kfs::Owner{0, 0};
  return o;
}

KResult<void> check_open_flags(uint32_t flags) {
  if ((flags & oflag::CREAT) && (flags & oflag::DIRECTORY))
    return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

uint32_t opened_status(uint32_t flags) {
  // O_PATH keeps only the flags that go with it, without O_LARGEFILE (Linux).
  if (flags & oflag::PATH) return flags & (oflag::PATH | oflag::DIRECTORY | oflag::NOFOLLOW);
  // Flags that act only during the open are dropped, as is close-on-exec, which belongs to the
  // descriptor slot.
  return (flags & ~(oflag::CREAT | oflag::EXCL | oflag::NOCTTY | oflag::TRUNC | oflag::CLOEXEC)) |
         oflag::LARGEFILE;
}

KResult<size_t> user_range(uint64_t ptr, uint64_t count) {
  // The cap comes first, so only the capped length must fit below USER_END, and a zero count
  // passes with any pointer.
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  if (count == 0) return size_t(0);
  // The subtraction cannot wrap, because ptr >= USER_END is ruled out before it.
  if (ptr < USER_MIN || ptr >= USER_END || count > USER_END - ptr)
    return lib::Err(KErrorKind::BadAddress);
  return size_t(count);
}

KResult<void> check_offset(int64_t offset, uint64_t count) {
  if (offset < 0) return lib::Err(KErrorKind::InvalidInput);
  int64_t end;
  // The size test must precede the cast, or a huge count would turn negative and slip past the
  // overflow check.
  if (count > uint64_t(INT64_MAX) || __builtin_add_overflow(offset, int64_t(count), &end))
    return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

KResult<uint64_t> fallocate_length(uint32_t mode, int64_t offset, int64_t length,
                                   uint64_t len_now) {
  if (offset < 0 || length <= 0) return lib::Err(KErrorKind::InvalidInput);
  // Only allocation is built (with KEEP_SIZE, the length stays); punching holes and the
  // range modes are EOPNOTSUPP, as a file system without them answers.
  if (mode & ~FALLOC_KEEP_SIZE) return lib::Err(KErrorKind::OperationNotSupported);
  int64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return lib::Err(KError(linux_sysno::Errno(27)));
  if (mode & FALLOC_KEEP_SIZE) return len_now;
  // Never shrinks: offset 100 and length 50 give 150 for a 120-byte file, but 200 stays 200.
  return uint64_t(end) > len_now ? uint64_t(end) : len_now;
}

bool ranges_overlap(uint64_t a, uint64_t b, uint64_t len) {
  if (len == 0) return false;
  const uint64_t lo = a < b ? a : b;
  const uint64_t hi = a < b ? b : a;
  // Ranges that only touch do not overlap: starts 100 and 150 with len 50 give 50 < 50, false.
  return hi - lo < len;
}

KResult<void> check_close_range(uint32_t first, uint32_t last, uint32_t flags) {
  // Unsigned, as Linux reads them: a last number past the table (~0 included) means "to the
  // end", a first one past it closes nothing.
  if (last < first) return lib::Err(KErrorKind::InvalidInput);
  if (flags & ~(RANGE_UNSHARE | RANGE_CLOEXEC)) return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

void close_range(file::FdTable& t, uint32_t first, uint32_t last, bool cloexec) {
  const int32_t top = t.highest();
  if (top < 0 || first > uint32_t(top)) return;
  // Clamping to the highest descriptor bounds the loop: first 3, last ~0 and top 9 visit 3 to 9.
  const int32_t end = last < uint32_t(top) ? int32_t(last) : top;
  for (int32_t fd = int32_t(first); fd <= end; ++fd) {
    if (cloexec) {
      if (auto s = t.slot(fd); s.is_some()) s->cloexec = true;
    } else {
      (void)t.take(fd);
    }
  }
}

KResult<int32_t> dup3(file::FdTable& t, int32_t oldfd, int32_t newfd, bool cloexec,
                      uint64_t nofile_limit) {
  if (oldfd == newfd) return lib::Err(KErrorKind::InvalidInput);
  // Taken before newfd is emptied, so a bad oldfd leaves newfd open.
  file::FileLikeRef f = TRY(t.get(oldfd));
  if (newfd < 0 || size_t(newfd) >= file::FD_MAX || uint64_t(newfd) >= nofile_limit)
    return lib::Err(KErrorKind::BadFileDescriptor);
  (void)t.take(newfd);
  TRY(t.add_at(newfd, std::move(f), cloexec));
  return newfd;
}

KResult<int32_t> dup_from(file::FdTable& t, int32_t oldfd, int64_t min, bool cloexec,
                          uint64_t nofile_limit) {
  file::FileLikeRef f = TRY(t.get(oldfd));
  if (min < 0 || uint64_t(min) >= nofile_limit) return lib::Err(KErrorKind::InvalidInput);
  return t.add_from(std::move(f), cloexec, nofile_limit, size_t(min));
}

// Copies up to count bytes through buf and returns the bytes written; an error after some progress
// yields the partial total instead.
KResult<size_t> do_send(SendEnd& src, SendEnd& dst, size_t count, lib::MutBytes buf) {
  size_t total = 0;
  size_t remaining = count;
  while (remaining > 0) {
    // Only the first round may wait for the source; later ones stop with what was already moved.
    if (total > 0 && !src.ready()) break;
    size_t want = remaining < buf.size() ? remaining : buf.size();
    if (lib::Option<size_t> room = dst.room(); room.is_some()) {
      if (*room == 0 && total > 0) break;
      // With no room and nothing sent yet, a chunk of up to 4096 bytes is still tried, leaving the
      // outcome to dst.write.
      const size_t fits = *room == 0 ? size_t(4096) : *room;
      if (want > fits) want = fits;
    }
    auto r = src.read(buf.slice(0, want));
    if (r.is_err()) {
      if (total > 0) return total;
      return lib::Err(r.unwrap_err());
    }
    const size_t got = *r;
    if (got == 0) break;
    size_t written = 0;
    while (written < got) {
      auto w = dst.write(buf.slice(written, got));
      if (w.is_err() || *w == 0) {
        // Only the bytes dst accepted are committed: if 4096 were read and 1000 written, src is
        // told 1000.
        src.commit(written);
        total += written;
        if (total > 0) return total;
        if (w.is_err()) return lib::Err(w.unwrap_err());
        return lib::Err(KErrorKind::WriteZero);
      }
      written += *w;
    }
    src.commit(written);
    total += written;
    remaining -= written;
  }
  return total;
}

}  // namespace kapi::syscall::fdcalc
