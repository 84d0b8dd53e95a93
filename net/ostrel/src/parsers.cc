/*
 * Parses the text forms of IPv4 and IPv6 addresses. A cursor moves over the text, and the accept
 * functions either consume what they match or leave the cursor where it was, so a caller can try
 * one form and then another. The parse functions start a fresh cursor and also require the text to
 * be used up, so trailing characters make them fail.
 */
#include "ostrel/parsers.h"

namespace ostrel::parsers {

using wire::ipv4::Address;

lib::Option<uint8_t> Parser::peek() const {
  if (pos_ >= data_.size()) return lib::None;
  return uint8_t(data_.data()[pos_]);
}

bool Parser::accept_char(char c) {
  if (pos_ < data_.size() && data_.data()[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// A partial match is undone: looking for "::" in ":1" takes the first colon, fails on the second
// and puts the cursor back.
bool Parser::accept_str(const char* s) {
  size_t start = pos_;
  for (; *s; ++s) {
    if (!accept_char(*s)) {
      pos_ = start;
      return false;
    }
  }
  return true;
}

// One to three decimal digits, leading zeros allowed, below 256.
lib::Option<uint8_t> Parser::accept_octet() {
  size_t start = pos_;
  unsigned value = 0, digits = 0;
  // Stopping at three digits keeps the value at 999 or less. A fourth digit stays unread, so
  // "1234" yields 123 and the caller then trips over the 4.
  while (digits < 3) {
    auto c = peek();
    if (!c || *c < '0' || *c > '9') break;
    value = value * 10 + (*c - '0');
    ++pos_;
    ++digits;
  }
  if (digits == 0 || value > 255) {
    pos_ = start;
    return lib::None;
  }
  return uint8_t(value);
}

// One to four hex digits of either case.
lib::Option<uint16_t> Parser::accept_hex_group() {
  size_t start = pos_;
  unsigned value = 0, digits = 0;
  while (digits < 4) {
    auto c = peek();
    if (!c) break;
    unsigned d;
    if (*c >= '0' && *c <= '9')
      d = *c - '0';
    else if (*c >= 'a' && *c <= 'f')
      d = *c - 'a' + 10;
    else if (*c >= 'A' && *c <= 'F')
      d = *c - 'A' + 10;
    else
      break;
    value = value * 16 + d;
    ++pos_;
    ++digits;
  }
  if (digits == 0) {
    pos_ = start;
    return lib::None;
  }
  // Four hex digits are at most 0xffff, so the cast loses nothing.
  return uint16_t(value);
}

lib::Option<wire::ipv4::Address> Parser::accept_ipv4() {
  size_t start = pos_;
  uint8_t o[4];
  for (int i = 0; i < 4; ++i) {
    if (i && !accept_char('.')) {
      pos_ = start;
      return lib::None;
    }
    auto v = accept_octet();
    if (!v) {
      pos_ = start;
      return lib::None;
    }
    o[i] = *v;
  }
  return Address::new_(o[0], o[1], o[2], o[3]);
}

// Groups before "::" collect in head and those after it in tail. At the end head is laid from the
// left and tail from the right, and the gap between them stays zero.
lib::Option<wire::ipv6::Address> Parser::accept_ipv6() {
  size_t start = pos_;
  auto fail = [&]() -> lib::Option<wire::ipv6::Address> {
    pos_ = start;
    return lib::None;
  };
  uint16_t head[8], tail[6];
  int head_n = 0, tail_n = 0;
  bool double_colon = false;
  for (;;) {
    bool have_group_slot = true;
    // The double colon must be tried before the single one, which would otherwise take its first
    // half. A second "::" fails, as does one after seven groups.
    if (accept_str("::")) {
      if (double_colon || head_n >= 7) return fail();
      double_colon = true;
    } else if ((!double_colon && head_n > 0) || (double_colon && tail_n > 0)) {
      if (!accept_char(':')) return fail();
    }
    auto g = accept_hex_group();
    if (!g) {
      // Only "::" may stand without a group after it.
      if (!double_colon || tail_n > 0) return fail();
      have_group_slot = false;
    }
    if (have_group_slot) {
      if (!double_colon) {
        if (head_n >= 8) return fail();
        head[head_n++] = *g;
      } else {
        if (tail_n >= 6) return fail();
        tail[tail_n++] = *g;
      }
      if (head_n + tail_n > 8) return fail();
      // An IPv4-mapped tail: ::ffff:a.b.c.d or 0:0:0:0:0:ffff:a.b.c.d.
      bool mapped_head = !double_colon && head_n == 6 && head[5] == 0xffff;
      for (int i = 0; mapped_head && i < 5; ++i) mapped_head = head[i] == 0;
      bool mapped_tail = double_colon && tail_n == 1 && tail[0] == 0xffff;
      for (int i = 0; mapped_tail && i < head_n; ++i) mapped_tail = head[i] == 0;
      if (mapped_head || mapped_tail) {
        // Tries a dotted quad after the ffff group. If there is none, as in "::ffff:1:2", the
        // cursor returns to the colon and the loop goes on with hex groups.
        size_t save = pos_;
        lib::Option<Address> v4;
        if (accept_char(':')) v4 = accept_ipv4();
        if (v4) {
          uint16_t hi = uint16_t(v4->bytes[0] << 8 | v4->bytes[1]);
          uint16_t lo = uint16_t(v4->bytes[2] << 8 | v4->bytes[3]);
          if (mapped_head) {
            head[head_n++] = hi;
            head[head_n++] = lo;
          } else {
            tail[tail_n++] = hi;
            tail[tail_n++] = lo;
          }
          // The dotted quad ends the address.
          break;
        }
        pos_ = save;
      }
    }
    auto c = peek();
    // A missing group ends the address too, which is how "::" and "1::" finish.
    if (!c || *c != ':' || !have_group_slot) break;
  }
  if (!double_colon && head_n != 8) return fail();
  // For "1::2", head holds 1 and tail holds 2, so g[0] is 1, g[7] is 2 and the six between them
  // stay zero.
  uint16_t g[8] = {};
  for (int i = 0; i < head_n; ++i) g[i] = head[i];
  for (int i = 0; i < tail_n; ++i) g[8 - tail_n + i] = tail[i];
  return wire::ipv6::Address::from_groups(g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

lib::Option<wire::ipv4::Address> parse_ipv4_address(lib::StrView text) {
  Parser p(text);
  auto a = p.accept_ipv4();
  if (!a || !p.at_end()) return lib::None;
  return a;
}

lib::Option<wire::ipv6::Address> parse_ipv6_address(lib::StrView text) {
  Parser p(text);
  auto a = p.accept_ipv6();
  if (!a || !p.at_end()) return lib::None;
  return a;
}

// Tries IPv4 first. Text that starts with a full dotted quad but goes on can't be IPv6 either, so
// it fails at once; otherwise the IPv6 parse starts again from the beginning.
lib::Option<wire::ip::Address> parse_ip_address(lib::StrView text) {
  Parser p(text);
  if (auto v4 = p.accept_ipv4()) {
    if (!p.at_end()) return lib::None;
    return wire::ip::Address(*v4);
  }
  auto v6 = parse_ipv6_address(text);
  if (!v6) return lib::None;
  return wire::ip::Address(*v6);
}

}  // namespace ostrel::parsers
