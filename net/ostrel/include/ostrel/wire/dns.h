// DNS messages (RFC 1035) as the stack's resolver uses them: the 12-byte header, questions,
// answer records and names with compression pointers; queries are emitted with one question.
#pragma once

#include "ostrel/wire/ip.h"
#include "ostrel/wire/view.h"

namespace ostrel::wire::dns {

inline constexpr size_t HEADER_LEN = 12;
// The class every question and record must carry: IN.
inline constexpr uint16_t CLASS_IN = 1;

struct Opcode {
  enum Kind : uint8_t { Query = 0, Status = 1 };
  uint8_t number = 0;
  constexpr Opcode() = default;
  constexpr Opcode(Kind k) : number(k) {}
  static constexpr Opcode from_number(uint8_t n) {
    Opcode o;
    o.number = n;
    return o;
  }
  constexpr bool operator==(const Opcode&) const = default;
  // "Query", "Status" or "Unknown(n)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_debug(f); }
};

// The flag bits at their places in the flags word.
namespace flags {
inline constexpr uint16_t RESPONSE = 0x8000, AUTHORITATIVE = 0x0400, TRUNCATED = 0x0200,
                          RECURSION_DESIRED = 0x0100, RECURSION_AVAILABLE = 0x0080,
                          AUTHENTIC_DATA = 0x0020, CHECK_DISABLED = 0x0010;
inline constexpr uint16_t ALL = 0x87B0;
}  // namespace flags

struct Rcode {
  enum Kind : uint8_t {
    NoError = 0,
    FormErr = 1,
    ServFail = 2,
    NXDomain = 3,
    NotImp = 4,
    Refused = 5,
    YXDomain = 6,
    YXRRSet = 7,
    NXRRSet = 8,
    NotAuth = 9,
    NotZone = 10,
  };
  uint8_t number = 0;
  constexpr Rcode() = default;
  constexpr Rcode(Kind k) : number(k) {}
  static constexpr Rcode from_number(uint8_t n) {
    Rcode r;
    r.number = n;
    return r;
  }
  constexpr bool operator==(const Rcode&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

struct Type {
  enum Kind : uint16_t { A = 1, Ns = 2, Cname = 5, Soa = 6, Aaaa = 28 };
  uint16_t number = 0;
  constexpr Type() = default;
  constexpr Type(Kind k) : number(k) {}
  static constexpr Type from_number(uint16_t n) {
    Type t;
    t.number = n;
    return t;
  }
  constexpr bool operator==(const Type&) const = default;
  // "A", "Ns", "Cname", "Soa", "Aaaa" or "Unknown(n)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_debug(f); }
};

// The labels of a name inside a message, following compression pointers. Every pointer must
// lead strictly backwards (below its own offset and below every pointer followed before),
// so each walk ends.
class NameIter {
 public:
  // `start` lies inside `message`; another slice is a caller fault.
  NameIter(lib::Bytes message, lib::Bytes start);
  // The next label into `*label`: true, false at the end of the name, or the error.
  Result<bool> next(lib::Bytes* label);

 private:
  lib::Bytes msg_;
  size_t pos_;    // offset of the next length byte
  size_t limit_;  // reading stops here
  size_t bound_;  // a pointer must lead below this
  bool done_ = false;
};

template <class T = const uint8_t>
class Packet : public View<T> {
  using V = View<T>;

 public:
  using V::V;
  static Result<Packet> new_checked(lib::Slice<T> b) { return checked_view<Packet>(b); }
  Result<void> check_len() const {
    if (V::len() < HEADER_LEN) return lib::Err(Error{});
    return lib::Ok();
  }
  uint16_t transaction_id() const { return V::be16(0); }
  uint16_t flags() const { return V::be16(2) & flags::ALL; }
  Opcode opcode() const { return Opcode::from_number(uint8_t((V::be16(2) >> 11) & 0x0F)); }
  // Needs at least 4 bytes.
  Rcode rcode() const { return Rcode::from_number(V::u8(3) & 0x0F); }
  uint16_t question_count() const { return V::be16(4); }
  uint16_t answer_record_count() const { return V::be16(6); }
  uint16_t authority_record_count() const { return V::be16(8); }
  uint16_t additional_record_count() const { return V::be16(10); }
  lib::Bytes payload() const { return from(V::ro(), HEADER_LEN); }
  // The labels of the name starting at `bytes`, a part of this message.
  NameIter parse_name(lib::Bytes bytes) const { return NameIter(V::ro(), bytes); }

  void set_transaction_id(uint16_t v) const requires V::kMutable { V::set_be16(0, v); }
  // The flags word: flags, the opcode in its four bits, zero reserved bit and response code.
  void set_flags_opcode(uint16_t f, Opcode op) const requires V::kMutable {
    V::set_be16(2, uint16_t((f & flags::ALL) | uint16_t(op.number & 0x0F) << 11));
  }
  void set_counts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) const requires V::kMutable {
    V::set_be16(4, qd);
    V::set_be16(6, an);
    V::set_be16(8, ns);
    V::set_be16(10, ar);
  }
  lib::MutBytes payload_mut() const requires V::kMutable { return from_mut(V::rw(), HEADER_LEN); }
};

// A question: the name as it stands in the message (up to and including its terminating
// zero or its first pointer) and the type; the class is IN.
struct Question {
  lib::Bytes name;
  Type type_;

  // The question at the front of `bytes`; `*rest` gets what follows its class.
  static Result<Question> parse(lib::Bytes bytes, lib::Bytes* rest);
  size_t buffer_len() const { return name.size() + 4; }
  void emit(lib::MutBytes buf) const;
};

struct RecordData {
  enum class Kind : uint8_t { A, Aaaa, Cname, Other };
  Kind kind = Kind::Other;
  ipv4::Address a;
  ipv6::Address aaaa;
  Type type_;       // Other
  lib::Bytes data;  // Cname: the target name in wire form; Other: the raw data
};

struct Record {
  lib::Bytes name;
  uint32_t ttl = 0;
  RecordData data;

  // The record at the front of `bytes`; `*rest` gets what follows its data.
  static Result<Record> parse(lib::Bytes bytes, lib::Bytes* rest);
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// An outgoing query with one question.
struct Repr {
  uint16_t transaction_id = 0;
  Opcode opcode;
  uint16_t flags = 0;
  Question question;

  size_t buffer_len() const { return HEADER_LEN + question.buffer_len(); }
  void emit(const Packet<uint8_t>& packet) const;
};

}  // namespace ostrel::wire::dns
