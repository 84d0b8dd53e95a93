// ICMPv6 messages (RFC 4443) and the bodies of Neighbor Discovery (RFC 4861) with its
// options and of Multicast Listener Discovery version 2 (RFC 3810).
#pragma once

#include "lib/option.h"
#include "ostrel/time.h"
#include "ostrel/wire/checksum.h"
#include "ostrel/wire/ipv6.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire {

namespace icmpv6 {

enum class Message : uint8_t {
  DstUnreachable = 1,
  PktTooBig = 2,
  TimeExceeded = 3,
  ParamProblem = 4,
  EchoRequest = 128,
  EchoReply = 129,
  MldQuery = 130,
  RouterSolicit = 133,
  RouterAdvert = 134,
  NeighborSolicit = 135,
  NeighborAdvert = 136,
  Redirect = 137,
  MldReport = 143,
  RplControl = 155,
};

// The least length of a message of the type (4 for a type without a row).
size_t header_len_of(uint8_t type);
// Whether the stack parses messages of this type (every listed type but RPL).
bool is_parsed_type(uint8_t type);

// "echo request", "neighbor advert", ..., or the number.
struct MessageName {
  uint8_t type;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

enum class DstUnreachable : uint8_t {
  NoRoute = 0,
  AdminProhibit = 1,
  BeyondScope = 2,
  AddrUnreachable = 3,
  PortUnreachable = 4,
  FailedPolicy = 5,
  RejectRoute = 6,
};
enum class TimeExceeded : uint8_t { HopLimitExceeded = 0, FragReassemExceeded = 1 };
enum class ParamProblem : uint8_t {
  ErroneousHdrField = 0,
  UnrecognizedNxtHdr = 1,
  UnrecognizedOption = 2,
};

inline constexpr size_t HEADER_LEN = 8;
void clear_reserved_bytes(lib::MutBytes b);
// The IPv6 minimum MTU less the IPv6 header: an error message is cut to this.
inline constexpr size_t MAX_ERROR_PACKET_LEN = 1240;
// The most of an offending packet's payload an error quotes after its header: 1192.
inline constexpr size_t MAX_ERROR_QUOTE = MAX_ERROR_PACKET_LEN - HEADER_LEN - ipv6::HEADER_LEN;

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  // At least 4 bytes, and at least 8 and the type's header length for a listed type.
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  Result<void> check_len() const {
    if (V::len() < 4) return lib::Err(Error{});
    size_t need = header_len_of(V::u8(0));
    if (need > 4 && need < 8) need = 8;
    if (V::len() < need) return lib::Err(Error{});
    return lib::Ok();
  }
  uint8_t msg_type_number() const { return V::u8(0); }
  Message msg_type() const { return Message(V::u8(0)); }
  uint8_t msg_code() const { return V::u8(1); }
  uint16_t checksum() const { return V::be16(2); }
  uint16_t echo_ident() const { return V::be16(4); }
  uint16_t echo_seq_no() const { return V::be16(6); }
  uint32_t word1() const { return V::be32(4); }  // MTU or pointer
  lib::Bytes bytes() const { return V::ro(); }
  bool verify_checksum(const ipv6::Address& src, const ipv6::Address& dst) const {
    uint16_t ph =
        ip::checksum::pseudo_header_v6(src, dst, ip::Protocol::Icmpv6, uint32_t(V::len()));
    return ip::checksum::combine(ph, ip::checksum::data(V::ro())) == 0xFFFF;
  }

  void set_msg_type(Message m) const requires V::kMutable { V::set_u8(0, uint8_t(m)); }
  void set_msg_code(uint8_t c) const requires V::kMutable { V::set_u8(1, c); }
  void set_checksum(uint16_t v) const requires V::kMutable { V::set_be16(2, v); }
  void set_echo_ident(uint16_t v) const requires V::kMutable { V::set_be16(4, v); }
  void set_echo_seq_no(uint16_t v) const requires V::kMutable { V::set_be16(6, v); }
  void set_word1(uint32_t v) const requires V::kMutable { V::set_be32(4, v); }
  lib::MutBytes bytes_mut() const requires V::kMutable { return V::rw(); }
  // Zeroes the reserved field of the message type; a type without one is a caller fault.
  void clear_reserved() const requires V::kMutable { clear_reserved_bytes(V::rw()); }
  void fill_checksum(const ipv6::Address& src,
                     const ipv6::Address& dst) const requires V::kMutable {
    set_checksum(0);
    uint16_t ph =
        ip::checksum::pseudo_header_v6(src, dst, ip::Protocol::Icmpv6, uint32_t(V::len()));
    set_checksum(uint16_t(~ip::checksum::combine(ph, ip::checksum::data(V::ro()))));
  }
};

}  // namespace icmpv6

