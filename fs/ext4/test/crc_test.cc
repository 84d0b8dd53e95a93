#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ext4/ext4_crc32.h"

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t (*f)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = f(i);
  return v;
}

// RFC 3720, B.4: the CRC-32C of each buffer (final value, i.e. after inversion).
TEST(Crc32c, Rfc3720Vectors) {
  const uint8_t read_pdu[48] = {0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                0x00, 0x18, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
  } cases[] = {
      {"32 zeros", bytes(32, [](size_t) -> uint8_t { return 0; }), 0x8A9136AA},
      {"32 ones", bytes(32, [](size_t) -> uint8_t { return 0xFF; }), 0x62A8AB43},
      {"incrementing", bytes(32, [](size_t i) { return static_cast<uint8_t>(i); }), 0x46DD794E},
      {"decrementing", bytes(32, [](size_t i) { return static_cast<uint8_t>(31 - i); }),
       0x113FDB5C},
      {"iSCSI read PDU", std::vector<uint8_t>(read_pdu, read_pdu + 48), 0xD9963A56},
  };
  for (const Case& c : cases) {
    // The engine's CRC has no final inversion; metadata seeds it with 0xFFFFFFFF.
    EXPECT_EQ(~ext4_crc32c(0xFFFFFFFFu, c.data.data(), c.data.size()), c.crc) << c.name;
  }
}

TEST(Crc32c, ContinuesAcrossPieces) {
  const char* s = "123456789";
  EXPECT_EQ(~ext4_crc32c(0xFFFFFFFFu, s, 9), 0xE3069283u);  // CRC-32C check value
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, s, 4);
  EXPECT_EQ(~ext4_crc32c(c, s + 4, 5), 0xE3069283u);
  EXPECT_EQ(ext4_crc32c(0x1234u, s, 0), 0x1234u);
}

// Changing bytes anywhere in a 4 KiB block (at any alignment, up to its very end) changes the
// sum by exactly the delta of the changed bytes.
TEST(Crc32c, DeltaOfChangedBytes) {
  std::vector<uint8_t> m(4096);
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (auto& b : m) b = uint8_t(next() >> 16);
  const uint32_t seed = ext4_crc32c(0xFFFFFFFFu, "0123456789abcdef", 16);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t pos = next() % 4096, want = 1 + next() % 64;
    const uint32_t len = want < 4096 - pos ? want : 4096 - pos;
    std::vector<uint8_t> n = m, diff(len);
    for (uint32_t i = 0; i < len; ++i) n[pos + i] ^= (diff[i] = uint8_t(next() >> 8));
    const uint32_t before = ext4_crc32c(seed, m.data(), 4096);
    EXPECT_EQ(before ^ ext4_crc32c_delta(diff.data(), len, 4096 - pos - len),
              ext4_crc32c(seed, n.data(), 4096))
        << pos << "+" << len;
  }
}

TEST(Crc16, KnownAnswers) {
  const char* s = "123456789";
  EXPECT_EQ(ext4_bg_crc16(0, s, 9), 0xBB3D);       // CRC-16/ARC
  EXPECT_EQ(ext4_bg_crc16(0xFFFF, s, 9), 0x4B37);  // CRC-16/MODBUS: same table, seed ~0
  uint16_t c = ext4_bg_crc16(0xFFFF, s, 5);
  EXPECT_EQ(ext4_bg_crc16(c, s + 5, 4), 0x4B37);
}

}  // namespace
