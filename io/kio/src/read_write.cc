// The default operations of Read and Write, and the helpers they share.
#include <cstddef>
#include <cstdint>

#include "kio/bufread.h"
#include "kio/io.h"

namespace kio {

namespace {

// Size of the stack probe used before a byte vector is grown for the first time.
constexpr size_t kProbeSize = 32;

// One read into a 32-byte stack array (retrying Interrupted); the bytes are appended to
// `buf`. Keeps an empty source from making an empty vector allocate.
KResult<size_t> small_probe_read(Read& r, lib::Vec<uint8_t>& buf) {
  uint8_t probe[kProbeSize] = {};
  for (;;) {
    KResult<size_t> res = r.read(lib::MutBytes(probe, kProbeSize));
    if (res.is_ok()) {
      size_t n = *res;
      if (n > kProbeSize) LIB_PANIC("read returned more bytes than the buffer holds");
      // The bytes are consumed from the source already; a vector that cannot take them
      // loses them, and the caller learns of it through NoMemory.
      if (buf.try_extend_from_slice(lib::Bytes(probe, n)).is_err())
        return lib::Err(KErrorKind::NoMemory);
      return n;
    }
    if (!is_interrupted(res.error())) return lib::Err(res.error());
  }
}

// The read window for a size hint: hint + 1024 rounded up to a multiple of the default
// buffer size, or the default buffer size when that overflows.
size_t window_for_hint(size_t hint) {
  size_t m;
  if (__builtin_add_overflow(hint, size_t{1024}, &m)) return DEFAULT_BUF_SIZE;
  size_t rem = m % DEFAULT_BUF_SIZE;
  if (rem == 0) return m;
  if (__builtin_add_overflow(m, DEFAULT_BUF_SIZE - rem, &m)) return DEFAULT_BUF_SIZE;
  return m;
}

// The text sink of write_fmt: each piece goes through write_all of the writer; the first
// failure is kept and ends the formatting.
class FmtAdapter final : public lib::fmt::Sink {
 public:
  explicit FmtAdapter(Write& inner) : inner_(inner) {}
  bool write_str(lib::StrView s) override {
    KResult<void> r = inner_.write_all(s.as_bytes());
    if (r.is_ok()) return true;
    error_ = r;
    return false;
  }
  const KResult<void>& error() const { return error_; }

 private:
  KResult<void> error_ = lib::Ok();
  Write& inner_;
};

}  // namespace

namespace detail {

bool is_utf8(lib::Bytes bytes) { return lib::StrView::from_utf8(bytes).is_some(); }

void vec_commit_spare(lib::Vec<uint8_t>& v, size_t n) {
  if (n > v.capacity() - v.len()) LIB_PANIC("commit beyond the vector's spare capacity");
  // The bytes already sit in the spare capacity; appending them onto themselves is how
  // the vector takes them without a length setter. It fits, so nothing reallocates.
  if (v.try_extend_from_slice(lib::Bytes(v.data() + v.len(), n)).is_err())
    LIB_PANIC("commit beyond the vector's spare capacity");
}

KResult<size_t> finish_append_to_string(lib::String& s, lib::Bytes bytes, KResult<size_t> result) {
  if (!is_utf8(bytes)) {
    if (result.is_err()) return result;
    return lib::Err(KErrorKind::IllegalBytes);
  }
  if (s.try_push_str(lib::StrView(bytes)).is_err()) return lib::Err(KErrorKind::NoMemory);
  return result;
}

size_t find_byte(lib::Bytes bytes, uint8_t c) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  // Eight bytes at a time: a word has a zero byte after XOR with the pattern when one of
  // its bytes equals `c`.
  constexpr uint64_t kLow = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t pattern = kLow * c;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    w ^= pattern;
    if ((w - kLow) & ~w & kHigh) break;
  }
  for (; i < n; ++i)
    if (p[i] == c) return i;
  return kNotFound;
}

size_t rfind_byte(lib::Bytes bytes, uint8_t c) {
  const uint8_t* p = bytes.data();
  for (size_t i = bytes.size(); i-- > 0;)
    if (p[i] == c) return i;
  return kNotFound;
}

}  // namespace detail

KResult<void> Read::read_exact(lib::MutBytes buf) { return default_read_exact(*this, buf); }

KResult<void> Read::read_buf(FillCursor cursor) {
  return default_read_buf([this](lib::MutBytes b) { return read(b); }, cursor);
}

KResult<void> Read::read_buf_exact(FillCursor cursor) {
  return default_read_buf_exact(*this, cursor);
}

KResult<size_t> Read::read_to_end(lib::Vec<uint8_t>& buf) {
  return default_read_to_end(*this, buf, lib::None);
}

KResult<size_t> Read::read_to_string(lib::String& buf) {
  return default_read_to_string(*this, buf, lib::None);
}

KResult<void> Write::write_all(lib::Bytes buf) { return default_write_all(*this, buf); }

KResult<void> Write::write_fmt(const lib::fmt::Arguments& args) {
  return default_write_fmt(*this, args);
}

