// The common base of packet views: a byte buffer read (and, for a mutable buffer, written)
// field by field in network byte order.
#pragma once

#include <type_traits>

#include "ostrel/wire/base.h"

namespace ostrel::wire {

template <class T>
class View {
  static_assert(std::is_same_v<std::remove_const_t<T>, uint8_t>);

 public:
  static constexpr bool kMutable = !std::is_const_v<T>;

  explicit View(lib::Slice<T> buffer) : buf_(buffer) {}
  lib::Slice<T> buffer() const { return buf_; }
  size_t len() const { return buf_.size(); }

 protected:
  lib::Bytes ro() const { return buf_; }
  lib::MutBytes rw() const requires kMutable { return buf_; }
  uint8_t u8(size_t off) const { return get_u8(buf_, off); }
  uint16_t be16(size_t off) const { return get_be16(buf_, off); }
  uint32_t be32(size_t off) const { return get_be32(buf_, off); }
  void set_u8(size_t off, uint8_t v) const requires kMutable { put_u8(buf_, off, v); }
  void set_be16(size_t off, uint16_t v) const requires kMutable { put_be16(buf_, off, v); }
  void set_be32(size_t off, uint32_t v) const requires kMutable { put_be32(buf_, off, v); }
  void set_bytes(size_t off, lib::Bytes b) const requires kMutable {
    detail::copy_into(sub_mut(buf_, off, b.size()), b);
  }

  lib::Slice<T> buf_;
};

// The checked constructor the views share: the view over `b` once its `check_len` passed.
template <class P, class T>
Result<P> checked_view(lib::Slice<T> b) {
  P p(b);
  TRY(p.check_len());
  return p;
}

}  // namespace ostrel::wire
