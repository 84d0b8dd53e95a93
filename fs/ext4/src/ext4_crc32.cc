#include "ext4/ext4_crc32.h"

namespace {

struct Crc32Table {
  uint32_t v[256];
};
// Slicing by 8: t[k][b] is the CRC of byte b followed by k zero bytes.
struct Crc32Slices {
  uint32_t t[8][256];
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

constexpr Crc32Slices make_crc32c_slices() {
  Crc32Slices s{};
  const Crc32Table base = make_crc32c_table();
  for (uint32_t i = 0; i < 256; i++) s.t[0][i] = base.v[i];
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++)
      s.t[k][i] = (s.t[k - 1][i] >> 8) ^ base.v[s.t[k - 1][i] & 0xFF];
  return s;
}

constexpr Crc32Table crc32c_table = make_crc32c_table();
constexpr Crc32Slices crc32c_slices = make_crc32c_slices();

// zeros.m[k] is the GF(2) matrix of feeding 2^k zero bytes to the register: column i is the
// register after those bytes from the register 1 << i.
struct ZeroOps {
  uint32_t m[32][32];
};

constexpr uint32_t apply(const uint32_t (&mat)[32], uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; v; i++, v >>= 1)
    if (v & 1) r ^= mat[i];
  return r;
}

constexpr ZeroOps make_zero_ops() {
  ZeroOps z{};
  const Crc32Table t = make_crc32c_table();
  for (int i = 0; i < 32; i++) {
    const uint32_t v = 1u << i;
    z.m[0][i] = t.v[v & 0xFF] ^ (v >> 8);
  }
  for (int k = 1; k < 32; k++)
    for (int i = 0; i < 32; i++) z.m[k][i] = apply(z.m[k - 1], z.m[k - 1][i]);
  return z;
}

constexpr ZeroOps zero_ops = make_zero_ops();
constexpr Crc16Table crc16_table = make_crc16_table();

}  // namespace

// Eight bytes per step (checksums of whole 4 KiB directory and bitmap blocks are on the
// allocation and directory paths); little-endian loads.
uint32_t ext4_crc32c(uint32_t crc, const void* buf, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (size && (reinterpret_cast<uintptr_t>(p) & 7)) {
    crc = crc32c_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    size--;
  }
  const auto& t = crc32c_slices.t;
  while (size >= 8) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    const uint32_t lo = uint32_t(w) ^ crc, hi = uint32_t(w >> 32);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) crc = crc32c_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t ext4_crc32c_delta(const uint8_t* diff, uint32_t len, uint32_t tail) {
  uint32_t crc = 0;
  for (uint32_t i = 0; i < len; i++) crc = crc32c_table.v[(crc ^ diff[i]) & 0xFF] ^ (crc >> 8);
  for (int k = 0; tail; k++, tail >>= 1)
    if (tail & 1) crc = apply(zero_ops.m[k], crc);
  return crc;
}

uint16_t ext4_bg_crc16(uint16_t crc, const void* buf, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (size--) crc = static_cast<uint16_t>(crc16_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8));
  return crc;
}
