// DNS message parsing and query emission.
#include "ostrel/wire/dns.h"

namespace ostrel::wire::dns {

namespace {

// The bytes of the name at the front of `b` (pointers not followed) and what follows it.
Result<void> skip_name(lib::Bytes b, lib::Bytes* name, lib::Bytes* rest) {
  // Walks from length byte to length byte until a zero byte or a pointer, either of which ends the
  // name. For 03 'w' 'w' 'w' 00, i goes 0, 4, 5, so name takes five bytes and rest starts at index
  // 5. On failure neither output is written.
  size_t i = 0;
  for (;;) {
    if (i >= b.size()) return lib::Err(Error{});
    uint8_t len = b[i];
    if (len == 0) {
      i += 1;
      break;
    }
    // A pointer takes two bytes and closes the name, so what follows it is already the next field.
    if ((len & 0xC0) == 0xC0) {
      if (b.size() - i < 2) return lib::Err(Error{});
      i += 2;
      break;
    }
    // Top bits 01 and 10 mark neither a label nor a pointer. Past this test len is at most 63.
    if (len & 0xC0) return lib::Err(Error{});
    if (b.size() - i - 1 < len) return lib::Err(Error{});
    i += 1 + size_t(len);
  }
  *name = b.slice_to(i);
  *rest = b.slice_from(i);
  return lib::Ok();
}

}  // namespace

lib::fmt::Result Opcode::fmt_debug(lib::fmt::Formatter& f) const {
  switch (number) {
    case Query:
      return f.write_str("Query");
    case Status:
      return f.write_str("Status");
    default:
      return f.write_fmt("Unknown({})", number);
  }
}

lib::fmt::Result Rcode::fmt_debug(lib::fmt::Formatter& f) const {
  static constexpr const char* names[] = {"NoError", "FormErr", "ServFail", "NXDomain",
                                          "NotImp",  "Refused", "YXDomain", "YXRRSet",
                                          "NXRRSet", "NotAuth", "NotZone"};
  // The index is the code itself, so the order of the names matters: 3 prints NXDomain, while 11
  // is past the end and prints Unknown(11).
  if (number < sizeof names / sizeof names[0]) return f.write_str(names[number]);
  return f.write_fmt("Unknown({})", number);
}

lib::fmt::Result Type::fmt_debug(lib::fmt::Formatter& f) const {
  switch (number) {
    case A:
      return f.write_str("A");
    case Ns:
      return f.write_str("Ns");
    case Cname:
      return f.write_str("Cname");
    case Soa:
      return f.write_str("Soa");
    case Aaaa:
      return f.write_str("Aaaa");
    default:
      return f.write_fmt("Unknown({})", number);
  }
}

// Turns start into an offset, since pointers count from the first byte of the message. start must
// be a view into the same storage; a separate copy of the name panics.
NameIter::NameIter(lib::Bytes message, lib::Bytes start) : msg_(message) {
  const uint8_t* b = message.data();
  const uint8_t* s = start.data();
  if (s < b || s > b + message.size() || start.size() > size_t(b + message.size() - s))
    LIB_PANIC("name outside its message");
  pos_ = size_t(s - b);
  // limit_ ends the run of bytes being read; bound_ is the exclusive ceiling for the next pointer
  // target.
  limit_ = pos_ + start.size();
  bound_ = message.size();
}

// Hands out one label per call, without its length byte. False means the name has ended, and later
// calls return false again. An error leaves done_ unset, so the caller must stop on it.
Result<bool> NameIter::next(lib::Bytes* label) {
  if (done_) return false;
  for (;;) {
    if (pos_ >= limit_) return lib::Err(Error{});
    uint8_t len = msg_[pos_];
    if (len == 0) {
      done_ = true;
      return false;
    }
    switch (len & 0xC0) {
      case 0x00:
        if (limit_ - pos_ - 1 < len) return lib::Err(Error{});
        *label = msg_.slice(pos_ + 1, pos_ + 1 + len);
        pos_ += 1 + size_t(len);
        return true;
      case 0xC0: {
        if (limit_ - pos_ < 2) return lib::Err(Error{});
        // Six low bits and the next byte form a 14-bit offset: C0 0C gives 12, just past the DNS
        // header.
        size_t off = size_t(len & 0x3F) << 8 | msg_[pos_ + 1];
        // A target must lie before the current position and below the previous target, so bound_
        // shrinks with each jump and a loop of pointers ends in an error.
        if (off >= bound_ || off >= pos_) return lib::Err(Error{});
        // limit_ takes the old bound_ before that is lowered. With pointers to 40 and then 12,
        // labels read from 12 must end before 40.
        limit_ = bound_;
        bound_ = off;
        pos_ = off;
        continue;
      }
      default:
        return lib::Err(Error{});
    }
  }
}

// name keeps its wire bytes, so a pointer in it needs NameIter and the whole message to resolve.
// rest is set only on success.
Result<Question> Question::parse(lib::Bytes bytes, lib::Bytes* rest) {
  Question q;
  lib::Bytes after;
  TRY(skip_name(bytes, &q.name, &after));
  if (after.size() < 4) return lib::Err(Error{});
  q.type_ = Type::from_number(get_be16(after, 0));
  if (get_be16(after, 2) != CLASS_IN) return lib::Err(Error{});
  *rest = after.slice_from(4);
  return q;
}

// buf needs name.size() + 4 bytes. The name goes out as stored, so it must already be in wire
// form, terminator included.
void Question::emit(lib::MutBytes buf) const {
  detail::copy_into(buf, name);
  put_be16(buf, name.size(), type_.number);
  put_be16(buf, name.size() + 2, CLASS_IN);
}

// Ten fixed bytes follow the name: type at 0, class at 2, TTL at 4, data length at 8. An A record
// therefore leaves rest 14 bytes into after.
Result<Record> Record::parse(lib::Bytes bytes, lib::Bytes* rest) {
  Record r;
  lib::Bytes after;
  TRY(skip_name(bytes, &r.name, &after));
  if (after.size() < 10) return lib::Err(Error{});
  Type type = Type::from_number(get_be16(after, 0));
  if (get_be16(after, 2) != CLASS_IN) return lib::Err(Error{});
  r.ttl = get_be32(after, 4);
  size_t len = get_be16(after, 8);
  if (after.size() - 10 < len) return lib::Err(Error{});
  lib::Bytes data = after.slice(10, 10 + len);
  switch (type.number) {
    case Type::A:
      if (len != 4) return lib::Err(Error{});
      r.data.kind = RecordData::Kind::A;
      r.data.a = ipv4::Address::from_bytes(data);
      break;
    case Type::Aaaa:
      if (len != 16) return lib::Err(Error{});
      r.data.kind = RecordData::Kind::Aaaa;
      r.data.aaaa = ipv6::Address::from_bytes(data);
      break;
    // The target stays raw because it may end in a pointer; it is not checked as a name here.
    case Type::Cname:
      r.data.kind = RecordData::Kind::Cname;
      r.data.data = data;
      break;
    // Other types are kept rather than refused, so the caller can step over them through rest.
    default:
      r.data.kind = RecordData::Kind::Other;
      r.data.type_ = type;
      r.data.data = data;
      break;
  }
  *rest = after.slice_from(10 + len);
  return r;
}

namespace {

// Prints just the member that kind selects. It holds a reference, so it must not outlive the
// record.
struct DataDebug {
  const RecordData& d;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    switch (d.kind) {
      case RecordData::Kind::A:
        return f.debug_tuple("A").field(d.a).finish();
      case RecordData::Kind::Aaaa:
        return f.debug_tuple("Aaaa").field(d.aaaa).finish();
      case RecordData::Kind::Cname:
        return f.debug_tuple("Cname").field(d.data).finish();
      case RecordData::Kind::Other:
        return f.debug_tuple("Other").field(d.type_).field(d.data).finish();
    }
    return lib::Ok();
  }
};

}  // namespace

lib::fmt::Result Record::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("Record")
      .field("name", name)
      .field("ttl", ttl)
      .field("data", DataDebug{data})
      .finish();
}

// The counts announce one question and no records, matching the single question written after the
// header.
void Repr::emit(const Packet<uint8_t>& p) const {
  p.set_transaction_id(transaction_id);
  p.set_flags_opcode(flags, opcode);
  p.set_counts(1, 0, 0, 0);
  question.emit(p.payload_mut());
}

}  // namespace ostrel::wire::dns
