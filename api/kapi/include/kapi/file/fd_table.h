// The per-process descriptor table: 1024 slots, an occupancy bitmap of 16 words searched
// with count-trailing-zeros, and the count of open slots. Installing, finding and closing
// allocate nothing. The calling process's table is the scope-local slot FD_TABLE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "ksync/rwlock.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/scope_local.h"

namespace kapi::file {

inline constexpr size_t FD_MAX = 1024;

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

  // The lowest free slot: TooManyOpenFiles when `nofile_limit` descriptors are open or
  // every slot is. A refused handle is dropped.
  KResult<int32_t> add(FileLikeRef f, bool cloexec, uint64_t nofile_limit);
  // The lowest free slot from `min` on (F_DUPFD): TooManyOpenFiles as for add, or when no
  // slot from `min` on is free.
  KResult<int32_t> add_from(FileLikeRef f, bool cloexec, uint64_t nofile_limit, size_t min);
  // The highest open number, or -1 when the table is empty.
  int32_t highest() const;
  // Installs at `fd` exactly (dup2, fork's copy): the slot must be free.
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
    for (size_t w = 0; w < WORDS; ++w) {
      uint64_t bits = bitmap_[w];
      while (bits != 0) {
        const size_t i = w * 64 + size_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        f(int32_t(i), *slots_[i]);
      }
    }
  }
  // A table naming the same objects in the same slots (fork without shared descriptors).
  KResult<lib::Box<FdTable>> try_clone() const;

 private:
  static constexpr size_t WORDS = FD_MAX / 64;
  bool is_set(size_t i) const { return (bitmap_[i / 64] >> (i % 64)) & 1; }
  uint64_t bitmap_[WORDS] = {};
  size_t count_ = 0;
  lib::Option<FileDescriptor> slots_[FD_MAX];
};

using FdTableRef = lib::Arc<ksync::RwLock<lib::Box<FdTable>>>;
FdTableRef new_fd_table();

// Fills an empty table with the standard descriptors: `in` at 0, `out` at 1 and 2 (one
// object). Failure leaves the table unchanged.
KResult<void> add_stdio(FdTable& table, FileLikeRef in, FileLikeRef out);

// The calling process's table (kernel).
KResult<int32_t> add_file_like(FileLikeRef f, bool cloexec);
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
