/*
 * Encodes and decodes the TEE request and response messages as a compact byte stream. A message is
 * its kind number followed by the fields of that kind, with integers as varints and byte runs
 * prefixed by their length. Encoding runs the same write function twice, first to count and then
 * to fill a buffer of that exact size. Decoding walks the input through a bounds-checked cursor
 * and builds an owned message, so field order must match between each write function and its
 * decoder.
 */
#include "tee_kernel/protocal.h"

#include <limits>
#include <utility>

namespace tee_kernel::protocal {

namespace {

// ParamType's wire number is its position in this list.
constexpr ParamType WIRE_KINDS[] = {
    ParamType::None,        ParamType::ValueInput,   ParamType::ValueOutput, ParamType::ValueInout,
    ParamType::MemrefInput, ParamType::MemrefOutput, ParamType::MemrefInout};

// The inverse of indexing WIRE_KINDS: MemrefInput gives 4, which Reader::params turns back into
// MemrefInput.
uint32_t wire_kind(ParamType t) {
  for (uint32_t i = 0; i < 7; ++i)
    if (WIRE_KINDS[i] == t) return i;
  return 0;  // not reachable for a ParamType value
}

// Must agree with what put_varint writes, since Writer advances by this amount: 250 takes 1 byte,
// 251 takes 3 and 65536 takes 5. A mismatch would leave gaps or overlaps between fields.
size_t varint_len(uint64_t v) {
  if (v < 251) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

// Counts or writes (out null: count only).
class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  // The position moves even when nothing is written, which is what makes the counting pass exact.
  void varint(uint64_t v) {
    if (out_ != nullptr) put_varint(v, out_ + pos_);
    pos_ += varint_len(v);
  }
  // An empty run is just the length byte 0.
  void bytes(lib::Bytes b) {
    varint(b.size());
    if (out_ != nullptr && b.size() > 0) __builtin_memcpy(out_ + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  // Every slot of the array goes out, unused ones included, and no count is sent; the reader
  // relies on the same array size.
  void params(const Parameters& p) {
    for (const Parameter& q : p.params) {
      bytes(q.raw.data.as_slice());
      varint(q.raw.value.a);
      varint(q.raw.value.b);
      varint(wire_kind(q.param_type));
    }
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t* out_;
  size_t pos_ = 0;
};

// The order of calls here is the wire format. Changing it means changing decode_request in step.
void write(Writer& w, const TeeRequest& r) {
  w.varint(uint32_t(r.kind));
  switch (r.kind) {
    case RequestKind::OpenSession:
      w.bytes(r.uuid.as_bytes());
      w.varint(r.connection_method);
      w.params(r.params);
      break;
    case RequestKind::InvokeCommand:
      w.varint(r.session_id);
      w.varint(r.cmd_id);
      w.params(r.params);
      break;
    case RequestKind::CloseSession:
    case RequestKind::RequestCancellation:
      w.varint(r.session_id);
      break;
    case RequestKind::Panic:
      w.varint(r.panic_code);
      break;
  }
}

// For InvokeCommand the parameters come before the result, as decode_response expects.
void write(Writer& w, const TeeResponse& r) {
  w.varint(uint32_t(r.kind));
  switch (r.kind) {
    case ResponseKind::OpenSession:
      w.varint(r.session_id);
      w.varint(r.result);
      break;
    case ResponseKind::InvokeCommand:
      w.params(r.params);
      w.varint(r.result);
      break;
    case ResponseKind::CloseSession:
    case ResponseKind::RequestCancellation:
      w.varint(r.result);
      break;
  }
}

// The first prefix bytes of the buffer stay zero for the caller to fill; the message starts right
// after them.
template <class R>
TeeResult<lib::Vec<uint8_t>> encode_with_prefix(const R& r, size_t prefix) {
  const size_t n = encoded_len(r);
  auto buf = lib::Vec<uint8_t>::try_with_capacity(prefix + n);
  if (buf.is_err() || buf->try_resize(prefix + n, 0).is_err())
    return lib::Err(TeeError::OutOfMemory);
  Writer w(buf->data() + prefix);
  write(w, r);
  return std::move(*buf);
}

template <class T>
using DResult = lib::Result<T, DecodeError>;

// A cursor over borrowed input. It keeps pos_ at or below the input size, so the subtraction
// b_.size() - pos_ used in the length checks cannot wrap.
class Reader {
 public:
  explicit Reader(lib::Bytes b) : b_(b) {}

  DResult<uint64_t> varint() {
    // A first byte below 251 is the value itself; 251, 252 and 253 announce 2, 4 or 8
    // little-endian bytes. The bytes 251, 44, 1 give 44 + 256 = 300, while 254 and 255 are
    // invalid.
    const uint8_t first = TRY(byte());
    if (first < 251) return uint64_t(first);
    size_t n;
    switch (first) {
      case 251:
        n = 2;
        break;
      case 252:
        n = 4;
        break;
      case 253:
        n = 8;
        break;
      default:
        return lib::Err(DecodeError::Invalid);
    }
    if (b_.size() - pos_ < n) return lib::Err(DecodeError::Truncated);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  DResult<uint32_t> u32() {
    const uint64_t v = TRY(varint());
    if (v > std::numeric_limits<uint32_t>::max()) return lib::Err(DecodeError::Invalid);
    return uint32_t(v);
  }
  // A length-prefixed run of bytes, still in the input.
  DResult<lib::Bytes> run() {
    const uint64_t n = TRY(varint());
    // Compared as 64-bit values before narrowing, and by subtraction, because pos_ + n could wrap
    // for a huge length.
    if (n > b_.size() - pos_) return lib::Err(DecodeError::Truncated);
    lib::Bytes out = b_.slice(pos_, pos_ + size_t(n));
    pos_ += size_t(n);
    return out;
  }
  DResult<void> params(Parameters& p) {
    for (Parameter& q : p.params) {
      const lib::Bytes data = TRY(run());
      // Copies the bytes out of the input. It appends, so the parameter must start empty, as it
      // does in the fresh messages the decoders pass in.
      if (q.raw.data.try_extend_from_slice(data).is_err()) return lib::Err(DecodeError::NoMemory);
      q.raw.value.a = TRY(u32());
      q.raw.value.b = TRY(u32());
      const uint32_t kind = TRY(u32());
      // Guards the table index on the next line.
      if (kind >= 7) return lib::Err(DecodeError::Invalid);
      q.param_type = WIRE_KINDS[kind];
    }
    return lib::Ok();
  }

 private:
  DResult<uint8_t> byte() {
    if (pos_ >= b_.size()) return lib::Err(DecodeError::Truncated);
    return b_[pos_++];
  }
  lib::Bytes b_;
  size_t pos_ = 0;
};

}  // namespace

// Writes 1, 3, 5 or 9 bytes and returns how many; the caller must provide the room, as no size is
// passed. For 300 it writes 251, 44, 1 and returns 3.
size_t put_varint(uint64_t v, uint8_t* out) {
  size_t n;
  if (v < 251) {
    out[0] = uint8_t(v);
    return 1;
  }
  if (v <= 0xFFFF) {
    out[0] = 251;
    n = 2;
  } else if (v <= 0xFFFFFFFF) {
    out[0] = 252;
    n = 4;
  } else {
    out[0] = 253;
    n = 8;
  }
  for (size_t i = 0; i < n; ++i) out[1 + i] = uint8_t(v >> (8 * i));
  return n + 1;
}

// Can fail, unlike the other builders, because it makes its own copy of the UUID text.
TeeResult<TeeRequest> TeeRequest::open_session(lib::StrView uuid, uint32_t connection_method) {
  TeeRequest r;
  r.kind = RequestKind::OpenSession;
  auto s = lib::String::try_from(uuid);
  if (s.is_err()) return lib::Err(TeeError::OutOfMemory);
  r.uuid = std::move(*s);
  r.connection_method = connection_method;
  return r;
}

TeeRequest TeeRequest::close_session(uint32_t session_id) {
  TeeRequest r;
  r.kind = RequestKind::CloseSession;
  r.session_id = session_id;
  return r;
}

TeeRequest TeeRequest::invoke_command(uint32_t session_id, uint32_t cmd_id) {
  TeeRequest r;
  r.kind = RequestKind::InvokeCommand;
  r.session_id = session_id;
  r.cmd_id = cmd_id;
  return r;
}

TeeRequest TeeRequest::panic(uint32_t panic_code) {
  TeeRequest r;
  r.kind = RequestKind::Panic;
  r.panic_code = panic_code;
  return r;
}

// A dry run: the null output makes Writer count only.
size_t encoded_len(const TeeRequest& r) {
  Writer w(nullptr);
  write(w, r);
  return w.pos();
}

size_t encoded_len(const TeeResponse& r) {
  Writer w(nullptr);
  write(w, r);
  return w.pos();
}

TeeResult<lib::Vec<uint8_t>> encode(const TeeRequest& r) { return encode_with_prefix(r, 0); }
TeeResult<lib::Vec<uint8_t>> encode(const TeeResponse& r) { return encode_with_prefix(r, 0); }

// Prepends the message length as four little-endian bytes, not counting those four: a 300-byte
// message starts with 44, 1, 0, 0 and the frame is 304 bytes long.
TeeResult<lib::Vec<uint8_t>> encode_frame(const TeeRequest& r) {
  const size_t n = encoded_len(r);
  // A longer message would have its length cut off in the four-byte prefix.
  if (n > std::numeric_limits<uint32_t>::max()) return lib::Err(TeeError::Generic);
  lib::Vec<uint8_t> frame = TRY(encode_with_prefix(r, 4));
  for (size_t i = 0; i < 4; ++i) frame[i] = uint8_t(n >> (8 * i));
  return frame;
}

lib::Result<TeeResponse, DecodeError> decode_response(lib::Bytes bytes) {
  Reader rd(bytes);
  TeeResponse r;
  const uint32_t kind = TRY(rd.u32());
  switch (kind) {
    case 0:
      r.kind = ResponseKind::OpenSession;
      r.session_id = TRY(rd.u32());
      r.result = TRY(rd.u32());
      break;
    case 1:
    case 3:
      // Both kinds carry only a result; the cast relies on their enum values being 1 and 3.
      r.kind = ResponseKind(kind);
      r.result = TRY(rd.u32());
      break;
    case 2:
      r.kind = ResponseKind::InvokeCommand;
      TRY(rd.params(r.params));
      r.result = TRY(rd.u32());
      break;
    default:
      return lib::Err(DecodeError::Invalid);
  }
  return r;
}

lib::Result<TeeRequest, DecodeError> decode_request(lib::Bytes bytes) {
  Reader rd(bytes);
  TeeRequest r;
  const uint32_t kind = TRY(rd.u32());
  switch (kind) {
    case 0: {
      r.kind = RequestKind::OpenSession;
      const lib::Bytes text = TRY(rd.run());
      // The text must be valid UTF-8 before it is copied into an owned string.
      auto s = lib::StrView::from_utf8(text);
      if (s.is_none()) return lib::Err(DecodeError::Invalid);
      auto owned = lib::String::try_from(*s);
      if (owned.is_err()) return lib::Err(DecodeError::NoMemory);
      r.uuid = std::move(*owned);
      r.connection_method = TRY(rd.u32());
      TRY(rd.params(r.params));
      break;
    }
    case 1:
    case 3:
      r.kind = RequestKind(kind);
      r.session_id = TRY(rd.u32());
      break;
    case 2:
      r.kind = RequestKind::InvokeCommand;
      r.session_id = TRY(rd.u32());
      r.cmd_id = TRY(rd.u32());
      TRY(rd.params(r.params));
      break;
    case 4:
      r.kind = RequestKind::Panic;
      r.panic_code = TRY(rd.u32());
      break;
    default:
      return lib::Err(DecodeError::Invalid);
  }
  return r;
}

}  // namespace tee_kernel::protocal
