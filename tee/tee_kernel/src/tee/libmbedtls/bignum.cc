/*
 * Wraps mbedtls big integers for the rest of the kernel, turning library failures into TeeError
 * values. Conversions from bytes and copies between BigNums build a temporary and move it into
 * place, so a failure leaves the destination as it was. Byte strings are big-endian.
 */
#include "tee_kernel/bignum.h"

#include <utility>

#include "tee_kernel/secret.h"

namespace tee_kernel {

namespace {
constexpr size_t kMaxReservedBits = 4096;
constexpr size_t kLimbBits = 8 * sizeof(mbedtls_mpi_uint);
}  // namespace

TeeResult<BigNum> BigNum::create(uint32_t value) {
  BigNum b;
  if (mbedtls_mpi_lset(b.mpi(), static_cast<mbedtls_mpi_sint>(value)) != 0) {
    return lib::Err(TeeError::Generic);
  }
  return b;
}

TeeResult<BigNum> crypto_bignum_allocate(size_t size_bits) {
  BigNum b;
  // A larger request is not an error: it reserves 4096 bits.
  const size_t bits = size_bits < kMaxReservedBits ? size_bits : kMaxReservedBits;
  // Rounds up to whole limbs: with 64-bit limbs, 521 bits need (521 + 63) / 64 = 9.
  const size_t limbs = (bits + kLimbBits - 1) / kLimbBits;
  if (limbs > 0 && mbedtls_mpi_grow(b.mpi(), limbs) != 0) return lib::Err(TeeError::OutOfMemory);
  return b;
}

TeeResult<void> crypto_bignum_bin2bn(lib::Slice<const uint8_t> from, BigNum& to) {
  BigNum n;
  if (mbedtls_mpi_read_binary(n.mpi(), from.data(), from.size()) != 0) {
    return lib::Err(TeeError::BadParameters);
  }
  to = std::move(n);
  return lib::Ok();
}

// Writes the shortest form at the start of the buffer, without padding; zero has no bytes and
// writes nothing. Callers needing the length take it from crypto_bignum_num_bytes.
TeeResult<void> crypto_bignum_bn2bin(const BigNum& from, lib::Slice<uint8_t> to) {
  const size_t n = crypto_bignum_num_bytes(from);
  if (to.size() < n) return lib::Err(TeeError::ShortBuffer);
  if (n == 0) return lib::Ok();
  if (mbedtls_mpi_write_binary(from.mpi(), to.data(), n) != 0) return lib::Err(TeeError::Generic);
  return lib::Ok();
}

TeeResult<void> crypto_bignum_copy(BigNum& to, const BigNum& from) {
  if (&to == &from) return lib::Ok();
  BigNum n;
  if (mbedtls_mpi_copy(n.mpi(), from.mpi()) != 0) return lib::Err(TeeError::OutOfMemory);
  to = std::move(n);
  return lib::Ok();
}

// Unlike crypto_bignum_copy, this writes straight into the destination and returns the raw mbedtls
// code.
int crypto_bignum_copy_from_mpi(BigNum& to, const mbedtls_mpi& from) {
  return mbedtls_mpi_copy(to.mpi(), &from);
}

int crypto_bignum_compare(const BigNum& a, const BigNum& b) {
  const int c = mbedtls_mpi_cmp_mpi(a.mpi(), b.mpi());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t crypto_bignum_num_bits(const BigNum& a) { return mbedtls_mpi_bitlen(a.mpi()); }

size_t crypto_bignum_num_bytes(const BigNum& a) { return mbedtls_mpi_size(a.mpi()); }

// Wipes the limbs but keeps them allocated; zero limbs with sign 1 are a valid 0.
void crypto_bignum_clear(BigNum& a) {
  mbedtls_mpi* m = a.mpi();
  secure_wipe(m->p, m->n * sizeof(mbedtls_mpi_uint));
  m->s = 1;
}

void crypto_bignum_free(BigNum&& a) { BigNum gone(std::move(a)); }

}  // namespace tee_kernel
