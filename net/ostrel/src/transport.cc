/*
 * Converts TCP segments and UDP datagrams between packet bytes and plain Repr values. On the way
 * in, each Repr::parse checks lengths, ports and, where the capabilities ask for it, the checksum;
 * TCP then walks its options by handing the tail left by one TcpOption::parse to the next. On the
 * way out, TCP sizes the header from the options present, writes fields and options, places the
 * payload and closes with the checksum. UDP is written in one step by emit_copy, or by
 * emit_header, then the payload, then finish.
 */
#include "klogger/klogger.h"
#include "ostrel/wire/tcp.h"
#include "ostrel/wire/udp.h"

namespace ostrel::wire {

namespace tcp {

namespace kind {
inline constexpr uint8_t END = 0, NOP = 1, MSS = 2, WS = 3, SACK_PERM = 4, SACK = 5, TS = 8;
}

// Reads one option from the front of bytes and leaves what follows in *rest, which is written only
// on success. At least one byte is consumed, so a caller that feeds *rest back in comes to an end.
Result<TcpOption> TcpOption::parse(lib::Bytes bytes, lib::Bytes* rest) {
  if (bytes.empty()) return lib::Err(Error{});
  TcpOption o;
  uint8_t k = bytes[0];
  if (k == kind::END || k == kind::NOP) {
    o.kind = k == kind::END ? Kind::EndOfList : Kind::NoOperation;
    *rest = bytes.slice_from(1);
    return o;
  }
  if (bytes.size() < 2) return lib::Err(Error{});
  size_t length = bytes[1];
  // The length byte counts the kind and length bytes too, so 2 is the least it can be. A smaller
  // one would turn slice(2, length) backwards.
  if (length < 2 || bytes.size() < length) return lib::Err(Error{});
  lib::Bytes data = bytes.slice(2, length);
  switch (k) {
    case kind::MSS:
      if (length != 4) return lib::Err(Error{});
      o.kind = Kind::MaxSegmentSize;
      o.mss = get_be16(data, 0);
      break;
    case kind::WS:
      if (length != 3) return lib::Err(Error{});
      o.kind = Kind::WindowScale;
      o.window_scale = data[0];
      break;
    case kind::SACK_PERM:
      if (length != 2) return lib::Err(Error{});
      o.kind = Kind::SackPermitted;
      break;
    case kind::SACK: {
      // Two bytes of kind and length plus 8 per block: 10, 18 and 26 pass, while 2 (no block) and
      // 12 are refused.
      if (length < 10 || (length - 2) % 8 != 0) return lib::Err(Error{});
      o.kind = Kind::SackRange;
      if (length >= 27) KLOG_DEBUG("ostrel::wire::tcp", "sACK with >3 blocks, truncating to 3");
      size_t blocks = (length - 2) / 8;
      // A length of 34 gives 4 blocks. The fourth is dropped, but *rest still skips all 34 bytes.
      for (size_t i = 0; i < blocks && i < 3; ++i)
        o.sack[i] = SackRange{get_be32(data, 8 * i), get_be32(data, 8 * i + 4)};
      break;
    }
    case kind::TS:
      if (length == 10) {
        o.kind = Kind::TimeStamp;
        o.timestamp = TcpTimestampRepr{get_be32(data, 0), get_be32(data, 4)};
        break;
      }
      // A timestamp of another length is kept as an unknown option instead of being refused, and
      // Repr::parse passes over it.
      [[fallthrough]];
    default:
      o.kind = Kind::Unknown;
      o.unknown_kind = k;
      o.data = data;
      break;
  }
  *rest = bytes.slice_from(length);
  return o;
}

// Has to agree with what emit writes, which uses it for the length byte and to find where the next
// option begins. Two set SACK ranges give 2 + 16 = 18.
size_t TcpOption::buffer_len() const {
  switch (kind) {
    case Kind::EndOfList:
    case Kind::NoOperation:
      return 1;
    case Kind::MaxSegmentSize:
      return 4;
    case Kind::WindowScale:
      return 3;
    case Kind::SackPermitted:
      return 2;
    case Kind::SackRange: {
      size_t n = 2;
      for (const auto& s : sack)
        if (s) n += 8;
      return n;
    }
    case Kind::TimeStamp:
      return 10;
    case Kind::Unknown:
      return 2 + data.size();
  }
  return 0;
}

// Writes the option at the front of buf and returns the part after it, so calls can be chained.
// The caller must provide at least buffer_len() bytes.
lib::MutBytes TcpOption::emit(lib::MutBytes buf) const {
  size_t len = buffer_len();
  switch (kind) {
    case Kind::EndOfList:
      // END is zero, so clearing all of buf writes the option and pads everything behind it.
      detail::zero_bytes(buf.data(), buf.size());
      return from_mut(buf, 1);
    case Kind::NoOperation:
      put_u8(buf, 0, kind::NOP);
      return from_mut(buf, 1);
    case Kind::MaxSegmentSize:
      put_u8(buf, 0, kind::MSS);
      put_be16(buf, 2, mss);
      break;
    case Kind::WindowScale:
      put_u8(buf, 0, kind::WS);
      put_u8(buf, 2, window_scale);
      break;
    case Kind::SackPermitted:
      put_u8(buf, 0, kind::SACK_PERM);
      break;
    case Kind::SackRange: {
      put_u8(buf, 0, kind::SACK);
      size_t at = 2;
      for (const auto& s : sack) {
        if (!s) continue;
        put_be32(buf, at, s->left);
        put_be32(buf, at + 4, s->right);
        at += 8;
      }
      break;
    }
    case Kind::TimeStamp:
      put_u8(buf, 0, kind::TS);
      put_be32(buf, 2, timestamp.tsval);
      put_be32(buf, 6, timestamp.tsecr);
      break;
    case Kind::Unknown:
      put_u8(buf, 0, unknown_kind);
      detail::copy_into(sub_mut(buf, 2, data.size()), data);
      break;
  }
  // Only kinds with a length byte get here; the one-byte kinds have returned. Unknown data may be
  // at most 253 bytes for the length to fit.
  put_u8(buf, 1, uint8_t(len));
  return from_mut(buf, len);
}

Result<Repr> Repr::parse(const Packet<const uint8_t>& p, const ip::Address& src,
                         const ip::Address& dst, const phy::ChecksumCapabilities& caps) {
  TRY(p.check_len());
  if (p.src_port() == 0 || p.dst_port() == 0) return lib::Err(Error{});
  if (phy::checksum_rx(caps.tcp) && !p.verify_checksum(src, dst)) return lib::Err(Error{});
  Repr r;
  bool syn = p.syn(), fin = p.fin(), rst = p.rst();
  // Control holds a single value, so at most one of SYN, FIN and RST may be set. PSH is looked at
  // last: SYN with PSH becomes Syn.
  if ((syn && (fin || rst)) || (fin && rst)) return lib::Err(Error{});
  if (syn)
    r.control = Control::Syn;
  else if (fin)
    r.control = Control::Fin;
  else if (rst)
    r.control = Control::Rst;
  else if (p.psh())
    r.control = Control::Psh;
  r.src_port = p.src_port();
  r.dst_port = p.dst_port();
  r.seq_number = p.seq_number();
  if (p.ack()) r.ack_number = p.ack_number();
  r.window_len = p.window_len();
  lib::Bytes options = p.options();
  // One malformed option refuses the whole segment. When a kind is repeated, the later one
  // overwrites the earlier.
  while (!options.empty()) {
    lib::Bytes rest;
    TcpOption o = TRY(TcpOption::parse(options, &rest));
    switch (o.kind) {
      case TcpOption::Kind::EndOfList:
        // Bytes after the end marker are padding, so emptying rest ends the loop without parsing
        // them.
        rest = {};
        break;
      case TcpOption::Kind::MaxSegmentSize:
        r.max_seg_size = o.mss;
        break;
      case TcpOption::Kind::WindowScale:
        if (o.window_scale > 14) {
          KLOG_DEBUG("ostrel::wire::tcp",
                     "{}:{}:{}:{}: parsed window scaling factor >14, setting to 14", src,
                     r.src_port, dst, r.dst_port);
          o.window_scale = 14;
        }
        r.window_scale = o.window_scale;
        break;
      case TcpOption::Kind::SackPermitted:
        r.sack_permitted = true;
        break;
      case TcpOption::Kind::SackRange:
        for (int i = 0; i < 3; ++i) r.sack_ranges[i] = o.sack[i];
        break;
      case TcpOption::Kind::TimeStamp:
        r.timestamp = o.timestamp;
        break;
      default:
        break;
    }
    options = rest;
  }
  r.payload = p.payload();
  return r;
}

// Must match TcpOption::buffer_len for the options emit writes. SACK ranges count even without an
// ACK number, when emit leaves them out.
size_t Repr::options_len() const {
  size_t n = 0;
  if (max_seg_size) n += 4;
  if (window_scale) n += 3;
  if (sack_permitted) n += 2;
  size_t pairs = 0;
  for (const auto& s : sack_ranges)
    if (s) ++pairs;
  if (pairs) n += 2 + 8 * pairs;
  if (timestamp) n += 10;
  return n;
}

size_t Repr::header_len() const {
  // The header length field counts 4-byte words, so 4 + 3 + 2 = 9 option bytes become 12. A
  // timestamp, three SACK ranges and MSS make 10 + 26 + 4 = 40 and just fit; a window scale on top
  // panics.
  size_t opts = (options_len() + 3) / 4 * 4;
  if (opts > 40) LIB_PANIC("TCP options do not fit in a 60-byte header");
  return HEADER_LEN + opts;
}

void Repr::emit(const Packet<uint8_t>& p, const ip::Address& src, const ip::Address& dst,
                const phy::ChecksumCapabilities& caps) const {
  size_t hl = header_len();
  if (p.len() < hl + payload.size()) LIB_PANIC("TCP emit buffer shorter than the segment");
  p.set_src_port(src_port);
  p.set_dst_port(dst_port);
  p.set_seq_number(seq_number);
  p.set_ack_number(ack_number.unwrap_or(SeqNumber()));
  p.set_window_len(window_len);
  uint16_t f = ack_number ? flags::ACK : 0;
  switch (control) {
    case Control::None:
      break;
    case Control::Psh:
      f |= flags::PSH;
      break;
    case Control::Syn:
      f |= flags::SYN;
      break;
    case Control::Fin:
      f |= flags::FIN;
      break;
    case Control::Rst:
      f |= flags::RST;
      break;
  }
  p.set_header_len_and_flags(hl, f);
  lib::MutBytes opts = p.options_mut();
  if (max_seg_size) {
    TcpOption o;
    o.kind = TcpOption::Kind::MaxSegmentSize;
    o.mss = *max_seg_size;
    opts = o.emit(opts);
  }
  if (window_scale) {
    TcpOption o;
    o.kind = TcpOption::Kind::WindowScale;
    o.window_scale = *window_scale;
    opts = o.emit(opts);
  }
  if (sack_permitted) {
    TcpOption o;
    o.kind = TcpOption::Kind::SackPermitted;
    opts = o.emit(opts);
  }
  bool any_sack = sack_ranges[0] || sack_ranges[1] || sack_ranges[2];
  if (ack_number && any_sack) {
    TcpOption o;
    o.kind = TcpOption::Kind::SackRange;
    for (int i = 0; i < 3; ++i) o.sack[i] = sack_ranges[i];
    opts = o.emit(opts);
  }
  if (timestamp) {
    TcpOption o;
    o.kind = TcpOption::Kind::TimeStamp;
    o.timestamp = *timestamp;
    opts = o.emit(opts);
  }
  // Bytes remain here after rounding, as with MSS and window scale (7 of 8 bytes), or when SACK
  // ranges were counted but not written.
  if (!opts.empty()) opts = TcpOption().emit(opts);
  p.set_urgent_at(0);
  p.set_checksum(0);
  lib::MutBytes out = sub_mut(p.buffer(), hl, payload.size());
  // With gather set, the bytes come from it and payload contributes only its size.
  if (gather != nullptr) gather->copy(out.data(), out.size());
  if (!phy::checksum_tx(caps.tcp)) {
    if (gather == nullptr) detail::copy_bytes(out.data(), payload.data(), payload.size());
  } else {
    // copy_and_sum moves and sums in one pass, while gathered bytes are already in place. The
    // header is a multiple of 4 bytes, so the payload starts at an even offset and its separate
    // sum can be combined.
    uint16_t payload_sum =
        gather != nullptr ? ip::checksum::data(lib::Bytes(out.data(), out.size()))
                          : ip::checksum::copy_and_sum(out.data(), payload.data(), payload.size());
    uint32_t seg_len = uint32_t(hl + payload.size());
    // The header sum includes the checksum field, which is why that was zeroed first.
    uint16_t sum = ip::checksum::combine(
        ip::checksum::pseudo_header(src, dst, ip::Protocol::Tcp, seg_len),
        ip::checksum::combine(ip::checksum::data(sub(p.buffer(), 0, hl)), payload_sum));
    p.set_checksum(uint16_t(~sum));
  }
}

// SACK ranges are compared slot by slot, so the same ranges in another order are unequal. The
// gather pointer takes no part.
bool Repr::operator==(const Repr& o) const {
  for (int i = 0; i < 3; ++i)
    if (!(sack_ranges[i] == o.sack_ranges[i])) return false;
  return src_port == o.src_port && dst_port == o.dst_port && control == o.control &&
         seq_number == o.seq_number && ack_number == o.ack_number && window_len == o.window_len &&
         window_scale == o.window_scale && max_seg_size == o.max_seg_size &&
         sack_permitted == o.sack_permitted && timestamp == o.timestamp && payload == o.payload;
}

lib::fmt::Result Repr::fmt_display(lib::fmt::Formatter& f) const {
  TRY(f.write_fmt("TCP src={} dst={}", src_port, dst_port));
  switch (control) {
    case Control::Syn:
      TRY(f.write_str(" syn"));
      break;
    case Control::Fin:
      TRY(f.write_str(" fin"));
      break;
    case Control::Rst:
      TRY(f.write_str(" rst"));
      break;
    case Control::Psh:
      TRY(f.write_str(" psh"));
      break;
    case Control::None:
      break;
  }
  TRY(f.write_fmt(" seq={}", seq_number));
  if (ack_number) TRY(f.write_fmt(" ack={}", *ack_number));
  TRY(f.write_fmt(" win={} len={}", window_len, payload.size()));
  if (max_seg_size) TRY(f.write_fmt(" mss={}", *max_seg_size));
  return lib::Ok();
}

}  // namespace tcp

namespace udp {

Result<Repr> Repr::parse(const Packet<const uint8_t>& p, const ip::Address& src,
                         const ip::Address& dst, const phy::ChecksumCapabilities& caps) {
  TRY(p.check_len());
  // UDP lets a sender that wants no reply use source port 0, so only the destination is checked,
  // unlike in TCP.
  if (p.dst_port() == 0) return lib::Err(Error{});
  if (phy::checksum_rx(caps.udp) && !p.verify_checksum(src, dst)) return lib::Err(Error{});
  return Repr{p.src_port(), p.dst_port()};
}

void Repr::emit_header(const Packet<uint8_t>& p, size_t payload_len) const {
  // 8 + 0xFFF7 = 0xFFFF is the most the 16-bit length field holds; one byte more would wrap to 0.
  if (payload_len >= 0xFFF8) LIB_PANIC("UDP payload of 0xFFF8 bytes or more");
  if (p.len() < HEADER_LEN + payload_len) LIB_PANIC("UDP emit buffer shorter than the datagram");
  p.set_src_port(src_port);
  p.set_dst_port(dst_port);
  p.set_len(uint16_t(HEADER_LEN + payload_len));
  p.set_checksum(0);
}

// Call after the payload is in place, since the checksum covers it.
void Repr::finish(const Packet<uint8_t>& p, const ip::Address& src, const ip::Address& dst,
                  const phy::ChecksumCapabilities& caps) const {
  if (phy::checksum_tx(caps.udp))
    p.fill_checksum(src, dst);
  else
    p.set_checksum(0);
}

void Repr::emit_copy(const Packet<uint8_t>& p, const ip::Address& src, const ip::Address& dst,
                     lib::Bytes payload, const phy::ChecksumCapabilities& caps) const {
  emit_header(p, payload.size());
  // The copy is needed even when no checksum is wanted, so it comes before the early return.
  uint16_t sum = ip::checksum::copy_and_sum(p.payload_mut().data(), payload.data(), payload.size());
  if (!phy::checksum_tx(caps.udp)) return;
  uint16_t len = p.len_field();
  sum = ip::checksum::combine(sum, ip::checksum::data(sub(p.buffer(), 0, HEADER_LEN)));
  sum = ip::checksum::combine(sum, ip::checksum::pseudo_header(src, dst, ip::Protocol::Udp, len));
  uint16_t c = uint16_t(~sum);
  // A zero field means "no checksum" in UDP, so a computed 0 goes out as 0xFFFF, its equal in
  // one's complement.
  p.set_checksum(c == 0 ? 0xFFFF : c);
}

}  // namespace udp

}  // namespace ostrel::wire
