// The TCP header (RFC 9293) with its options (RFC 7323 window scale and timestamps, RFC
// 2018 selective acknowledgement) and wrapping sequence numbers.
#pragma once

#include "lib/option.h"
#include "ostrel/wire/checksum.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire::tcp {

// A 32-bit sequence number; arithmetic wraps modulo 2^32 and order is the sign of the
// wrapping difference.
class SeqNumber {
 public:
  constexpr SeqNumber() = default;
  constexpr explicit SeqNumber(int32_t v) : v_(v) {}
  static constexpr SeqNumber from_u32(uint32_t v) { return SeqNumber(int32_t(v)); }
  constexpr uint32_t to_u32() const { return uint32_t(v_); }
  constexpr int32_t value() const { return v_; }

  // A length of 2^31 or more is a caller fault.
  SeqNumber operator+(size_t len) const {
    if (len > 0x7FFFFFFF) LIB_PANIC("attempt to add to sequence number with unsigned overflow");
    return from_u32(to_u32() + uint32_t(len));
  }
  SeqNumber operator-(size_t len) const {
    if (len > 0x7FFFFFFF)
      LIB_PANIC("attempt to subtract to sequence number with unsigned overflow");
    return from_u32(to_u32() - uint32_t(len));
  }
  SeqNumber& operator+=(size_t len) { return *this = *this + len; }
  // The distance from `o` to this; a negative one is a caller fault.
  size_t operator-(SeqNumber o) const {
    int32_t d = diff(*this, o);
    if (d < 0) LIB_PANIC("attempt to subtract sequence numbers with underflow");
    return size_t(d);
  }
  friend constexpr bool operator==(SeqNumber a, SeqNumber b) { return a.v_ == b.v_; }
  friend constexpr bool operator<(SeqNumber a, SeqNumber b) { return diff(a, b) < 0; }
  friend constexpr bool operator>(SeqNumber a, SeqNumber b) { return diff(a, b) > 0; }
  friend constexpr bool operator<=(SeqNumber a, SeqNumber b) { return diff(a, b) <= 0; }
  friend constexpr bool operator>=(SeqNumber a, SeqNumber b) { return diff(a, b) >= 0; }
  constexpr SeqNumber max(SeqNumber o) const { return *this < o ? o : *this; }
  constexpr SeqNumber min(SeqNumber o) const { return *this < o ? *this : o; }

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return f.write_fmt("{}", to_u32()); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("SeqNumber({})", v_);
  }

 private:
  // The wrapping difference as a signed value, computed unsigned (no overflow).
  static constexpr int32_t diff(SeqNumber a, SeqNumber b) {
    return int32_t(a.to_u32() - b.to_u32());
  }
  int32_t v_ = 0;
};

enum class Control : uint8_t { None = 0, Psh = 1, Syn = 2, Fin = 3, Rst = 4 };

// Header flag bits (byte 13, plus NS in byte 12).
namespace flags {
inline constexpr uint16_t FIN = 0x001, SYN = 0x002, RST = 0x004, PSH = 0x008, ACK = 0x010,
                          URG = 0x020, ECE = 0x040, CWR = 0x080, NS = 0x100;
}

