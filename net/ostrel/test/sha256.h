// SHA-256 (FIPS 180-4) for checking transfers in tests and rigs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel_test {

// The digest of the bytes given to `update`, as lower-case hexadecimal.
class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* p, size_t n);
  std::string hex();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace ostrel_test
