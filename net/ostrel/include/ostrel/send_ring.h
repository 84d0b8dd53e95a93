// TCP's transmit ring: bytes written into it (a byte ring) and runs of memory it was lent
// instead (page-cache pages a sendfile refers to), in stream order.
//
// A lent run stays valid and unchanged until the ring calls its release, once: when the
// peer has acknowledged its last byte, or when the ring is cleared or destroyed. Until then
// every retransmission sends the same bytes. Each lent run counts MIN_CHUNK bytes of storage
// (a page) against the ring's memory bound and its holder's counter, and so does the array
// recording the runs; without lent runs the ring is its byte ring and nothing else.
#pragma once

#include "ostrel/storage.h"

namespace ostrel::storage {

// A run of memory lent to a ring: `data` stays valid and unchanged until `release(ctx)`.
struct LentRun {
  const uint8_t* data = nullptr;
  size_t len = 0;
  void (*release)(void*) = nullptr;
  void* ctx = nullptr;
};

class SendRing {
 public:
  // Storage counted for each lent run: the page it pins.
  static constexpr size_t LENT_CHARGE = RingBuffer<uint8_t>::MIN_CHUNK;

  SendRing() = default;
  explicit SendRing(RingBuffer<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SendRing(SendRing&& o) noexcept { take(o); }
  SendRing& operator=(SendRing&& o) noexcept {
    if (this != &o) {
      drop_pieces();
      take(o);
    }
    return *this;
  }
  ~SendRing() { drop_pieces(); }

  size_t capacity() const { return bytes_.capacity(); }
  size_t len() const { return bytes_.len() + lent_len_; }
  bool is_empty() const { return len() == 0; }
  bool is_full() const { return len() >= capacity(); }
  size_t window() const { return capacity() > len() ? capacity() - len() : 0; }
  // Lent runs queued now (for tests and diagnostics).
  size_t lent_runs() const { return lent_runs_; }
  size_t lent_bytes() const { return lent_len_; }

  // Storage for the stream up to `upto` bytes past the read position (only byte storage).
  bool reserve(size_t upto) {
    if (upto > capacity()) upto = capacity();
    return bytes_.reserve(upto > lent_len_ ? upto - lent_len_ : 0);
  }
  bool takes_writes() const { return bytes_.takes_writes(); }
  size_t storage_bytes() const { return bytes_.storage_bytes() + charged_; }
  bool trims() const { return bytes_.trims(); }
  void trim() {
    if (is_empty()) {
      drop_pieces();
      bytes_.trim();
    }
  }
  void set_account(std::atomic<size_t>* a) {
    bytes_.set_account(a);
    if (a == account_) return;
    if (account_) account_->fetch_sub(charged_, std::memory_order_relaxed);
    account_ = a;
    if (account_) account_->fetch_add(charged_, std::memory_order_relaxed);
  }
  std::atomic<size_t>* account() const { return bytes_.account(); }

  // Everything queued goes, every lent run released.
  void clear() {
    drop_pieces();
    bytes_.clear();
  }

  // f gets the free run of the byte ring (within the window) and returns (count filled,
  // result), as RingBuffer::enqueue_many_with.
  template <class F>
  auto enqueue_many_with(F&& f) {
    const bool piece = count_ != 0 && !last_is_bytes();
    const bool room = !piece || make_room();
    return bytes_.enqueue_many_with([&](lib::Slice<uint8_t> run) {
      if (!room) run = lib::Slice<uint8_t>(run.data(), 0);
      if (run.size() > window()) run = lib::Slice<uint8_t>(run.data(), window());
      auto out = f(run);
      added_bytes(out.first);
      return out;
    });
  }
  // Copies what fits of `data`; the count.
  size_t enqueue_slice(lib::Bytes data) {
    (void)reserve(len() + data.size());
    size_t done = 0;
    for (int piece = 0; piece < 2 && done < data.size(); ++piece) {
      done += enqueue_many_with([&](lib::Slice<uint8_t> run) {
        const size_t k = detail::min(run.size(), data.size() - done);
        ostrel::detail::copy_bytes(run.data(), data.data() + done, k);
        return std::pair<size_t, size_t>(k, k);
      });
    }
    return done;
  }
  // Takes `run` (at most the window) by reference: false, with nothing taken, when the
  // window, the run record's bound or the memory bound leaves no room. A run continuing
  // the last one in the same lent memory extends it and is released at once.
  bool lend(const LentRun& run) {
    if (run.len == 0 || run.len > window()) return false;
    if (count_ != 0) {
      Piece& last = at(count_ - 1);
      if (last.data != nullptr && last.ctx == run.ctx && last.data + last.len == run.data) {
        last.len += run.len;
        lent_len_ += run.len;
        run.release(run.ctx);
        return true;
      }
    }
    if (count_ == 0 && bytes_.len() != 0) {
      // The bytes queued so far become the first run of the record.
      if (!make_room()) return false;
      push(Piece{nullptr, bytes_.len(), nullptr, nullptr});
    }
    if (!make_room() || !charge(LENT_CHARGE)) return false;
    push(Piece{run.data, run.len, run.release, run.ctx});
    lent_len_ += run.len;
    ++lent_runs_;
    return true;
  }

  // The first `n` bytes leave (acknowledged): lent runs wholly behind are released.
  void dequeue_allocated(size_t n) {
    if (n > len()) LIB_PANIC("assertion failed: count <= self.len()");
    if (count_ == 0) {
      bytes_.dequeue_allocated(n);
      return;
    }
    const size_t gone = n;
    size_t popped = 0, bytes_gone = 0;
    while (n != 0) {
      Piece& p = at(0);
      const size_t k = detail::min(n, p.len);
      if (p.data == nullptr) {
        bytes_.dequeue_allocated(k);
        bytes_gone += k;
      } else {
        p.data += k;
        lent_len_ -= k;
      }
      p.len -= k;
      n -= k;
      if (p.len == 0) {
        pop_front();
        ++popped;
      }
    }
    // The cursor's piece moves forward with the read position (unless it went).
    if (cursor_.index >= popped && cursor_.start >= gone) {
      cursor_.index -= popped;
      cursor_.start -= gone;
      cursor_.byte_start -= bytes_gone;
    } else {
      cursor_ = Cursor();
    }
    if (lent_runs_ == 0) drop_pieces();  // only bytes left: the byte ring alone again
  }

  // The payload of a segment of up to `size` bytes from `offset`: one contiguous run (as
  // long as it lies in one piece; it may be shorter than asked, as RingBuffer's), or, when
  // `gather` and the bytes span pieces, a length only, whose bytes `copy_out` gives.
  struct Span {
    lib::Bytes run;  // the bytes, when contiguous
    size_t len = 0;  // the payload's length
    bool gathered = false;
  };
  Span span(size_t offset, size_t size) const {
    if (offset > len()) return {};
    if (size > len() - offset) size = len() - offset;
    if (count_ == 0) {
      auto r = bytes_.get_allocated(offset, size);
      return Span{lib::Bytes(r.data(), r.size()), r.size(), false};
    }
    const Cursor c = seek(offset);
    if (c.index >= count_) return {};
    const Piece& p = at(c.index);
    offset -= c.start;
    if (offset + size <= p.len) {
      if (p.data != nullptr) return Span{lib::Bytes(p.data + offset, size), size, false};
      auto r = bytes_.get_allocated(c.byte_start + offset, size);
      if (r.size() == size) return Span{lib::Bytes(r.data(), r.size()), size, false};
    }
    return Span{lib::Bytes(), size, true};
  }
  // Copies `n` bytes of the stream from `offset` to `dst` (they must be queued).
  void copy_out(size_t offset, uint8_t* dst, size_t n) const {
    if (count_ == 0) {
      if (bytes_.read_allocated(offset, lib::Slice<uint8_t>(dst, n)) != n)
        LIB_PANIC("send ring: copy past the queued bytes");
      return;
    }
    const Cursor c = seek(offset);
    size_t byte_off = c.byte_start;
    offset -= c.start;
    for (size_t i = c.index; i < count_ && n != 0; ++i) {
      const Piece& p = at(i);
      const size_t k = detail::min(n, p.len - offset);
      if (p.data != nullptr)
        ostrel::detail::copy_bytes(dst, p.data + offset, k);
      else if (bytes_.read_allocated(byte_off + offset, lib::Slice<uint8_t>(dst, k)) != k)
        LIB_PANIC("send ring: copy past the queued bytes");
      if (p.data == nullptr) byte_off += p.len;
      dst += k;
      n -= k;
      offset = 0;
    }
    if (n != 0) LIB_PANIC("send ring: copy past the queued bytes");
  }

  // The byte ring moves into `bigger` (see RingBuffer::grow_into); lent runs stay.
  bool grow_into(RingBuffer<uint8_t>& bigger) {
    if (bigger.capacity() < len()) return false;
    return bytes_.grow_into(bigger);
  }
  // An empty ring exchanges its byte ring with `other`.
  bool swap_bytes(RingBuffer<uint8_t>& other) {
    if (!is_empty()) return false;
    drop_pieces();
    std::swap(bytes_, other);
    return true;
  }

 private:
  struct Piece {
    const uint8_t* data;  // null: the next `len` bytes of the byte ring
    size_t len;
    void (*release)(void*);
    void* ctx;
  };
  static_assert(std::is_trivially_copyable_v<Piece>);

  // A piece of the record and where it starts in the stream and in the byte ring: segments
  // are looked up mostly forward, so a lookup starts from the last one's piece.
  struct Cursor {
    size_t index = 0;
    size_t start = 0;
    size_t byte_start = 0;
  };
  // The piece holding stream byte `offset` (index count_ past the end).
  Cursor seek(size_t offset) const {
    Cursor c = offset >= cursor_.start && cursor_.index < count_ ? cursor_ : Cursor();
    while (c.index < count_) {
      const Piece& p = at(c.index);
      if (offset < c.start + p.len) break;
      c.start += p.len;
      if (p.data == nullptr) c.byte_start += p.len;
      ++c.index;
    }
    if (c.index < count_) cursor_ = c;
    return c;
  }

  Piece& at(size_t i) { return pieces_[(head_ + i) % pieces_.size()]; }
  const Piece& at(size_t i) const { return pieces_[(head_ + i) % pieces_.size()]; }
  bool last_is_bytes() const { return count_ != 0 && at(count_ - 1).data == nullptr; }
  size_t max_pieces() const { return capacity() / 1024 + 16; }

  void added_bytes(size_t n) {
    if (n == 0 || count_ == 0) return;
    if (last_is_bytes())
      at(count_ - 1).len += n;
    else
      push(Piece{nullptr, n, nullptr, nullptr});  // room made before
  }
  void push(const Piece& p) {
    at(count_) = p;
    ++count_;
  }
  void pop_front() {
    Piece& p = at(0);
    if (p.data != nullptr) {
      p.release(p.ctx);
      --lent_runs_;
      uncharge(LENT_CHARGE);
    }
    head_ = (head_ + 1) % pieces_.size();
    --count_;
  }
  // Room for one more piece in the record (within its bound).
  bool make_room() {
    if (count_ < pieces_.size()) return true;
    if (count_ >= max_pieces()) return false;
    size_t size = pieces_.size() < 8 ? 8 : pieces_.size() * 2;
    if (size > max_pieces()) size = max_pieces();
    auto v = lib::Vec<Piece>::try_with_capacity(size);
    if (v.is_err() || v->capacity() < size) return false;
    v->set_len(size);
    for (size_t i = 0; i < count_; ++i) (*v)[i] = at(i);
    const size_t old_bytes = pieces_.size() * sizeof(Piece);
    const size_t new_bytes = size * sizeof(Piece);
    if (!charge(new_bytes)) return false;
    uncharge(old_bytes);
    pieces_ = std::move(*v);
    head_ = 0;
    return true;
  }
  // Charges `n` bytes to the memory bound and the holder's counter: past the bound only
  // while the ring holds nothing, so that every connection makes progress.
  bool charge(size_t n) {
    RingMemory* m = bytes_.memory();
    if (m != nullptr && !m->try_charge(n)) {
      if (len() != 0) return false;
      m->used.fetch_add(n, std::memory_order_relaxed);
    }
    if (account_) account_->fetch_add(n, std::memory_order_relaxed);
    charged_ += n;
    return true;
  }
  void uncharge(size_t n) {
    if (RingMemory* m = bytes_.memory()) m->uncharge(n);
    if (account_) account_->fetch_sub(n, std::memory_order_relaxed);
    charged_ -= n;
  }
  // Releases every lent run and the record itself.
  void drop_pieces() {
    while (count_ != 0) {
      Piece& p = at(0);
      if (p.data == nullptr) {
        head_ = (head_ + 1) % pieces_.size();
        --count_;
      } else {
        lent_len_ -= p.len;
        pop_front();
      }
    }
    lent_len_ = 0;
    cursor_ = Cursor();
    if (pieces_.size() != 0) {
      uncharge(pieces_.size() * sizeof(Piece));
      pieces_ = lib::Vec<Piece>();
    }
    head_ = 0;
  }
  void take(SendRing& o) {
    bytes_ = std::move(o.bytes_);
    pieces_ = std::move(o.pieces_);
    head_ = o.head_;
    count_ = o.count_;
    lent_len_ = o.lent_len_;
    lent_runs_ = o.lent_runs_;
    charged_ = o.charged_;
    account_ = o.account_;
    cursor_ = o.cursor_;
    o.cursor_ = Cursor();
    o.head_ = o.count_ = o.lent_len_ = o.lent_runs_ = o.charged_ = 0;
    o.account_ = nullptr;
  }

  RingBuffer<uint8_t> bytes_;
  // The stream's pieces in order, a circular record (empty while nothing is lent).
  lib::Vec<Piece> pieces_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t lent_len_ = 0;
  size_t lent_runs_ = 0;
  // Bytes charged for lent runs and the record (to the bound and to `account_`).
  size_t charged_ = 0;
  std::atomic<size_t>* account_ = nullptr;
  mutable Cursor cursor_;
};

}  // namespace ostrel::storage