inline constexpr size_t HEADER_LEN = 20;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // 20 bytes, a data offset of at least 5 words, and the whole header in the buffer.
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  Result<void> check_len() const {
    if (V::len() < HEADER_LEN) return lib::Err(Error{});
    size_t hl = header_len();
    if (hl < HEADER_LEN || V::len() < hl) return lib::Err(Error{});
    return lib::Ok();
  }
  uint16_t src_port() const { return V::be16(0); }
  uint16_t dst_port() const { return V::be16(2); }
  SeqNumber seq_number() const { return SeqNumber::from_u32(V::be32(4)); }
  SeqNumber ack_number() const { return SeqNumber::from_u32(V::be32(8)); }
  size_t header_len() const { return size_t(V::u8(12) >> 4) * 4; }
  uint16_t flag_bits() const { return V::be16(12) & 0x1FF; }
  bool fin() const { return flag_bits() & flags::FIN; }
  bool syn() const { return flag_bits() & flags::SYN; }
  bool rst() const { return flag_bits() & flags::RST; }
  bool psh() const { return flag_bits() & flags::PSH; }
  bool ack() const { return flag_bits() & flags::ACK; }
  uint16_t window_len() const { return V::be16(14); }
  uint16_t checksum() const { return V::be16(16); }
  uint16_t urgent_at() const { return V::be16(18); }
  lib::Bytes options() const { return V::ro().slice(HEADER_LEN, header_len()); }
  lib::Slice<T> payload() const { return V::buf_.slice_from(header_len()); }
  // Segment length with SYN and FIN counted.
  size_t segment_len() const { return payload().size() + syn() + fin(); }
  bool verify_checksum(const ip::Address& src, const ip::Address& dst) const {
    uint16_t ph = ip::checksum::pseudo_header(src, dst, ip::Protocol::Tcp, uint32_t(V::len()));
    return ip::checksum::combine(ph, ip::checksum::data(V::ro())) == 0xFFFF;
  }

  void set_src_port(uint16_t v) const requires V::kMutable { V::set_be16(0, v); }
  void set_dst_port(uint16_t v) const requires V::kMutable { V::set_be16(2, v); }
  void set_seq_number(SeqNumber v) const requires V::kMutable { V::set_be32(4, v.to_u32()); }
  void set_ack_number(SeqNumber v) const requires V::kMutable { V::set_be32(8, v.to_u32()); }
  // Data offset in bytes (a multiple of 4) and the nine flag bits.
  void set_header_len_and_flags(size_t header_len, uint16_t f) const requires V::kMutable {
    V::set_be16(12, uint16_t((header_len / 4) << 12 | (f & 0x1FF)));
  }
  void set_window_len(uint16_t v) const requires V::kMutable { V::set_be16(14, v); }
  void set_checksum(uint16_t v) const requires V::kMutable { V::set_be16(16, v); }
  void set_urgent_at(uint16_t v) const requires V::kMutable { V::set_be16(18, v); }
  lib::MutBytes options_mut() const requires V::kMutable {
    return V::rw().slice(HEADER_LEN, header_len());
  }
  lib::MutBytes payload_mut() const requires V::kMutable {
    return V::rw().slice_from(header_len());
  }
  void fill_checksum(const ip::Address& src, const ip::Address& dst) const requires V::kMutable {
    set_checksum(0);
    uint16_t ph = ip::checksum::pseudo_header(src, dst, ip::Protocol::Tcp, uint32_t(V::len()));
    set_checksum(uint16_t(~ip::checksum::combine(ph, ip::checksum::data(V::ro()))));
  }
};

struct SackRange {
  uint32_t left = 0, right = 0;
  constexpr bool operator==(const SackRange&) const = default;
};
using SackRanges = lib::Option<SackRange>[3];

struct TcpTimestampRepr {
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  constexpr bool operator==(const TcpTimestampRepr&) const = default;
  // With a clock, our value and the peer's echoed back; without one, none.
  static lib::Option<TcpTimestampRepr> generate_reply_with_tsval(uint32_t (*clock)(),
                                                                 uint32_t peer_tsval) {
    if (!clock) return lib::None;
    return TcpTimestampRepr{clock(), peer_tsval};
  }
};

struct TcpOption {
  enum class Kind : uint8_t {
    EndOfList,
    NoOperation,
    MaxSegmentSize,
    WindowScale,
    SackPermitted,
    SackRange,
    TimeStamp,
    Unknown,
  };
  Kind kind = Kind::EndOfList;
  uint16_t mss = 0;
  uint8_t window_scale = 0;
  lib::Option<SackRange> sack[3];
  TcpTimestampRepr timestamp;
  uint8_t unknown_kind = 0;
  lib::Bytes data;

  // One option from the front of `bytes`; `*rest` gets the bytes after it.
  static Result<TcpOption> parse(lib::Bytes bytes, lib::Bytes* rest);
  // Writes the option at the front of `buf` (EndOfList zero-fills all of it); gives the
  // bytes after it.
  lib::MutBytes emit(lib::MutBytes buf) const;
  size_t buffer_len() const;
};

// A payload the emitter copies in pieces (a send ring's lent runs): the Repr's `payload`
// then gives only its length.
class PayloadGather {
 public:
  virtual void copy(uint8_t* dst, size_t len) const = 0;

 protected:
  ~PayloadGather() = default;
};

struct Repr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  Control control = Control::None;
  SeqNumber seq_number;
  lib::Option<SeqNumber> ack_number;
  uint16_t window_len = 0;
  lib::Option<uint8_t> window_scale;
  lib::Option<uint16_t> max_seg_size;
  bool sack_permitted = false;
  lib::Option<SackRange> sack_ranges[3];
  lib::Option<TcpTimestampRepr> timestamp;
  lib::Bytes payload;
  // When set, the payload's bytes come from it (`payload.data()` is not read).
  const PayloadGather* gather = nullptr;

  static Result<Repr> parse(const Packet<const uint8_t>& packet, const ip::Address& src,
                            const ip::Address& dst, const phy::ChecksumCapabilities& caps);
  size_t header_len() const;
  size_t buffer_len() const { return header_len() + payload.size(); }
  size_t segment_len() const {
    return payload.size() + (control == Control::Syn || control == Control::Fin);
  }
  void emit(const Packet<uint8_t>& packet, const ip::Address& src, const ip::Address& dst,
            const phy::ChecksumCapabilities& caps) const;
  bool operator==(const Repr& o) const;
  // "TCP src=… dst=… syn seq=… ack=… win=… len=… mss=…".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;

 private:
  size_t options_len() const;
};

}  // namespace ostrel::wire::tcp
