// BigNum: a non-negative arbitrary-precision integer over Mbed TLS's mbedtls_mpi, the type
// of every RSA and ECC key component. Byte strings are big-endian. Dropping a BigNum frees
// it with mbedtls_mpi_free, which wipes the digits first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "mbedtls/bignum.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

class BigNum {
 public:
  // Zero, with no digits reserved.
  BigNum() { mbedtls_mpi_init(&mpi_); }
  // A number equal to `value`; Generic when the digits cannot be allocated.
  static TeeResult<BigNum> create(uint32_t value);
  BigNum(BigNum&& o) noexcept {
    mbedtls_mpi_init(&mpi_);
    mbedtls_mpi_swap(&mpi_, &o.mpi_);
  }
  BigNum& operator=(BigNum&& o) noexcept {
    if (this != &o) mbedtls_mpi_swap(&mpi_, &o.mpi_);
    o.reset();
    return *this;
  }
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;
  ~BigNum() { mbedtls_mpi_free(&mpi_); }

  bool operator==(const BigNum& o) const { return mbedtls_mpi_cmp_mpi(&mpi_, &o.mpi_) == 0; }

  mbedtls_mpi* mpi() { return &mpi_; }
  const mbedtls_mpi* mpi() const { return &mpi_; }
  // Digits currently reserved (64-bit each).
  size_t capacity_limbs() const { return mpi_.n; }

 private:
  void reset() {
    mbedtls_mpi_free(&mpi_);
    mbedtls_mpi_init(&mpi_);
  }
  mbedtls_mpi mpi_;
};

// Zero with room for min(size_bits, 4096) bits, in whole 64-bit digits; OutOfMemory.
TeeResult<BigNum> crypto_bignum_allocate(size_t size_bits);
// `to` = the number the big-endian bytes spell (empty: zero). BadParameters leaves `to`
// unchanged.
TeeResult<void> crypto_bignum_bin2bn(lib::Slice<const uint8_t> from, BigNum& to);
// The minimal big-endian form of `from` (nothing for zero) at the start of `to`; bytes
// beyond it are left alone. ShortBuffer, with nothing written, when `to` is shorter.
TeeResult<void> crypto_bignum_bn2bin(const BigNum& from, lib::Slice<uint8_t> to);
// `to` becomes an independent copy of `from`; OutOfMemory leaves `to` unchanged.
TeeResult<void> crypto_bignum_copy(BigNum& to, const BigNum& from);
// Mbed TLS's copy into `to`; its status.
int crypto_bignum_copy_from_mpi(BigNum& to, const mbedtls_mpi& from);
// -1, 0 or 1.
int crypto_bignum_compare(const BigNum& a, const BigNum& b);
size_t crypto_bignum_num_bits(const BigNum& a);
size_t crypto_bignum_num_bytes(const BigNum& a);
// Zero, keeping the reserved digits (which are wiped).
void crypto_bignum_clear(BigNum& a);
void crypto_bignum_free(BigNum&& a);

}  // namespace tee_kernel
