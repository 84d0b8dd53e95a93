// File-like objects: what a descriptor names. Every kind implements FileLike (poll and
// register from Pollable, read into a WriteBuf, write from a ReadBuf, stat, path, ioctl,
// the non-blocking flag) and carries a kind tag, which the checked downcast compares.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/file/kstat.h"
#include "kapi/user_buf.h"
#include "kerrno/kerror.h"
#include "kpoll/pollable.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/string.h"

namespace kapi::file {

using kerrno::KResult;
using mm::ReadBuf;
using mm::WriteBuf;

enum class FileKind : uint8_t {
  File,
  Directory,
  Socket,
  Epoll,
  Pipe,
  EventFd,
  SignalFd,
  PidFd,
  Dummy,
  Console,
};

class FileLike : public kpoll::Pollable {
 public:
  virtual FileKind kind() const = 0;
  // Bytes delivered into dst; InvalidInput unless the kind reads.
  virtual KResult<size_t> read(WriteBuf& dst) {
    (void)dst;
    return lib::Err(kerrno::KErrorKind::InvalidInput);
  }
  // Bytes taken from src; InvalidInput unless the kind writes.
  virtual KResult<size_t> write(ReadBuf& src) {
    (void)src;
    return lib::Err(kerrno::KErrorKind::InvalidInput);
  }
  virtual KResult<Kstat> stat() { return Kstat{}; }
  // The text /proc/<pid>/fd links show.
  virtual KResult<lib::String> path() = 0;
  virtual KResult<size_t> ioctl(uint32_t cmd, uintptr_t arg) {
    (void)cmd;
    (void)arg;
    return lib::Err(kerrno::KErrorKind::NotATty);
  }
  virtual bool nonblocking() { return false; }
  virtual KResult<void> set_nonblocking(bool on) {
    (void)on;
    return lib::Ok();
  }
  // A descriptor naming this object was closed in the descriptor table `table` (its
  // address): files let that table's POSIX locks on their node go.
  virtual void descriptor_closed(uintptr_t table) { (void)table; }
  // The kernel memory this object holds for its holders (buffers, watches, queued
  // messages): the out-of-memory killer charges it to every process with a descriptor of it.
  // Never waits: it runs in a page fault, whose task may hold the object's lock (an object
  // whose lock is taken gives what it can tell without it).
  virtual size_t kernel_bytes() { return 0; }

  // Set once an open-file-description or flock lock was taken through this object, so its
  // end lets them go.
  std::atomic<bool> has_description_locks{false};
};
using FileLikeRef = lib::Arc<FileLike>;

// The error a kind's from_fd gives for an object of another kind: a kind declares
// `static kerrno::KError mismatch(FileKind found)`; without it, InvalidInput.
template <class T>
kerrno::KError mismatch_error(FileKind found) {
  if constexpr (requires { T::mismatch(found); }) {
    return T::mismatch(found);
  } else {
    (void)found;
    return kerrno::KErrorKind::InvalidInput;
  }
}

// The handle as its concrete kind T (T::KIND names it), or nothing.
template <class T>
lib::Option<lib::Arc<T>> downcast(const FileLikeRef& f) {
  if (f->kind() != T::KIND) return lib::None;
  return f.template static_pointer_cast<T>();
}

}  // namespace kapi::file
