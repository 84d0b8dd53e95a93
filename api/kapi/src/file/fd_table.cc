/*
 * Maps descriptor numbers to open files, with a bitmap of used numbers beside an array of slots
 * holding each file and its close-on-exec flag. Adding or taking a file changes the bit, the slot
 * and the count together, and lookups test the bit before they open the slot. Nothing here locks,
 * so a shared table must be guarded by its caller. Files are told when a descriptor of theirs
 * goes, whether by take or with the whole table.
 */
#include "kapi/file/fd_table.h"

#include "lib/panic.h"

namespace kapi::file {

using kerrno::KErrorKind;

KResult<int32_t> FdTable::add(FileLikeRef f, bool cloexec, uint64_t nofile_limit) {
  return add_from(std::move(f), cloexec, nofile_limit, 0);
}

// Picks the lowest free number that is at least min. A min past the last word skips the loop and
// fails like a full table.
KResult<int32_t> FdTable::add_from(FileLikeRef f, bool cloexec, uint64_t nofile_limit, size_t min) {
  // With a limit of 3, the third add succeeds and the fourth is refused.
  if (uint64_t(count_) >= nofile_limit) return lib::Err(KErrorKind::TooManyOpenFiles);
  for (size_t w = min / 64; w < WORDS; ++w) {
    uint64_t free = ~bitmap_[w];
    // Only the first word needs masking. For min 70 the search starts in word 1 with bits 0 to 5
    // cleared, so the lowest possible result is 64 + 6 = 70.
    if (w == min / 64) free &= ~uint64_t(0) << (min % 64);
    // Full words must be skipped, as __builtin_ctzll is undefined for zero.
    if (free == 0) continue;
    const size_t i = w * 64 + size_t(__builtin_ctzll(free));
    bitmap_[w] |= uint64_t(1) << (i % 64);
    ++count_;
    slots_[i] = FileDescriptor{std::move(f), cloexec};
    return int32_t(i);
  }
  return lib::Err(KErrorKind::TooManyOpenFiles);
}

int32_t FdTable::highest() const {
  for (size_t w = WORDS; w-- > 0;) {
    // If the top used bit of word 1 is bit 6, there are 57 leading zeros, and 64 + 63 - 57 gives
    // 70. An empty table gives -1.
    if (bitmap_[w] != 0) return int32_t(w * 64 + 63 - size_t(__builtin_clzll(bitmap_[w])));
  }
  return -1;
}

// Places a file at an exact number and never replaces one already there. No open-file limit is
// applied.
KResult<void> FdTable::add_at(int32_t fd, FileLikeRef f, bool cloexec) {
  if (fd < 0 || size_t(fd) >= FD_MAX) return lib::Err(KErrorKind::BadFileDescriptor);
  if (is_set(size_t(fd))) return lib::Err(KErrorKind::ResourceBusy);
  bitmap_[size_t(fd) / 64] |= uint64_t(1) << (size_t(fd) % 64);
  ++count_;
  slots_[fd] = FileDescriptor{std::move(f), cloexec};
  return lib::Ok();
}

KResult<FileLikeRef> FdTable::get(int32_t fd) const {
  // The cast turns a negative number into a huge one (-1 becomes 4294967295), so one comparison
  // rejects both ends.
  if (uint32_t(fd) >= FD_MAX || !is_set(size_t(fd))) return lib::Err(KErrorKind::BadFileDescriptor);
  return slots_[fd]->inner;
}

// The reference points into the table, so it must not be kept past the lock or the entry's
// removal.
lib::Option<FileDescriptor&> FdTable::slot(int32_t fd) {
  if (uint32_t(fd) >= FD_MAX || !is_set(size_t(fd))) return lib::None;
  return *slots_[fd];
}

KResult<FileLikeRef> FdTable::take(int32_t fd) {
  if (uint32_t(fd) >= FD_MAX || !is_set(size_t(fd))) return lib::Err(KErrorKind::BadFileDescriptor);
  bitmap_[size_t(fd) / 64] &= ~(uint64_t(1) << (size_t(fd) % 64));
  --count_;
  FileLikeRef f = std::move(slots_[fd]->inner);
  slots_[fd] = lib::None;
  // Told only after the entry is cleared. The table's address lets the file tell which table
  // dropped it.
  f->descriptor_closed(uintptr_t(this));
  return f;
}

FdTable::~FdTable() {
  for_each([&](int32_t, const FileDescriptor& d) { d.inner->descriptor_closed(uintptr_t(this)); });
}

KResult<lib::Box<FdTable>> FdTable::try_clone() const {
  auto t = lib::Box<FdTable>::try_make();
  if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
  lib::Box<FdTable> out = std::move(t).unwrap();
  // add_at cannot fail here: the new table is empty and the numbers come from a table of the same
  // size. Both tables then share the same file objects.
  for_each([&](int32_t fd, const FileDescriptor& d) { (void)out->add_at(fd, d.inner, d.cloexec); });
  return out;
}

FdTableRef new_fd_table() { return FdTableRef::make(lib::Box<FdTable>::make()); }

KResult<void> add_stdio(FdTable& table, FileLikeRef in, FileLikeRef out) {
  if (table.count() != 0) LIB_PANIC("add_stdio on a table in use");
  // Lowest-first allocation in an empty table yields 0, 1 and 2 in this order. The limit is lifted
  // so that a low setting cannot refuse them.
  const uint64_t unlimited = ~uint64_t(0);
  TRY(table.add(std::move(in), false, unlimited));
  TRY(table.add(out, false, unlimited));
  TRY(table.add(std::move(out), false, unlimited));
  return lib::Ok();
}

}  // namespace kapi::file
