/*
 * Converts UUIDs between the raw TEE_UUID struct and the hyphenated 36-character text. Both
 * directions pass through a 16-byte array with the three integer fields in big-endian order, so
 * the text does not depend on the machine's byte order. Output is lowercase while parsing takes
 * either case, so a parsed UUID may print differently from its source.
 */
#include "tee_kernel/uuid.h"

namespace tee_kernel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Positions of the hyphens in the text form.
constexpr bool is_hyphen_pos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UuidText Uuid::to_text() const {
  uint8_t b[16];
  b[0] = uint8_t(raw.timeLow >> 24);
  b[1] = uint8_t(raw.timeLow >> 16);
  b[2] = uint8_t(raw.timeLow >> 8);
  b[3] = uint8_t(raw.timeLow);
  b[4] = uint8_t(raw.timeMid >> 8);
  b[5] = uint8_t(raw.timeMid);
  b[6] = uint8_t(raw.timeHiAndVersion >> 8);
  b[7] = uint8_t(raw.timeHiAndVersion);
  for (size_t i = 0; i < 8; i++) b[8 + i] = raw.clockSeqAndNode[i];
  UuidText t;
  size_t pos = 0;
  for (size_t i = 0; i < 16; i++) {
    // The hyphen is tested on the output position before each byte pair: after four bytes pos is
    // 8, so the first one goes there.
    if (is_hyphen_pos(pos)) t.bytes[pos++] = '-';
    t.bytes[pos++] = HEX[b[i] >> 4];
    t.bytes[pos++] = HEX[b[i] & 0xf];
  }
  return t;
}

TeeResult<tee_raw_sys::TEE_UUID> Uuid::parse_str(lib::StrView text) {
  if (text.size() != UUID_TEXT_LEN) return lib::Err(TeeError::BadFormat);
  uint8_t b[16];
  size_t n = 0;
  for (size_t i = 0; i < UUID_TEXT_LEN;) {
    if (is_hyphen_pos(i)) {
      if (text.data()[i] != '-') return lib::Err(TeeError::BadFormat);
      i++;
      continue;
    }
    const int hi = hex_value(text.data()[i]);
    // Reading i + 1 stays inside the text: the digit groups between hyphens have even lengths, so
    // a pair starts at 34 at the latest.
    const int lo = hex_value(text.data()[i + 1]);
    if (hi < 0 || lo < 0) return lib::Err(TeeError::BadFormat);
    b[n++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  tee_raw_sys::TEE_UUID u;
  // Widening to 32 bits before the shift keeps a top byte of 0x80 or more from being shifted into
  // the sign bit of an int.
  u.timeLow = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  u.timeMid = uint16_t(b[4] << 8 | b[5]);
  u.timeHiAndVersion = uint16_t(b[6] << 8 | b[7]);
  for (size_t i = 0; i < 8; i++) u.clockSeqAndNode[i] = b[8 + i];
  return u;
}

lib::fmt::Result Uuid::fmt_display(lib::fmt::Formatter& f) const {
  return f.write_str(to_text().as_str());
}

lib::fmt::Result UuidText::fmt_display(lib::fmt::Formatter& f) const {
  return f.write_str(as_str());
}

lib::fmt::Result UuidText::fmt_debug(lib::fmt::Formatter& f) const {
  return f.write_fmt("{:?}", as_str());
}

UuidText nil_uuid_text() { return Uuid{}.to_text(); }

}  // namespace tee_kernel
