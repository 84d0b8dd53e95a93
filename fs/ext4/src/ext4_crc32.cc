#include "ext4/ext4_crc32.h"

namespace {

struct Crc32Table {
  uint32_t v[256];
};
struct Crc16Table {
  uint16_t v[256];
};

constexpr Crc32Table make_crc32c_table() {
  Crc32Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t.v[i] = c;
  }
  return t;
}

constexpr Crc16Table make_crc16_table() {
  Crc16Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u) : c >> 1;
    t.v[i] = c;
  }
  return t;
}

constexpr Crc32Table crc32c_table = make_crc32c_table();
constexpr Crc16Table crc16_table = make_crc16_table();

}  // namespace

uint32_t ext4_crc32c(uint32_t crc, const void* buf, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (size--) crc = crc32c_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint16_t ext4_bg_crc16(uint16_t crc, const void* buf, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (size--) crc = static_cast<uint16_t>(crc16_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8));
  return crc;
}
