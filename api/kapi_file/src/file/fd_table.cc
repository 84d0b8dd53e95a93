/*
 * Hands out descriptor numbers lowest first, keeping a bitmap bit and a slot for each number. A
 * set bit with an empty slot is a reservation, which install fills or unreserve gives back. New
 * numbers go through fill, which needs grow_to to have made the slot, and count_ moves with the
 * bits, so reservations count too. The table's address is passed to an object when its descriptor
 * goes, as the owner of its record locks.
 */
#include "kapi/file/fd_table.h"

#include "lib/panic.h"

namespace kapi::file {

using kerrno::KErrorKind;

KResult<int32_t> FdTable::add(FileLikeRef f, bool cloexec, uint64_t nofile_limit) {
  return add_from(std::move(f), cloexec, nofile_limit, 0);
}

KResult<void> FdTable::grow_to(size_t n) {
  if (n <= capacity()) return lib::Ok();
  size_t want = capacity() * 2 > n ? capacity() * 2 : n;
  // Rounded up to whole bitmap words: from a capacity of 64, n = 65 gives 128 and n = 200 gives
  // 256.
  want = (want + 63) / 64 * 64;
  if (want > FD_MAX) want = FD_MAX;
  const size_t slots = want - FD_INLINE;
  // Both reservations come before either resize, so a failure leaves slots and bits in step, and
  // the resizes need no more memory.
  if (more_slots_.try_reserve_exact(slots - more_slots_.len()).is_err() ||
      more_bits_.try_reserve_exact(slots / 64 - more_bits_.len()).is_err())
    return lib::Err(KErrorKind::NoMemory);
  (void)more_bits_.try_resize(slots / 64, uint64_t{0});
  (void)more_slots_.try_resize(slots);
  return lib::Ok();
}

// The caller makes sure that i is within capacity and its bit is clear; count_ goes up without a
// check.
void FdTable::fill(size_t i, FileLikeRef f, bool cloexec) {
  word(i / 64) |= uint64_t(1) << (i % 64);
  ++count_;
  at(i) = FileDescriptor{std::move(f), cloexec};
}

KResult<int32_t> FdTable::add_from(FileLikeRef f, bool cloexec, uint64_t nofile_limit, size_t min) {
  if (uint64_t(count_) >= nofile_limit) return lib::Err(KErrorKind::TooManyOpenFiles);
  const size_t end = nofile_limit < FD_MAX ? size_t(nofile_limit) : FD_MAX;
  if (min >= end) return lib::Err(KErrorKind::TooManyOpenFiles);
  for (size_t w = min / 64; w < words(); ++w) {
    uint64_t free = ~word(w);
    // Numbers below min are hidden in the first word: min = 70 starts at word 1 and clears its low
    // 6 bits, so 64 to 69 are not picked.
    if (w == min / 64) free &= ~uint64_t(0) << (min % 64);
    if (free == 0) continue;
    const size_t i = w * 64 + size_t(__builtin_ctzll(free));
    // The search goes upward, so once the first free number is at or past end there is none below
    // it.
    if (i >= end) return lib::Err(KErrorKind::TooManyOpenFiles);
    fill(i, std::move(f), cloexec);
    return int32_t(i);
  }
  // Every slot the table has from min on is taken: the first number past them.
  const size_t i = capacity() > min ? capacity() : min;
  if (i >= end) return lib::Err(KErrorKind::TooManyOpenFiles);
  TRY(grow_to(i + 1));
  fill(i, std::move(f), cloexec);
  return int32_t(i);
}

int32_t FdTable::highest() const {
  for (size_t w = words(); w-- > 0;) {
    // The zero test must come first, since __builtin_clzll(0) is undefined. If word 1 holds binary
    // 101, clz is 61 and the result is 64 + 63 - 61 = 66.
    if (word(w) != 0) return int32_t(w * 64 + 63 - size_t(__builtin_clzll(word(w))));
  }
  return -1;
}

KResult<void> FdTable::add_at(int32_t fd, FileLikeRef f, bool cloexec) {
  if (fd < 0 || size_t(fd) >= FD_MAX) return lib::Err(KErrorKind::BadFileDescriptor);
  // Asked before the table grows, so is_set has to accept numbers beyond the present capacity.
  if (is_set(size_t(fd))) return lib::Err(KErrorKind::ResourceBusy);
  TRY(grow_to(size_t(fd) + 1));
  fill(size_t(fd), std::move(f), cloexec);
  return lib::Ok();
}

void FdTable::install(int32_t fd, FileLikeRef f, bool cloexec) {
  if (fd < 0 || !is_set(size_t(fd)) || at(size_t(fd)).inner)
    LIB_PANIC("install into a slot not reserved");
  at(size_t(fd)) = FileDescriptor{std::move(f), cloexec};
}

void FdTable::unreserve(int32_t fd) {
  if (fd < 0 || !is_set(size_t(fd)) || at(size_t(fd)).inner)
    LIB_PANIC("unreserve of a slot not reserved");
  word(size_t(fd) / 64) &= ~(uint64_t(1) << (size_t(fd) % 64));
  --count_;
}

KResult<FileLikeRef> FdTable::get(int32_t fd) const {
  if (fd < 0 || !is_open(size_t(fd))) return lib::Err(KErrorKind::BadFileDescriptor);
  return at(size_t(fd)).inner;
}

lib::Option<FileDescriptor&> FdTable::slot(int32_t fd) {
  if (fd < 0 || !is_open(size_t(fd))) return lib::None;
  return at(size_t(fd));
}

KResult<FileLikeRef> FdTable::take(int32_t fd) {
  if (fd < 0 || !is_open(size_t(fd))) return lib::Err(KErrorKind::BadFileDescriptor);
  word(size_t(fd) / 64) &= ~(uint64_t(1) << (size_t(fd) % 64));
  --count_;
  // The number is free and the slot empty before the object hears of the close.
  FileLikeRef f = std::move(at(size_t(fd)).inner);
  at(size_t(fd)).cloexec = false;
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
  // Room for the highest number is made first, so the add_at calls below do not have to grow the
  // table.
  TRY(out->grow_to(capacity()));
  for_each([&](int32_t fd, const FileDescriptor& d) { (void)out->add_at(fd, d.inner, d.cloexec); });
  return out;
}

FdTableRef new_fd_table() { return FdTableRef::make(lib::Box<FdTable>::make()); }

KResult<void> add_stdio(FdTable& table, FileLikeRef in, FileLikeRef out) {
  // An empty table is what makes the three adds land on 0, 1 and 2; output and error share one
  // object.
  if (table.count() != 0) LIB_PANIC("add_stdio on a table in use");
  const uint64_t unlimited = ~uint64_t(0);
  TRY(table.add(std::move(in), false, unlimited));
  TRY(table.add(out, false, unlimited));
  TRY(table.add(std::move(out), false, unlimited));
  return lib::Ok();
}

}  // namespace kapi::file
