/*
 * Passes bytes between Pipe ends that share one Shared, whose ring sits behind a lock. Reads and
 * writes repeat try_read and try_write under block_event, and a pass that moves bytes wakes the
 * other side's pollers and sleepers after dropping the lock. peek and consume split a read in two,
 * tied together by a mark. Ring memory is held down by two global sums; each Shared records its
 * part in counted and charged, and its destructor gives both back.
 */
#include "kapi/file/pipe.h"

#include <bit>

#include "kalloc/kalloc.h"
#include "kapi/file/wait.h"
#include "kfs/page_cache.h"
#include "osvm/osvm.h"

namespace kapi::file::pipe {

using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {

// Numbers for "pipe:[N]": one per end object, never reused while the kernel runs.
constinit std::atomic<uint64_t> NEXT_NUMBER{1};

// Sum over the pipes of ring capacity beyond PIPE_CAPACITY; resize is what charges it.
constinit std::atomic<size_t> BUDGET_USED{0};

bool charge(size_t bytes) {
  size_t used = BUDGET_USED.load(std::memory_order_relaxed);
  do {
    // The subtraction cannot wrap, because this function alone raises the sum and stops at
    // PIPE_BUDGET.
    if (bytes > PIPE_BUDGET - used) return false;
  } while (!BUDGET_USED.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void uncharge(size_t bytes) { BUDGET_USED.fetch_sub(bytes, std::memory_order_relaxed); }

// Every ring's capacity: the soft and hard limits.
constinit std::atomic<size_t> TOTAL{0};

// Counts `bytes` more unless the total would pass `limit`.
bool count(size_t bytes, size_t limit) {
  size_t used = TOTAL.load(std::memory_order_relaxed);
  do {
    // The sum can already be past the soft limit, since one-page and grown rings are counted
    // against the hard one; without the first test limit - used would wrap.
    if (used > limit || bytes > limit - used) return false;
  } while (!TOTAL.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void uncount(size_t bytes) { TOTAL.fetch_sub(bytes, std::memory_order_relaxed); }

// ENFILE: the pipes' hard limit (pipe(2)).
KError too_many_pipes() { return KError(kerrno::Errno(23)); }

bool is_kind(const KError& e, KErrorKind k) {
  // An error code with no matching kind counts as no match.
  auto got = e.to_kind();
  return got.is_ok() && *got == k;
}

}  // namespace

// Tries a full-size ring under the soft limit, then a single page under the hard limit; ENFILE
// comes when even that page does not fit.
KResult<std::pair<lib::Arc<Pipe>, lib::Arc<Pipe>>> Pipe::new_() {
  size_t cap = PIPE_CAPACITY;
  if (!count(cap, PIPE_SOFT_LIMIT)) {
    cap = PIPE_PAGE;
    if (!count(cap, pipe_hard_limit())) return lib::Err(too_many_pipes());
  }
  auto ring = lib::VecDeque<uint8_t>::try_with_capacity(cap);
  if (ring.is_err()) {
    uncount(cap);
    return lib::Err(KErrorKind::NoMemory);
  }
  auto shared = lib::Arc<Shared>::try_make(std::move(ring).unwrap());
  if (shared.is_err()) {
    uncount(cap);
    return lib::Err(KErrorKind::NoMemory);
  }
  lib::Arc<Shared> s = std::move(shared).unwrap();
  // From here the destructor of Shared gives the count back, which is why the failures below do
  // not call uncount.
  s->counted.store(cap, std::memory_order_relaxed);
  auto rx = lib::Arc<Pipe>::try_make(s, true);
  if (rx.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto tx = lib::Arc<Pipe>::try_make(s, false);
  if (tx.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::pair{std::move(rx).unwrap(), std::move(tx).unwrap()};
}

size_t pipe_budget_used() { return BUDGET_USED.load(std::memory_order_relaxed); }

size_t pipe_hard_limit() {
  // An eighth of the memory: 1000000 pages allow 125000 pages of rings, and a small machine still
  // gets the soft limit.
  const size_t eighth = kalloc::global_allocator().total_pages() / 8 * PIPE_PAGE;
  return eighth > PIPE_SOFT_LIMIT ? eighth : PIPE_SOFT_LIMIT;
}

size_t pipe_bytes_total() { return TOTAL.load(std::memory_order_relaxed); }

Shared::~Shared() {
  // Runs when the last reference goes, so charged can be read without the ring's lock, under which
  // resize changes it.
  uncharge(charged);
  uncount(counted.load(std::memory_order_relaxed));
}

Pipe::Pipe(lib::Arc<Shared> shared, bool read_side)
    : shared_(std::move(shared)),
      read_side_(read_side),
      number_(NEXT_NUMBER.fetch_add(1, std::memory_order_relaxed)) {}

KResult<lib::Arc<Pipe>> Pipe::reopen(bool read_side) {
  // Counted first: the other side must not see this side gone meanwhile.
  (read_side ? shared_->readers : shared_->writers).fetch_add(1, std::memory_order_acq_rel);
  // The constructor does not count the new end. The increment above does, and ~Pipe takes it off;
  // if no object is made it has to be undone by hand.
  auto p = lib::Arc<Pipe>::try_make(shared_, read_side);
  if (p.is_err()) {
    (read_side ? shared_->readers : shared_->writers).fetch_sub(1, std::memory_order_acq_rel);
    return lib::Err(KErrorKind::NoMemory);
  }
  return std::move(p).unwrap();
}

Pipe::~Pipe() {
  // The other end sees the close before anyone it wakes looks. While other ends of this
  // side live, nothing anyone waits for changed.
  if ((read_side_ ? shared_->readers : shared_->writers).fetch_sub(1, std::memory_order_acq_rel) !=
      1)
    return;
  // Pollers of both sides register here, whatever events they asked for.
  shared_->poll_close.wake();
  (void)(read_side_ ? shared_->writable : shared_->readable).notify_all();
}

size_t Pipe::capacity() {
  auto g = shared_->buffer.lock();
  return g->capacity();
}

// Swaps the ring for one of another capacity while holding its lock, so no reader or writer sees a
// half-copied state. Failure leaves the ring and both sums as they were. Shrinking needs no
// privilege, but cannot go below the bytes now held.
KResult<void> Pipe::resize(uint64_t size, bool privileged) {
  if (size > (uint64_t{1} << 31)) return lib::Err(KErrorKind::InvalidInput);
  // Above PIPE_PAGE the size goes up to a power of two, so 70000 asks for 131072. The bound above
  // keeps the largest result at 2^31.
  const size_t cap = size <= PIPE_PAGE ? PIPE_PAGE : std::bit_ceil(size_t(size));
  auto g = shared_->buffer.lock();
  if (cap > g->capacity() && cap > PIPE_MAX_SIZE && !privileged)
    return lib::Err(KErrorKind::OperationNotPermitted);
  if (cap == g->capacity()) return lib::Ok();
  // The budget is charged before the ring is made and given back on any failure.
  const size_t before = shared_->charged;
  // The whole charge for the new size, not the difference: a cap of twice PIPE_CAPACITY gives
  // PIPE_CAPACITY, and one at or below it gives 0.
  const size_t want = cap > PIPE_CAPACITY ? cap - PIPE_CAPACITY : 0;
  if (want > before && !charge(want - before)) return lib::Err(KErrorKind::OperationNotPermitted);
  const size_t counted = shared_->counted.load(std::memory_order_relaxed);
  if (cap > counted && !count(cap - counted, pipe_hard_limit())) {
    if (want > before) uncharge(want - before);
    return lib::Err(KErrorKind::OperationNotPermitted);
  }
  // Undoes just what was added above; for a shrinking ring nothing was added and nothing is given
  // back.
  auto refund = [&] {
    if (want > before) uncharge(want - before);
    if (cap > counted) uncount(cap - counted);
  };
  if (cap < g->len()) {
    refund();
    return lib::Err(KErrorKind::ResourceBusy);
  }
  auto fresh = lib::VecDeque<uint8_t>::try_with_capacity(cap);
  if (fresh.is_err()) {
    refund();
    return lib::Err(KErrorKind::NoMemory);
  }
  lib::VecDeque<uint8_t> ring = std::move(fresh).unwrap();
  // The content may wrap around the end of the old ring; copying its two runs in order puts it in
  // one piece at the front of the new one.
  auto [a, b] = g->as_slices();
  (void)ring.extend_within_capacity(lib::Bytes(a));
  (void)ring.extend_within_capacity(lib::Bytes(b));
  *g = std::move(ring);
  // Reductions wait until the new ring is in place, so a failed shrink leaves the sums matching
  // the old one.
  if (want < before) uncharge(before - want);
  shared_->charged = want;
  if (cap < counted) uncount(counted - cap);
  shared_->counted.store(cap, std::memory_order_relaxed);
  return lib::Ok();
}

IoEvents Pipe::poll() {
  auto g = shared_->buffer.lock();
  IoEvents ev;
  if (read_side_) {
    if (!g->is_empty()) ev |= IoEvents::IN;
    // HUP is added beside IN, so bytes left by a writer that has gone still show as readable.
    if (closed()) ev |= IoEvents::HUP;
  } else {
    // Room for an atomic write (the capacity is at least that).
    if (g->capacity() - g->len() >= PIPE_ATOMIC) ev |= IoEvents::OUT;
    if (closed()) ev |= IoEvents::ERR;
  }
  return ev;
}

void Pipe::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.contains(IoEvents::IN)) shared_->poll_rx.register_waker(cx.waker());
  if (events.contains(IoEvents::OUT)) shared_->poll_tx.register_waker(cx.waker());
  // Registered whatever was asked for, because poll reports HUP and ERR without being asked.
  shared_->poll_close.register_waker(cx.waker());
}

KResult<size_t> Pipe::try_read(WriteBuf& dst) {
  size_t taken = 0;
  bool left = false;
  {
    auto g = shared_->buffer.lock();
    auto [a, b] = g->as_slices();
    if (!a.empty()) {
      // A fault here leaves before consume_front, so the bytes stay in the ring for the next read.
      taken = TRY(dst.write(lib::Bytes(a)));
      if (taken == a.size() && !b.empty()) {
        auto more = dst.write(lib::Bytes(b));
        if (more.is_ok()) taken += *more;
        // A fault on the second run after the first went: the first is delivered.
      }
      g->consume_front(taken);
      // Running total of bytes removed from the front; consume compares it with the mark from a
      // peek.
      shared_->consumed += taken;
      left = !g->is_empty();
    }
  }
  if (taken > 0) {
    shared_->poll_tx.wake();
    (void)shared_->writable.notify_all();
    // The one reader a write woke hands what it left to the next.
    if (left) (void)shared_->readable.notify(1);
    return taken;
  }
  if (closed()) return size_t(0);
  return lib::Err(KErrorKind::WouldBlock);
}

KResult<size_t> Pipe::read(WriteBuf& dst) {
  if (!read_side_) return lib::Err(KErrorKind::BadFileDescriptor);
  // Without this a read with no room would wait for data it could not take.
  if (dst.is_full()) return size_t(0);
  auto attempt = [&] { return try_read(dst); };
  return block_event(shared_->readable, nonblocking(), attempt);
}

KResult<size_t> Pipe::try_peek(lib::MutBytes buf, uint64_t& mark) {
  {
    auto g = shared_->buffer.lock();
    auto [a, b] = g->as_slices();
    if (!a.empty()) {
      const size_t n1 = a.size() < buf.size() ? a.size() : buf.size();
      kfs::copy_piece(buf.data(), a.data(), n1);
      // The second run fills what the first left over: with runs of 6 and 10 bytes and a buffer of
      // 8, n1 is 6 and n2 is 2.
      size_t n2 = buf.size() - n1 < b.size() ? buf.size() - n1 : b.size();
      if (n1 < a.size()) n2 = 0;
      kfs::copy_piece(buf.data() + n1, b.data(), n2);
      // Taken under the same lock as the copy, so it names exactly the position where the copied
      // bytes began.
      mark = shared_->consumed;
      return n1 + n2;
    }
  }
  if (closed()) return size_t(0);
  return lib::Err(KErrorKind::WouldBlock);
}

// Copies from the front without removing anything. The caller passes the mark on to consume with
// the number of bytes it used.
KResult<size_t> Pipe::peek(lib::MutBytes buf, uint64_t& mark) {
  if (!read_side_) return lib::Err(KErrorKind::BadFileDescriptor);
  if (buf.size() == 0) return size_t(0);
  auto attempt = [&] { return try_peek(buf, mark); };
  return block_event(shared_->readable, nonblocking(), attempt);
}

void Pipe::consume(size_t n, uint64_t mark) {
  bool left;
  {
    auto g = shared_->buffer.lock();
    // Bytes another reader took since the peek were the front ones, already delivered here.
    const uint64_t gone = shared_->consumed - mark;
    // Peek at a mark of 100, let another reader take 30, then consume 50: gone is 30 and 20 more
    // are removed. If the others took 50 or more, nothing is left to do.
    size_t take = n > gone ? size_t(n - gone) : 0;
    if (take > g->len()) take = g->len();
    if (take == 0) return;
    g->consume_front(take);
    shared_->consumed += take;
    left = !g->is_empty();
  }
  shared_->poll_tx.wake();
  (void)shared_->writable.notify_all();
  if (left) (void)shared_->readable.notify(1);
}

// The answer can be out of date as soon as the lock is dropped.
size_t Pipe::room() {
  auto g = shared_->buffer.lock();
  return g->capacity() - g->len();
}

// One pass of a write. size is the whole request and total what earlier passes placed, so size -
// total is still owed. A blocking write that is not finished answers WouldBlock, even after
// placing bytes, so that block_event waits and runs it again.
KResult<size_t> Pipe::try_write(ReadBuf& src, size_t size, size_t& total) {
  if (closed()) {
    raise_pipe();
    return lib::Err(KErrorKind::BrokenPipe);
  }
  size_t placed = 0;
  lib::Option<KError> failed;
  {
    auto g = shared_->buffer.lock();
    const size_t room = g->capacity() - g->len();
    // A write of at most PIPE_ATOMIC bytes goes in whole or not at all: 100 bytes wait when 60 are
    // free. A larger one uses whatever room there is.
    if (room == 0 || (size <= PIPE_ATOMIC && room < size - total))
      return lib::Err(KErrorKind::WouldBlock);
    // Bytes are read straight into the unused part of the ring and become content at commit_back,
    // so a fault in the first run adds nothing.
    auto [a, b] = g->spare_slices();
    auto first = src.read(a);
    if (first.is_err()) {
      failed = first.error();
    } else {
      placed = *first;
      // The second run is used when the first was filled and bytes are still owed.
      if (placed == a.size() && !b.empty() && placed < size - total) {
        auto second = src.read(b);
        if (second.is_err())
          failed = second.error();
        else
          placed += *second;
      }
    }
    g->commit_back(placed);
  }
  if (placed > 0) {
    shared_->poll_rx.wake();
    (void)shared_->readable.notify(1);
    total += placed;
  }
  if (failed.is_some()) {
    if (total > 0) return total;  // what went in is reported; the fault shows next time
    return lib::Err(*failed);
  }
  if (placed == 0) return lib::Err(KErrorKind::WouldBlock);
  // A blocking write of 10000 bytes, if above PIPE_ATOMIC, that finds 4096 free goes on waiting
  // with 5904 owed; a nonblocking one returns 4096.
  if (total == size || nonblocking()) return total;
  return lib::Err(KErrorKind::WouldBlock);
}

KResult<size_t> Pipe::write(ReadBuf& src) {
  if (read_side_) return lib::Err(KErrorKind::BadFileDescriptor);
  const size_t size = src.remaining();
  if (size == 0) return size_t(0);
  // Lives outside the attempt so that progress carries over from one pass to the next.
  size_t total = 0;
  auto attempt = [&] { return try_write(src, size, total); };
  KResult<size_t> r = block_event(shared_->writable, nonblocking(), attempt);
  // A write cut short by a gone reader or a signal reports what it placed.
  if (r.is_err() && total > 0 &&
      (is_kind(r.error(), KErrorKind::BrokenPipe) || is_kind(r.error(), KErrorKind::Interrupted)))
    return total;
  return r;
}

KResult<Kstat> Pipe::stat() {
  Kstat k;
  // FIFO type 010000 with read bits for one end and write bits for the other.
  k.mode = read_side_ ? 010444 : 010222;
  return k;
}

KResult<lib::String> Pipe::path() {
  auto s = lib::try_format("pipe:[{}]", number_);
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

// Uses the atomic count, so it does not have to take the ring's lock.
size_t Pipe::kernel_bytes() { return shared_->counted.load(std::memory_order_relaxed); }

KResult<size_t> Pipe::ioctl(uint32_t cmd, uintptr_t arg) {
  if (cmd != FIONREAD) return lib::Err(KErrorKind::NotATty);
  uint32_t n;
  {
    auto g = shared_->buffer.lock();
    // The length is copied out under the lock and stored to user memory after it is released.
    n = uint32_t(g->len());
  }
  // The address must be a multiple of 4, the size of the value stored there.
  if (arg % 4 != 0) return lib::Err(KErrorKind::BadAddress);
  if (osvm::VirtMutPtr<uint32_t>(arg).write_vm(n).is_err()) return lib::Err(KErrorKind::BadAddress);
  return size_t(0);
}

}  // namespace kapi::file::pipe
