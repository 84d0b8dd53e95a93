// The per-process descriptor table: 64 slots in the table itself, more on demand (up to
// FD_MAX, for a raised RLIMIT_NOFILE), an occupancy bitmap searched with
// count-trailing-zeros, and the count of open slots. Installing, finding and closing
// allocate nothing within the slots the table has; a number past them grows it (NoMemory
// when that fails). The calling process's table is the scope-local slot FD_TABLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kapi/file/file_like.h"
#include "ksync/rwlock.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/scope_local.h"
#include "lib/vec.h"

namespace kapi::file {

// Slots every table has inline (a small program's descriptors); more come from growth.
inline constexpr size_t FD_INLINE = 64;
// The default RLIMIT_NOFILE.
inline constexpr size_t FD_DEFAULT_LIMIT = 1024;
// The most descriptors a table can hold (the highest RLIMIT_NOFILE, Linux's nr_open).
inline constexpr size_t FD_MAX = 1048576;

struct FileDescriptor {
  FileLikeRef inner;
  bool cloexec = false;
};

class FdTable {
 public:
  FdTable() = default;
  // The descriptors still open close with the table (their POSIX locks go).
  ~FdTable();
  FdTable(const FdTable&) = delete;
  FdTable& operator=(const FdTable&) = delete;

  // The lowest free number: TooManyOpenFiles when `nofile_limit` descriptors are open or
  // no number below min(nofile_limit, FD_MAX) is free; NoMemory when the table cannot grow
  // to it. A refused handle is dropped.
  KResult<int32_t> add(FileLikeRef f, bool cloexec, uint64_t nofile_limit);
  // The lowest free slot from `min` on (F_DUPFD): TooManyOpenFiles as for add, or when no
  // slot from `min` on is free.
  KResult<int32_t> add_from(FileLikeRef f, bool cloexec, uint64_t nofile_limit, size_t min);
  // Takes the lowest free number for a descriptor still to be made, as add would (open
  // takes its number before it creates anything, so an EMFILE creates no file). The slot
  // counts as open but names nothing: get, slot, take and for_each pass it by, add_at
  // refuses it (ResourceBusy, dup2's EBUSY). `install` fills it, `unreserve` frees it.
  KResult<int32_t> reserve(uint64_t nofile_limit) {
    return add_from(FileLikeRef(), false, nofile_limit, 0);
  }
  void install(int32_t fd, FileLikeRef f, bool cloexec);
  void unreserve(int32_t fd);
  // The highest open (or reserved) number, or -1 when the table is empty.
  int32_t highest() const;
  // Installs at `fd` exactly (dup2, fork's copy): the slot must be free; the table grows
  // to it (BadFileDescriptor at FD_MAX and beyond, NoMemory).
  KResult<void> add_at(int32_t fd, FileLikeRef f, bool cloexec);
  // BadFileDescriptor for a negative, too large or closed number.
  KResult<FileLikeRef> get(int32_t fd) const;
  lib::Option<FileDescriptor&> slot(int32_t fd);
  // Empties the slot and gives the table's handle back (the caller drops it outside the
  // table's lock); the object hears of the close (descriptor_closed).
  KResult<FileLikeRef> take(int32_t fd);
  size_t count() const { return count_; }
  // The open descriptor numbers, ascending, through f(fd, descriptor).
  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < words(); ++w) {
      uint64_t bits = word(w);
      while (bits != 0) {
        const size_t i = w * 64 + size_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (at(i).inner) f(int32_t(i), at(i));
      }
    }
  }
  // Slots the table has now.
  size_t capacity() const { return FD_INLINE + more_slots_.len(); }
  // A table naming the same objects in the same slots (fork without shared descriptors).
  KResult<lib::Box<FdTable>> try_clone() const;

 private:
  static constexpr size_t WORDS = FD_INLINE / 64;
  size_t words() const { return capacity() / 64; }
  uint64_t& word(size_t w) { return w < WORDS ? bitmap_[w] : more_bits_[w - WORDS]; }
  uint64_t word(size_t w) const { return w < WORDS ? bitmap_[w] : more_bits_[w - WORDS]; }
  // A slot; its descriptor is open while the bitmap's bit is set (a free slot's handle is
  // empty).
  FileDescriptor& at(size_t i) { return i < FD_INLINE ? slots_[i] : more_slots_[i - FD_INLINE]; }
  const FileDescriptor& at(size_t i) const {
    return i < FD_INLINE ? slots_[i] : more_slots_[i - FD_INLINE];
  }
  bool is_set(size_t i) const { return i < capacity() && (word(i / 64) >> (i % 64)) & 1; }
  // Set and holding an object (not a reserved number).
  bool is_open(size_t i) const { return is_set(i) && at(i).inner; }
  // Room for slot numbers below n (n <= FD_MAX): at least doubles, in whole words.
  KResult<void> grow_to(size_t n);
  void fill(size_t i, FileLikeRef f, bool cloexec);
  uint64_t bitmap_[WORDS] = {};
  size_t count_ = 0;
  FileDescriptor slots_[FD_INLINE];
  lib::Vec<uint64_t> more_bits_;
  lib::Vec<FileDescriptor> more_slots_;
};

