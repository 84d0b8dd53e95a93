// Shared pieces of the stack's wire formats: the one parse error, big-endian field access,
// the bulk byte copy and the checksum capabilities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/bulk.h"
#include "lib/fmt.h"
#include "lib/panic.h"
#include "lib/slice.h"

namespace ostrel {

namespace detail {

// Bulk copy and zero fill of non-overlapping bytes: every payload move of the stack goes
// through the kernel's word-wise bulk primitives here.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  kcpu::copy_bytes(dst, src, n);
}

inline void zero_bytes(uint8_t* dst, size_t n) { kcpu::fill_bytes(dst, 0, n); }

// Copies all of `src` to the start of `dst`, which must be at least as long.
inline void copy_into(lib::MutBytes dst, lib::Bytes src) {
  if (src.size() > dst.size()) LIB_PANIC("destination slice shorter than source");
  copy_bytes(dst.data(), src.data(), src.size());
}

// A panic with a formatted message, formatted into a fixed buffer (no allocation).
template <class... A>
[[noreturn]] void panic_fmt(lib::SourceLocation loc, lib::fmt::FormatString<A...> f,
                            const A&... args) {
  lib::ArrayString<256> text;
  (void)lib::fmt::write(text, f, args...);
  char msg[257];
  for (size_t i = 0; i < text.len(); ++i) msg[i] = text.data()[i];
  msg[text.len()] = 0;
  lib::panic_str(msg, loc);
}

}  // namespace detail

#define OSTREL_PANIC(...)      \
  ::ostrel::detail::panic_fmt( \
      ::lib::SourceLocation{__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()}, __VA_ARGS__)

namespace wire {

// The one error of every parse and checked view; no detail.
struct Error {
  constexpr bool operator==(const Error&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_str("Error"); }
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return f.write_str("wire::Error"); }
};

template <class T>
using Result = lib::Result<T, Error>;

inline void check_range(size_t size, size_t off, size_t n) {
  if (off > size || n > size - off) LIB_PANIC("index out of range for slice");
}

// Network-order fields; an index past the buffer is a caller fault (panic).
inline uint8_t get_u8(lib::Bytes b, size_t off) {
  check_range(b.size(), off, 1);
  return b.data()[off];
}
inline uint16_t get_be16(lib::Bytes b, size_t off) {
  check_range(b.size(), off, 2);
  const uint8_t* p = b.data() + off;
  return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}
inline uint32_t get_be32(lib::Bytes b, size_t off) {
  check_range(b.size(), off, 4);
  const uint8_t* p = b.data() + off;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_u8(lib::MutBytes b, size_t off, uint8_t v) {
  check_range(b.size(), off, 1);
  b.data()[off] = v;
}
inline void put_be16(lib::MutBytes b, size_t off, uint16_t v) {
  check_range(b.size(), off, 2);
  uint8_t* p = b.data() + off;
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(lib::MutBytes b, size_t off, uint32_t v) {
  check_range(b.size(), off, 4);
  uint8_t* p = b.data() + off;
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// Bytes [off, off + n) of the buffer; a range past it is a caller fault.
inline lib::Bytes sub(lib::Bytes b, size_t off, size_t n) {
  check_range(b.size(), off, n);
  return lib::Bytes(b.data() + off, n);
}
inline lib::MutBytes sub_mut(lib::MutBytes b, size_t off, size_t n) {
  check_range(b.size(), off, n);
  return lib::MutBytes(b.data() + off, n);
}
inline lib::Bytes from(lib::Bytes b, size_t off) {
  check_range(b.size(), off, 0);
  return lib::Bytes(b.data() + off, b.size() - off);
}
inline lib::MutBytes from_mut(lib::MutBytes b, size_t off) {
  check_range(b.size(), off, 0);
  return lib::MutBytes(b.data() + off, b.size() - off);
}

}  // namespace wire

namespace phy {

// Whether a checksum is verified on receive and computed on transmit.
enum class Checksum : uint8_t { Both = 0, Rx = 1, Tx = 2, None = 3 };

inline bool checksum_rx(Checksum c) { return c == Checksum::Both || c == Checksum::Rx; }
inline bool checksum_tx(Checksum c) { return c == Checksum::Both || c == Checksum::Tx; }

struct ChecksumCapabilities {
  Checksum ipv4 = Checksum::Both;
  Checksum udp = Checksum::Both;
  Checksum tcp = Checksum::Both;
  Checksum icmpv4 = Checksum::Both;
  Checksum icmpv6 = Checksum::Both;

  // Nothing verified, nothing computed (the device does both).
  static constexpr ChecksumCapabilities ignored() {
    return {Checksum::None, Checksum::None, Checksum::None, Checksum::None, Checksum::None};
  }
};

}  // namespace phy

}  // namespace ostrel
