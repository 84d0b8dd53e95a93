// Key material of a TEE object: TeeCryptObj, a tagged union of an RSA key pair, an RSA public
// key, an ECC key pair, an ECC public key, a secret value, or nothing. `create` makes it
// empty for an object type and a maximum key size. Every block that held key bytes is
// wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "tee_kernel/bignum.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

// GlobalPlatform object types that carry key material.
namespace tee_type {
inline constexpr uint32_t AES = 0xA0000010;
inline constexpr uint32_t DES = 0xA0000011;
inline constexpr uint32_t DES3 = 0xA0000013;
inline constexpr uint32_t SM4 = 0xA0000014;
inline constexpr uint32_t HMAC_MD5 = 0xA0000001;
inline constexpr uint32_t HMAC_SHA1 = 0xA0000002;
inline constexpr uint32_t HMAC_SHA224 = 0xA0000003;
inline constexpr uint32_t HMAC_SHA256 = 0xA0000004;
inline constexpr uint32_t HMAC_SHA384 = 0xA0000005;
inline constexpr uint32_t HMAC_SHA512 = 0xA0000006;
inline constexpr uint32_t HMAC_SM3 = 0xA0000007;
inline constexpr uint32_t GENERIC_SECRET = 0xA0000000;
inline constexpr uint32_t RSA_PUBLIC_KEY = 0xA0000030;
inline constexpr uint32_t RSA_KEYPAIR = 0xA1000030;
inline constexpr uint32_t ECDSA_PUBLIC_KEY = 0xA0000041;
inline constexpr uint32_t ECDSA_KEYPAIR = 0xA1000041;
inline constexpr uint32_t ECDH_PUBLIC_KEY = 0xA0000042;
inline constexpr uint32_t ECDH_KEYPAIR = 0xA1000042;
inline constexpr uint32_t SM2_DSA_PUBLIC_KEY = 0xA0000045;
inline constexpr uint32_t SM2_DSA_KEYPAIR = 0xA1000045;
inline constexpr uint32_t SM2_KEP_PUBLIC_KEY = 0xA0000046;
inline constexpr uint32_t SM2_KEP_KEYPAIR = 0xA1000046;
inline constexpr uint32_t SM2_PKE_PUBLIC_KEY = 0xA0000047;
inline constexpr uint32_t SM2_PKE_KEYPAIR = 0xA1000047;
inline constexpr uint32_t DATA = 0xA00000BF;
}  // namespace tee_type

inline constexpr uint32_t TEE_ECC_CURVE_25519 = 0x300;
inline constexpr uint32_t TEE_ECC_CURVE_SM2 = 0x400;

struct RsaKeypair {
  BigNum e, d, n, p, q, qp, dp, dq;
  static TeeResult<RsaKeypair> create(uint32_t key_type, size_t key_size_bits);
};

struct RsaPublicKey {
  BigNum e, n;
  static TeeResult<RsaPublicKey> create(uint32_t key_type, size_t key_size_bits);
};

struct EccKeypair {
  BigNum d, x, y;
  uint32_t curve = 0;
  static TeeResult<EccKeypair> create(uint32_t key_type, size_t key_size_bits);
};

struct EccPublicKey {
  BigNum x, y;
  uint32_t curve = 0;
  static TeeResult<EccPublicKey> create(uint32_t key_type, size_t key_size_bits);
};

// The head of a secret-value block; `alloc_size` key bytes follow it directly.
struct TeeCrypObjSecret {
  uint32_t key_size;    // key bytes held (0 until set or generated)
  uint32_t alloc_size;  // capacity of the key area
};

// Owner of one secret-value block (head and key area in one allocation). Dropping it wipes
// the whole block before freeing it.
class TeeCrypObjSecretWrapper {
 public:
  struct Layout {
    size_t size;
    size_t align;
  };
  // A block with key_size 0 and room for `alloc_size` bytes (zeroed); OutOfMemory.
  static TeeResult<TeeCrypObjSecretWrapper> create(size_t alloc_size);
  TeeCrypObjSecretWrapper(TeeCrypObjSecretWrapper&& o) noexcept : layout_(o.layout_), ptr_(o.ptr_) {
    o.ptr_ = nullptr;
  }
  TeeCrypObjSecretWrapper& operator=(TeeCrypObjSecretWrapper&&) = delete;
  TeeCrypObjSecretWrapper(const TeeCrypObjSecretWrapper&) = delete;
  ~TeeCrypObjSecretWrapper();

  TeeCrypObjSecret& head() { return *reinterpret_cast<TeeCrypObjSecret*>(ptr_); }
  const TeeCrypObjSecret& head() const { return *reinterpret_cast<const TeeCrypObjSecret*>(ptr_); }
  // The whole key area (alloc_size bytes).
  lib::Slice<uint8_t> key_area() { return {ptr_ + sizeof(TeeCrypObjSecret), head().alloc_size}; }
  lib::Slice<const uint8_t> key() const {
    return {ptr_ + sizeof(TeeCrypObjSecret), head().key_size};
  }
  Layout layout() const { return layout_; }

 private:
  TeeCrypObjSecretWrapper(Layout layout, uint8_t* ptr) : layout_(layout), ptr_(ptr) {}
  Layout layout_;
  uint8_t* ptr_;
};

class TeeCryptObj {
 public:
  enum class Kind : uint8_t { RsaKeypair, RsaPublicKey, EccKeypair, EccPublicKey, ObjSecret, None };

  // Empty material for an object type (NotSupported outside the table) sized for
  // `key_size_bits` (the object's maximum key size).
  static TeeResult<TeeCryptObj> create(uint32_t key_type, size_t key_size_bits);

  TeeCryptObj() : kind_(Kind::None) {}
  TeeCryptObj(RsaKeypair&& v);
  TeeCryptObj(RsaPublicKey&& v);
  TeeCryptObj(EccKeypair&& v);
  TeeCryptObj(EccPublicKey&& v);
  TeeCryptObj(TeeCrypObjSecretWrapper&& v);
  TeeCryptObj(TeeCryptObj&& o) noexcept;
  TeeCryptObj& operator=(TeeCryptObj&& o) noexcept;
  TeeCryptObj(const TeeCryptObj&) = delete;
  TeeCryptObj& operator=(const TeeCryptObj&) = delete;
  ~TeeCryptObj() { destroy(); }

  Kind kind() const { return kind_; }
  // The variant's value; the kind must match (checked).
  RsaKeypair& rsa_keypair();
  RsaPublicKey& rsa_public_key();
  EccKeypair& ecc_keypair();
  EccPublicKey& ecc_public_key();
  TeeCrypObjSecretWrapper& obj_secret();

 private:
  void destroy();
  void move_from(TeeCryptObj&& o);
  Kind kind_;
  union {
    RsaKeypair rsa_keypair_;
    RsaPublicKey rsa_public_key_;
    EccKeypair ecc_keypair_;
    EccPublicKey ecc_public_key_;
    TeeCrypObjSecretWrapper obj_secret_;
  };
};

}  // namespace tee_kernel