KResult<void> default_read_exact(Read& r, lib::MutBytes buf) {
  while (!buf.empty()) {
    KResult<size_t> res = r.read(buf);
    if (res.is_ok()) {
      size_t n = *res;
      if (n == 0) break;
      if (n > buf.size()) LIB_PANIC("read returned more bytes than the buffer holds");
      buf = buf.slice_from(n);
    } else if (!is_interrupted(res.error())) {
      return lib::Err(res.error());
    }
  }
  if (!buf.empty()) return lib::Err(KErrorKind::UnexpectedEof);
  return lib::Ok();
}

KResult<void> default_read_buf_exact(Read& r, FillCursor cursor) {
  while (cursor.capacity() > 0) {
    size_t before = cursor.written();
    KResult<void> res = r.read_buf(cursor.reborrow());
    if (res.is_err()) {
      if (is_interrupted(res.error())) continue;
      return res;
    }
    if (cursor.written() == before) return lib::Err(KErrorKind::UnexpectedEof);
  }
  return lib::Ok();
}

KResult<size_t> default_read_to_end(Read& r, lib::Vec<uint8_t>& buf,
                                    lib::Option<size_t> size_hint) {
  const size_t start_len = buf.len();
  const size_t start_cap = buf.capacity();
  size_t max_read_size = size_hint ? window_for_hint(*size_hint) : DEFAULT_BUF_SIZE;

  // An empty source must not make an empty vector allocate.
  if ((!size_hint || *size_hint == 0) && buf.capacity() - buf.len() < kProbeSize) {
    size_t n = TRY(small_probe_read(r, buf));
    if (n == 0) return size_t{0};
  }

  size_t consecutive_short_reads = 0;
  // Bytes past the length that an earlier pass zeroed and did not fill. The vector only
  // reallocates when it has no spare room, and then this count is 0.
  size_t initialized = 0;
  for (;;) {
    if (buf.len() == buf.capacity() && buf.capacity() == start_cap) {
      // The vector may have been sized exactly; find out before doubling it.
      size_t n = TRY(small_probe_read(r, buf));
      if (n == 0) return buf.len() - start_len;
    }
    if (buf.len() == buf.capacity()) {
      if (buf.try_reserve(kProbeSize).is_err()) return lib::Err(KErrorKind::NoMemory);
    }

    size_t spare = buf.capacity() - buf.len();
    size_t buf_len = spare < max_read_size ? spare : max_read_size;
    FillBuffer window(lib::MutBytes(buf.data() + buf.len(), buf_len), initialized);
    FillCursor cursor = window.unfilled();
    KResult<void> result = lib::Ok();
    for (;;) {
      result = r.read_buf(cursor.reborrow());
      if (result.is_ok() || !is_interrupted(result.error())) break;
    }

    size_t unfilled_but_initialized = cursor.init_len();
    size_t bytes_read = cursor.written();
    bool was_fully_initialized = window.init_len() == buf_len;

    // Bytes received together with an error stay in the vector.
    detail::vec_commit_spare(buf, bytes_read);
    if (result.is_err()) return lib::Err(result.error());
    if (bytes_read == 0) return buf.len() - start_len;

    if (bytes_read < buf_len)
      ++consecutive_short_reads;
    else
      consecutive_short_reads = 0;
    initialized = unfilled_but_initialized;

    if (!size_hint) {
      // A reader that fills without zeroing and keeps returning short reads gets the
      // whole spare capacity; full reads double the window.
      if (!was_fully_initialized && consecutive_short_reads > 1) max_read_size = SIZE_MAX;
      if (buf_len >= max_read_size && bytes_read == buf_len)
        max_read_size = max_read_size > SIZE_MAX / 2 ? SIZE_MAX : max_read_size * 2;
    }
  }
}

KResult<size_t> default_read_to_string(Read& r, lib::String& buf, lib::Option<size_t> size_hint) {
  return append_to_string(
      buf, [&](lib::Vec<uint8_t>& bytes) { return default_read_to_end(r, bytes, size_hint); });
}

KResult<lib::String> read_to_string(Read& r) {
  lib::String s;
  TRY(r.read_to_string(s));
  return s;
}

KResult<void> default_write_all(Write& w, lib::Bytes buf) {
  while (!buf.empty()) {
    KResult<size_t> res = w.write(buf);
    if (res.is_ok()) {
      size_t n = *res;
      if (n == 0) return lib::Err(KErrorKind::WriteZero);
      if (n > buf.size()) LIB_PANIC("write returned more bytes than it was given");
      buf = buf.slice_from(n);
    } else if (!is_interrupted(res.error())) {
      return lib::Err(res.error());
    }
  }
  return lib::Ok();
}

KResult<void> default_write_fmt(Write& w, const lib::fmt::Arguments& args) {
  FmtAdapter adapter(w);
  if (lib::fmt::write_args(adapter, args).is_ok()) return lib::Ok();
  if (adapter.error().is_err()) return adapter.error();
  LIB_PANIC(
      "a formatting trait implementation returned an error when the underlying stream did not");
}

}  // namespace kio