namespace ndiscoption {

enum class Type : uint8_t {
  SourceLinkLayerAddr = 1,
  TargetLinkLayerAddr = 2,
  PrefixInformation = 3,
  RedirectedHeader = 4,
  Mtu = 5,
};

namespace prefix_flags {
inline constexpr uint8_t ON_LINK = 0x80, ADDRCONF = 0x40;
}

struct PrefixInformation {
  uint8_t prefix_len = 0;
  uint8_t flags = 0;  // prefix_flags
  time::Duration valid_lifetime;
  time::Duration preferred_lifetime;
  ipv6::Address prefix;
  bool operator==(const PrefixInformation&) const = default;
};

struct RedirectedHeader {
  ipv6::Repr header;
  lib::Bytes data;  // the contained packet's payload
  bool operator==(const RedirectedHeader& o) const { return header == o.header && data == o.data; }
};

struct Repr {
  enum class Kind : uint8_t {
    SourceLinkLayerAddr,
    TargetLinkLayerAddr,
    PrefixInformation,
    RedirectedHeader,
    Mtu,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  RawHardwareAddress lladdr;
  PrefixInformation prefix_info;
  RedirectedHeader redirected;
  uint32_t mtu = 0;
  uint8_t type = 0;    // Unknown
  uint8_t length = 0;  // Unknown: in units of 8 bytes
  lib::Bytes data;     // Unknown: the bytes after the type and length

  // One option at the front of `bytes` (its own checks).
  static Result<Repr> parse(lib::Bytes bytes);
  size_t buffer_len() const;
  // Writes the option at the front of `buf`.
  void emit(lib::MutBytes buf) const;
};

}  // namespace ndiscoption

namespace ndisc {

namespace router_flags {
inline constexpr uint8_t MANAGED = 0x80, OTHER = 0x40;
}
namespace neighbor_flags {
inline constexpr uint8_t ROUTER = 0x80, SOLICITED = 0x40, OVERRIDE = 0x20;
}

struct Repr {
  enum class Kind : uint8_t {
    RouterSolicit,
    RouterAdvert,
    NeighborSolicit,
    NeighborAdvert,
    Redirect,
  };
  Kind kind = Kind::RouterSolicit;
  lib::Option<RawHardwareAddress> lladdr;
  // Router advertisement.
  uint8_t hop_limit = 0;
  uint8_t flags = 0;  // router_flags (advert) or neighbor_flags (neighbour advert)
  time::Duration router_lifetime;
  time::Duration reachable_time;
  time::Duration retrans_time;
  lib::Option<uint32_t> mtu;
  lib::Option<ndiscoption::PrefixInformation> prefix_info;
  // Solicitations, adverts and redirects.
  ipv6::Address target_addr;
  ipv6::Address dest_addr;
  lib::Option<ndiscoption::RedirectedHeader> redirected_hdr;

  // The body of a message whose length, type, code and checksum were checked.
  static Result<Repr> parse(const icmpv6::Packet<const uint8_t>& packet);
  size_t buffer_len() const;
  void emit(const icmpv6::Packet<uint8_t>& packet) const;
  bool operator==(const Repr&) const = default;
};

}  // namespace ndisc

namespace mld {

enum class RecordType : uint8_t {
  ModeIsInclude = 1,
  ModeIsExclude = 2,
  ChangeToInclude = 3,
  ChangeToExclude = 4,
  AllowNewSources = 5,
  BlockOldSources = 6,
};

struct AddressRecordRepr {
  RecordType record_type = RecordType::ModeIsInclude;
  uint8_t aux_data_len = 0;
  uint16_t num_srcs = 0;
  ipv6::Address mcast_addr;
  lib::Bytes payload;
};

inline constexpr size_t QUERY_LEN = 28;
inline constexpr size_t RECORD_HEADER_LEN = 20;

struct Repr {
  enum class Kind : uint8_t { Query, Report, ReportRecordReprs };
  Kind kind = Kind::Query;
  // Query.
  uint16_t max_resp_code = 0;
  ipv6::Address mcast_addr;
  bool s_flag = false;
  uint8_t qrv = 0;
  uint8_t qqic = 0;
  uint16_t num_srcs = 0;
  // Report: the record count and the unparsed records; query: the sources.
  uint16_t nr_mcast_addr_rcrds = 0;
  lib::Bytes data;
  // Records to emit.
  lib::Slice<const AddressRecordRepr> records;

  static Result<Repr> parse(const icmpv6::Packet<const uint8_t>& packet);
  // Each record of ReportRecordReprs takes its 20-byte header after the 8-byte message one.
  size_t buffer_len() const;
  void emit(const icmpv6::Packet<uint8_t>& packet) const;
  bool operator==(const Repr& o) const;
};

}  // namespace mld

namespace icmpv6 {

struct Repr {
  enum class Kind : uint8_t {
    DstUnreachable,
    PktTooBig,
    TimeExceeded,
    ParamProblem,
    EchoRequest,
    EchoReply,
    Ndisc,
    Mld,
  };
  Kind kind = Kind::EchoRequest;
  uint8_t code = 0;      // the errors' reason
  uint32_t mtu = 0;      // packet too big
  uint32_t pointer = 0;  // parameter problem
  ipv6::Repr header;     // the errors' contained header
  uint16_t ident = 0;    // echoes
  uint16_t seq_no = 0;   // echoes
  lib::Bytes data;       // echo data, or the contained bytes after the contained header
  ndisc::Repr ndisc;
  mld::Repr mld;

  static Result<Repr> parse(const ipv6::Address& src, const ipv6::Address& dst,
                            const Packet<const uint8_t>& packet,
                            const phy::ChecksumCapabilities& caps);
  size_t buffer_len() const;
  void emit(const ipv6::Address& src, const ipv6::Address& dst, const Packet<uint8_t>& packet,
            const phy::ChecksumCapabilities& caps) const;
  bool operator==(const Repr& o) const;
};

}  // namespace icmpv6

}  // namespace ostrel::wire
