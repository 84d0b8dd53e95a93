// ICMPv4 messages (RFC 792): echoes and the two errors that quote a datagram.
#pragma once

#include "ostrel/wire/ipv4.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire::icmpv4 {

// Reads and writes ICMPv4 messages in two forms. Packet is a view that gets and sets fields at
// fixed offsets in a byte buffer, and Repr holds one message as plain fields, turned from and into
// a packet by parse and emit. Repr has kinds for echoes, destination unreachable and time exceeded
// only, so the other types listed here can be read from a packet but have no Repr. When a message
// is written, the checksum must come last, as it covers every byte.
enum class Message : uint8_t {
  EchoReply = 0,
  DstUnreachable = 3,
  Redirect = 5,
  EchoRequest = 8,
  RouterAdvert = 9,
  RouterSolicit = 10,
  TimeExceeded = 11,
  ParamProblem = 12,
  Timestamp = 13,
  TimestampReply = 14,
};

// Codes; a code without a name is kept as its number.
enum class DstUnreachable : uint8_t {
  NetUnreachable = 0,
  HostUnreachable = 1,
  ProtoUnreachable = 2,
  PortUnreachable = 3,
  FragRequired = 4,
  SrcRouteFailed = 5,
  DstNetUnknown = 6,
  DstHostUnknown = 7,
  SrcHostIsolated = 8,
  NetProhibited = 9,
  HostProhibited = 10,
  NetUnreachToS = 11,
  HostUnreachToS = 12,
  CommProhibited = 13,
  HostPrecedViol = 14,
  PrecedCutoff = 15,
};
enum class TimeExceeded : uint8_t { TtlExpired = 0, FragExpired = 1 };

inline constexpr size_t HEADER_LEN = 8;

// The setters are const because they change the buffer, not the view, and they exist only for a
// mutable T.
template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // Checks only the fixed header: 7 bytes are refused, while 8 pass and leave data() empty. The
  // inherited constructor makes no such check.
  static Result<Packet> new_checked(lib::Slice<T> b) {
    if (b.size() < HEADER_LEN) return lib::Err(Error{});
    return Packet(b);
  }
  // Any byte is cast, so the result may be a value that Message doesn't name.
  Message msg_type() const { return Message(V::u8(0)); }
  uint8_t msg_code() const { return V::u8(1); }
  uint16_t checksum() const { return V::be16(2); }
  uint16_t echo_ident() const { return V::be16(4); }
  uint16_t echo_seq_no() const { return V::be16(6); }
  lib::Slice<T> data() const { return V::buf_.slice_from(HEADER_LEN); }
  // The sum takes in the stored checksum, so a sound message gives all ones: other words summing
  // to 0x1234 are stored with 0xEDCB, and together make 0xFFFF.
  bool verify_checksum() const { return ip::checksum::data(V::ro()) == 0xFFFF; }

  void set_msg_type(Message m) const requires V::kMutable { V::set_u8(0, uint8_t(m)); }
  void set_msg_code(uint8_t c) const requires V::kMutable { V::set_u8(1, c); }
  void set_checksum(uint16_t v) const requires V::kMutable { V::set_be16(2, v); }
  void set_echo_ident(uint16_t v) const requires V::kMutable { V::set_be16(4, v); }
  void set_echo_seq_no(uint16_t v) const requires V::kMutable { V::set_be16(6, v); }
  // The field is zeroed first, or its old value would be summed too.
  void fill_checksum() const requires V::kMutable {
    set_checksum(0);
    set_checksum(uint16_t(~ip::checksum::data(V::ro())));
  }
};

// A flat record in which kind decides the fields that count; the two factories leave the others at
// their defaults.
struct Repr {
  enum class Kind : uint8_t { EchoRequest, EchoReply, DstUnreachable, TimeExceeded };
  Kind kind = Kind::EchoRequest;
  uint16_t ident = 0;   // echoes
  uint16_t seq_no = 0;  // echoes
  uint8_t code = 0;     // the errors' reason
  ipv4::Repr header;    // the errors' quoted header
  lib::Bytes data;      // echo data, or the quoted bytes after the quoted header

  static Repr echo(Kind k, uint16_t ident, uint16_t seq_no, lib::Bytes data) {
    Repr r;
    r.kind = k;
    r.ident = ident;
    r.seq_no = seq_no;
    r.data = data;
    return r;
  }
  // The code is a plain number, so it can carry either error's codes, including ones without a
  // name.
  static Repr error(Kind k, uint8_t code, const ipv4::Repr& header, lib::Bytes data) {
    Repr r;
    r.kind = k;
    r.code = code;
    r.header = header;
    r.data = data;
    return r;
  }

  static Result<Repr> parse(const Packet<const uint8_t>& packet,
                            const phy::ChecksumCapabilities& caps);
  size_t buffer_len() const;
  void emit(const Packet<uint8_t>& packet, const phy::ChecksumCapabilities& caps) const;
  bool operator==(const Repr& o) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

}  // namespace ostrel::wire::icmpv4
