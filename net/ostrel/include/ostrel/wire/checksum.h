// The Internet checksum (RFC 1071) and the pseudo headers of TCP, UDP and ICMPv6.
//
// Sums are the folded ones'-complement sum of the data read as big-endian 16-bit words, an
// odd last byte being the high half of a word; they are not complemented. A received
// header is valid when its sum (pseudo header included) is 0xFFFF; an outgoing checksum is
// the complement of the sum taken with the field zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "ostrel/wire/ip.h"

namespace ostrel::wire::ip::checksum {

// Sum of `bytes`, taken over 64-bit words with the carries folded at the end.
uint16_t data(lib::Bytes bytes);
// Copies src to dst (at least as long) and returns data(src): one pass for emit paths
// that copy a payload anyway.
uint16_t copy_and_sum(uint8_t* dst, const uint8_t* src, size_t len);
// Ones'-complement sum of two sums.
inline uint16_t combine(uint16_t a, uint16_t b) {
  uint32_t s = uint32_t(a) + b;
  s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

uint16_t pseudo_header_v4(const ipv4::Address& src, const ipv4::Address& dst, Protocol next_header,
                          uint32_t length);
uint16_t pseudo_header_v6(const ipv6::Address& src, const ipv6::Address& dst, Protocol next_header,
                          uint32_t length);
// By the addresses' version; addresses of different versions are a caller fault.
uint16_t pseudo_header(const Address& src, const Address& dst, Protocol next_header,
                       uint32_t length);

}  // namespace ostrel::wire::ip::checksum
