// Text forms of IP addresses: dotted-decimal IPv4 and the IPv6 forms with "::" and an
// IPv4-mapped tail. No white space, zone suffix or brackets.
#pragma once

#include <cstddef>

#include "lib/option.h"
#include "lib/str.h"
#include "ostrel/wire/ip.h"

namespace ostrel::parsers {

// A cursor over ASCII text; every tentative step that fails restores `pos`.
class Parser {
 public:
  explicit Parser(lib::StrView text) : data_(text), pos_(0) {}

  lib::Option<wire::ipv4::Address> accept_ipv4();
  lib::Option<wire::ipv6::Address> accept_ipv6();
  bool at_end() const { return pos_ == data_.size(); }
  size_t pos() const { return pos_; }

 private:
  lib::Option<uint8_t> peek() const;
  bool accept_char(char c);
  bool accept_str(const char* s);
  lib::Option<uint8_t> accept_octet();
  lib::Option<uint16_t> accept_hex_group();

  lib::StrView data_;
  size_t pos_;
};

// The IPv4 form over the whole text, else the IPv6 form over the whole text.
lib::Option<wire::ip::Address> parse_ip_address(lib::StrView text);
lib::Option<wire::ipv4::Address> parse_ipv4_address(lib::StrView text);
lib::Option<wire::ipv6::Address> parse_ipv6_address(lib::StrView text);

}  // namespace ostrel::parsers
