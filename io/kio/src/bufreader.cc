// The storage of BufReader.
#include "kio/bufreader.h"

#include "lib/alloc.h"

namespace kio::bufreader {

Buffer Buffer::with_capacity(size_t capacity) {
  uint8_t* buf = lib::try_alloc_array<uint8_t>(capacity);
  if (!buf) lib::alloc_failed();
  return Buffer(buf, capacity);
}

Buffer::Buffer(Buffer&& o) noexcept
    : buf_(o.buf_), cap_(o.cap_), pos_(o.pos_), filled_(o.filled_), init_(o.init_) {
  o.buf_ = nullptr;
  o.cap_ = o.pos_ = o.filled_ = o.init_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    lib::dealloc_array(buf_);
    buf_ = o.buf_;
    cap_ = o.cap_;
    pos_ = o.pos_;
    filled_ = o.filled_;
    init_ = o.init_;
    o.buf_ = nullptr;
    o.cap_ = o.pos_ = o.filled_ = o.init_ = 0;
  }
  return *this;
}

Buffer::~Buffer() { lib::dealloc_array(buf_); }

KResult<lib::Bytes> Buffer::fill_buf(Read& reader) {
  if (pos_ >= filled_) {
    FillBuffer fb(lib::MutBytes(buf_, cap_), init_);
    KResult<void> r = reader.read_buf(fb.unfilled());
    pos_ = 0;
    filled_ = fb.len();
    init_ = fb.init_len();
    if (r.is_err()) return lib::Err(r.error());
  }
  return buffer();
}

KResult<size_t> Buffer::read_more(Read& reader) {
  FillBuffer fb(lib::MutBytes(buf_ + filled_, cap_ - filled_), init_ - filled_);
  TRY(reader.read_buf(fb.unfilled()));
  init_ = filled_ + fb.init_len();
  filled_ += fb.len();
  return fb.len();
}

void Buffer::backshift() {
  // Only the bytes that hold values move: [pos, initialized) goes to the front, and the
  // initialised count shrinks by pos, so nothing that was never written is ever counted
  // as initialised.
  if (pos_ == 0) return;
  if (init_ > pos_) __builtin_memmove(buf_, buf_ + pos_, init_ - pos_);
  filled_ -= pos_;
  init_ -= pos_;
  pos_ = 0;
}

}  // namespace kio::bufreader
