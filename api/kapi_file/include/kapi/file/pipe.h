// Pipes: end objects over one byte ring (two at first; an open of /proc/PID/fd/N adds one). The
// ring is a fixed-capacity byte deque (one allocation, 64 KiB at first, replaced only by resize)
// under a sleeping mutex; bytes move between it and the caller's buffer in at most two runs, with
// no intermediate copy. Each end has its own non-blocking flag and its own number for "pipe:[N]".
//
// Writes of at most PIPE_ATOMIC bytes go in whole or not at all; longer ones are split over as
// many attempts as room allows. A write that fails after placing bytes (reader gone,
// signal) reports the bytes placed. A read end reports HUP once every writer is gone, a
// write end ERR once every reader is gone; every registration also hears the last end of a
// side close (a close that leaves others of its side wakes nobody).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kapi/file/file_like.h"
#include "kpoll/poll_set.h"
#include "ksync/mutex.h"
#include "ktask/event.h"
#include "lib/arc.h"
#include "lib/vec_deque.h"

namespace kapi::file::pipe {

inline constexpr size_t PIPE_CAPACITY = 65536;
inline constexpr size_t PIPE_PAGE = 4096;
// Writes up to this size are atomic (Linux's PIPE_BUF).
inline constexpr size_t PIPE_ATOMIC = 4096;
inline constexpr uint32_t FIONREAD = 0x541B;

// Ring bytes above PIPE_CAPACITY that all pipes together may hold (Linux's default
// per-user soft limit, 16384 pages; this system has one user).
inline constexpr size_t PIPE_BUDGET = 64 << 20;
// The size an unprivileged F_SETPIPE_SZ may ask for (Linux's pipe-max-size).
inline constexpr size_t PIPE_MAX_SIZE = 1 << 20;
// Ring bytes above PIPE_CAPACITY charged to the budget now.
size_t pipe_budget_used();

// The bytes of every ring together (Linux's pipe-user-pages-soft/hard, for the one user):
// past the soft limit a new pipe gets one page; a pipe that would take the total past the
// hard limit is refused (ENFILE), as is an F_SETPIPE_SZ growth (EPERM).
inline constexpr size_t PIPE_SOFT_LIMIT = 16384 * PIPE_PAGE;
// An eighth of RAM, at least the soft limit.
size_t pipe_hard_limit();
size_t pipe_bytes_total();

class Shared {
 public:
  explicit Shared(lib::VecDeque<uint8_t> ring) : buffer(std::move(ring)) {}
  ~Shared();
  ksync::Mutex<lib::VecDeque<uint8_t>> buffer;
  size_t charged = 0;  // this ring's bytes counted in the budget, under buffer's lock
  // Its capacity counted in the total, changed under buffer's lock.
  std::atomic<size_t> counted{0};
  uint64_t consumed = 0;      // bytes ever taken from the ring, under buffer's lock
  kpoll::PollSet poll_rx;     // waiting for data
  kpoll::PollSet poll_tx;     // waiting for room
  kpoll::PollSet poll_close;  // every registration: hears the last end of a side go
  // Blocking readers and writers sleep here, not in the poll sets: a write wakes one reader
  // (who passes the wake on while bytes are left), room wakes the writers, and the last end
  // of a side wakes every sleeper of the other.
  ktask::Event readable;
  ktask::Event writable;
  // The live end objects of each side.
  std::atomic<uint32_t> readers{1};
  std::atomic<uint32_t> writers{1};
};

class Pipe final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Pipe;

  // (read end, write end), both blocking; a ring of PIPE_CAPACITY, of one page past the
  // soft limit; ENFILE past the hard limit, NoMemory when the ring cannot be had.
  static KResult<std::pair<lib::Arc<Pipe>, lib::Arc<Pipe>>> new_();
  Pipe(lib::Arc<Shared> shared, bool read_side);
  ~Pipe() override;

  bool is_read() const { return read_side_; }
  // Every end object of the other side is gone.
  bool closed() const {
    return (read_side_ ? shared_->writers : shared_->readers).load(std::memory_order_acquire) == 0;
  }
  // A new end object of the side asked for over the same pipe (an open of /proc/self/fd/N:
  // a new open file of the pipe, as a named pipe's open gives).
  KResult<lib::Arc<Pipe>> reopen(bool read_side);
  size_t capacity();
  // F_SETPIPE_SZ: the capacity becomes one page, or size rounded up to a power of two
  // (InvalidInput past 2^31). OperationNotPermitted above PIPE_MAX_SIZE unless privileged, or
  // when the growth would take the pipes past PIPE_BUDGET; ResourceBusy below the
  // buffered bytes. Wakes nobody.
  KResult<void> resize(uint64_t size, bool privileged = true);
  uint64_t number() const { return number_; }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  // The in-kernel copies (splice): bytes leave a pipe only once their destination took
  // them. peek copies up to buf's size from the front without taking them (waiting as read
  // does) and notes where the ring stood; consume then takes the n bytes delivered, less any
  // that another reader took meanwhile. room: the bytes a write could place now.
  KResult<size_t> peek(lib::MutBytes buf, uint64_t& mark);
  void consume(size_t n, uint64_t mark);
  size_t room();
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;
  KResult<size_t> ioctl(uint32_t cmd, uintptr_t arg) override;
  size_t kernel_bytes() override;
  bool nonblocking() override { return non_blocking_.load(std::memory_order_relaxed); }
  KResult<void> set_nonblocking(bool on) override {
    non_blocking_.store(on, std::memory_order_relaxed);
    return lib::Ok();
  }

 private:
  KResult<size_t> try_read(WriteBuf& dst);
  KResult<size_t> try_peek(lib::MutBytes buf, uint64_t& mark);
  // One write attempt; `total` counts the bytes placed by this write so far.
  KResult<size_t> try_write(ReadBuf& src, size_t size, size_t& total);

  lib::Arc<Shared> shared_;
  std::atomic<bool> non_blocking_{false};
  bool read_side_;
  uint64_t number_;
};

}  // namespace kapi::file::pipe