// Every process has one: it stays within a 2 KiB heap block.
static_assert(sizeof(FdTable) <= 2048);

using FdTableRef = lib::Arc<ksync::RwLock<lib::Box<FdTable>>>;
FdTableRef new_fd_table();

// Closes the descriptors pred(fd, descriptor) picks (every one as a process ends, the
// close-on-exec ones at execve): taken 32 at a time under the table's lock, their handles
// dropped outside it, where a last reference may release its object.
template <class P>
void close_matching(const FdTableRef& table, P&& pred) {
  constexpr size_t BATCH = 32;
  for (;;) {
    lib::Option<FileLikeRef> taken[BATCH];
    size_t n = 0;
    {
      auto w = table->write();
      int32_t fds[BATCH];
      (*w)->for_each([&](int32_t fd, const FileDescriptor& d) {
        if (n < BATCH && pred(fd, d)) fds[n++] = fd;
      });
      for (size_t i = 0; i < n; ++i) {
        auto f = (*w)->take(fds[i]);
        if (f.is_ok()) taken[i] = std::move(*f);
      }
    }
    if (n < BATCH) break;
  }
}

// Fills an empty table with the standard descriptors: `in` at 0, `out` at 1 and 2 (one
// object). Failure leaves the table unchanged.
KResult<void> add_stdio(FdTable& table, FileLikeRef in, FileLikeRef out);

// The calling process's table (kernel).
KResult<int32_t> add_file_like(FileLikeRef f, bool cloexec);
// A number of the calling process's table taken before its object is made (FdTable::reserve,
// under RLIMIT_NOFILE); given back when the reservation goes unless `install` filled it.
class ReservedFd {
 public:
  static KResult<ReservedFd> take();
  ReservedFd(ReservedFd&& o) noexcept : table_(std::move(o.table_)), fd_(o.fd_) { o.fd_ = -1; }
  ReservedFd& operator=(ReservedFd&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::move(o.table_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~ReservedFd() { release(); }
  int32_t fd() const { return fd_; }
  int32_t install(FileLikeRef f, bool cloexec);

 private:
  ReservedFd(FdTableRef table, int32_t fd) : table_(std::move(table)), fd_(fd) {}
  void release();
  FdTableRef table_;
  int32_t fd_ = -1;
};
KResult<FileLikeRef> get_file_like(int32_t fd);
KResult<void> close_file_like(int32_t fd);

// The object at fd as kind T, or T's mismatch error.
template <class T>
KResult<lib::Arc<T>> from_fd(int32_t fd) {
  FileLikeRef f = TRY(get_file_like(fd));
  const FileKind k = f->kind();
  auto t = downcast<T>(f);
  if (t.is_none()) return lib::Err(mismatch_error<T>(k));
  return std::move(*t);
}

// Wraps the object in a new handle and installs it.
template <class T>
KResult<int32_t> add_to_fd_table(T obj, bool cloexec) {
  return add_file_like(FileLikeRef(lib::Arc<T>::make(std::move(obj))), cloexec);
}

}  // namespace kapi::file

extern lib::ScopeLocal<kapi::file::FdTableRef> FD_TABLE;
