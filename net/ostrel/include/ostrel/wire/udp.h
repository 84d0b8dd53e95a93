// The UDP header (RFC 768).
#pragma once

#include "ostrel/wire/checksum.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire::udp {

inline constexpr size_t HEADER_LEN = 8;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // 8 bytes and a length field between 8 and the buffer length.
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  Result<void> check_len() const {
    if (V::len() < HEADER_LEN) return lib::Err(Error{});
    size_t l = len_field();
    if (l < HEADER_LEN || l > V::len()) return lib::Err(Error{});
    return lib::Ok();
  }
  uint16_t src_port() const { return V::be16(0); }
  uint16_t dst_port() const { return V::be16(2); }
  uint16_t len_field() const { return V::be16(4); }
  uint16_t checksum() const { return V::be16(6); }
  lib::Slice<T> payload() const { return V::buf_.slice(HEADER_LEN, len_field()); }
  // Zero means "not computed": accepted over IPv4 only.
  bool verify_checksum(const ip::Address& src, const ip::Address& dst) const {
    if (checksum() == 0) return src.is_ipv4() && dst.is_ipv4();
    uint16_t ph = ip::checksum::pseudo_header(src, dst, ip::Protocol::Udp, len_field());
    return ip::checksum::combine(ph, ip::checksum::data(V::ro().slice_to(len_field()))) == 0xFFFF;
  }

  void set_src_port(uint16_t v) const requires V::kMutable { V::set_be16(0, v); }
  void set_dst_port(uint16_t v) const requires V::kMutable { V::set_be16(2, v); }
  void set_len(uint16_t v) const requires V::kMutable { V::set_be16(4, v); }
  void set_checksum(uint16_t v) const requires V::kMutable { V::set_be16(6, v); }
  lib::MutBytes payload_mut() const requires V::kMutable {
    return V::rw().slice(HEADER_LEN, len_field());
  }
  // The checksum over the length-field bytes; a result of 0 is sent as 0xFFFF.
  void fill_checksum(const ip::Address& src, const ip::Address& dst) const requires V::kMutable {
    set_checksum(0);
    uint16_t ph = ip::checksum::pseudo_header(src, dst, ip::Protocol::Udp, len_field());
    uint16_t c =
        uint16_t(~ip::checksum::combine(ph, ip::checksum::data(V::ro().slice_to(len_field()))));
    set_checksum(c == 0 ? 0xFFFF : c);
  }
};

struct Repr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;

  static Result<Repr> parse(const Packet<const uint8_t>& packet, const ip::Address& src,
                            const ip::Address& dst, const phy::ChecksumCapabilities& caps);
  static constexpr size_t header_len() { return HEADER_LEN; }
  // Ports and length, then `emit_payload` fills the payload (payload_len bytes), then the
  // checksum. A payload of 0xFFF8 bytes or more is a caller fault.
  template <class F>
  void emit(const Packet<uint8_t>& packet, const ip::Address& src, const ip::Address& dst,
            size_t payload_len, F&& emit_payload, const phy::ChecksumCapabilities& caps) const {
    emit_header(packet, payload_len);
    emit_payload(packet.payload_mut());
    finish(packet, src, dst, caps);
  }
  // The common case: the payload is copied from `payload`, summed while it is copied.
  void emit_copy(const Packet<uint8_t>& packet, const ip::Address& src, const ip::Address& dst,
                 lib::Bytes payload, const phy::ChecksumCapabilities& caps) const;
  bool operator==(const Repr&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("UDP src={} dst={}", src_port, dst_port);
  }

 private:
  void emit_header(const Packet<uint8_t>& packet, size_t payload_len) const;
  void finish(const Packet<uint8_t>& packet, const ip::Address& src, const ip::Address& dst,
              const phy::ChecksumCapabilities& caps) const;
};

}  // namespace ostrel::wire::udp
