/*
 * Builds and owns the key material behind a key object: given a key type and size, it allocates
 * zeroed secret storage or the big numbers an RSA or ECC key needs. TeeCryptObj is a hand-made
 * tagged union, where kind_ names the one member that is alive. The create functions build a part
 * first and then move it into the union, so a failed allocation surfaces as an error before any
 * object exists. Construction, move and destroy must keep kind_ and the live member in step,
 * because the accessors and the cleanup rely on nothing else.
 */
#include "tee_kernel/crypt_obj.h"

#include <new>
#include <utility>

#include "lib/alloc.h"
#include "lib/panic.h"
#include "tee_kernel/secret.h"

namespace tee_kernel {

namespace {

// Covers the public and key pair forms of all three SM2 uses, since both ECC create functions use
// it to choose the curve.
bool is_sm2_type(uint32_t key_type) {
  switch (key_type) {
    case tee_type::SM2_DSA_PUBLIC_KEY:
    case tee_type::SM2_KEP_PUBLIC_KEY:
    case tee_type::SM2_PKE_PUBLIC_KEY:
    case tee_type::SM2_DSA_KEYPAIR:
    case tee_type::SM2_KEP_KEYPAIR:
    case tee_type::SM2_PKE_KEYPAIR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The type argument is unused because the size alone decides the allocations. TRY returns on the
// first failure, so a caller gets all three numbers or an error.
TeeResult<RsaKeypair> RsaKeypair::create(uint32_t, size_t key_size_bits) {
  RsaKeypair k;
  k.e = TRY(crypto_bignum_allocate(key_size_bits));
  k.d = TRY(crypto_bignum_allocate(key_size_bits));
  k.n = TRY(crypto_bignum_allocate(key_size_bits));
  return k;
}

TeeResult<RsaPublicKey> RsaPublicKey::create(uint32_t, size_t key_size_bits) {
  RsaPublicKey k;
  k.e = TRY(crypto_bignum_allocate(key_size_bits));
  k.n = TRY(crypto_bignum_allocate(key_size_bits));
  return k;
}

// The type is checked before anything is allocated, so a type that is not an ECC key pair costs no
// memory and yields NotImplemented.
TeeResult<EccKeypair> EccKeypair::create(uint32_t key_type, size_t key_size_bits) {
  switch (key_type) {
    case tee_type::ECDSA_KEYPAIR:
    case tee_type::ECDH_KEYPAIR:
    case tee_type::SM2_DSA_KEYPAIR:
    case tee_type::SM2_KEP_KEYPAIR:
    case tee_type::SM2_PKE_KEYPAIR:
      break;
    default:
      return lib::Err(TeeError::NotImplemented);
  }
  EccKeypair k;
  k.d = TRY(crypto_bignum_allocate(key_size_bits));
  k.x = TRY(crypto_bignum_allocate(key_size_bits));
  k.y = TRY(crypto_bignum_allocate(key_size_bits));
  // The SM2 types fix their curve by themselves. ECDSA and ECDH types do not say which curve is
  // meant, so the field starts at 0.
  k.curve = is_sm2_type(key_type) ? TEE_ECC_CURVE_SM2 : 0;
  return k;
}

TeeResult<EccPublicKey> EccPublicKey::create(uint32_t key_type, size_t key_size_bits) {
  EccPublicKey k;
  k.x = TRY(crypto_bignum_allocate(key_size_bits));
  k.y = TRY(crypto_bignum_allocate(key_size_bits));
  k.curve = is_sm2_type(key_type) ? TEE_ECC_CURVE_SM2 : 0;
  return k;
}

// Makes one block holding a TeeCrypObjSecret head followed by alloc_size key bytes. The bound
// keeps the sum below from wrapping and the u32 cast from cutting the size.
TeeResult<TeeCrypObjSecretWrapper> TeeCrypObjSecretWrapper::create(size_t alloc_size) {
  // The key area's size is a u32 in the head.
  if (alloc_size > UINT32_MAX - sizeof(TeeCrypObjSecret)) return lib::Err(TeeError::OutOfMemory);
  // The wrapper keeps this layout, because the destructor must hand the same size and alignment
  // back when it frees the block.
  const Layout layout{sizeof(TeeCrypObjSecret) + alloc_size, alignof(TeeCrypObjSecret)};
  auto* p = static_cast<uint8_t*>(lib::try_alloc(layout.size, layout.align));
  if (p == nullptr) return lib::Err(TeeError::OutOfMemory);
  // Zeroing covers the key area too, so key bytes that are not yet filled in read as zero and not
  // as old heap content.
  __builtin_memset(p, 0, layout.size);
  // The head starts with 0 in its first field and the capacity in its second, so a request for 32
  // gives {0, 32}.
  auto* head = ::new (p) TeeCrypObjSecret{0, static_cast<uint32_t>(alloc_size)};
  (void)head;
  return TeeCrypObjSecretWrapper(layout, p);
}

// A null pointer means there is no block to give back. Otherwise the full layout size is passed,
// head and key area together.
TeeCrypObjSecretWrapper::~TeeCrypObjSecretWrapper() {
  if (ptr_ == nullptr) return;
  wiped_free(ptr_, layout_.size, layout_.align);
}

// Picks the representation from the type: symmetric and HMAC keys share the secret block, while
// RSA and ECC types get their own structs. DATA succeeds with an object that carries no key
// material, whereas an unknown type is an error.
TeeResult<TeeCryptObj> TeeCryptObj::create(uint32_t key_type, size_t key_size_bits) {
  switch (key_type) {
    case tee_type::GENERIC_SECRET:
    case tee_type::HMAC_MD5:
    case tee_type::HMAC_SHA1:
    case tee_type::HMAC_SHA224:
    case tee_type::HMAC_SHA256:
    case tee_type::HMAC_SHA384:
    case tee_type::HMAC_SHA512:
    case tee_type::HMAC_SM3:
    case tee_type::AES:
    case tee_type::DES:
    case tee_type::DES3:
    case tee_type::SM4:
      // The size becomes the block's capacity in bytes, unchanged.
      return TeeCryptObj(TRY(TeeCrypObjSecretWrapper::create(key_size_bits)));
    case tee_type::RSA_PUBLIC_KEY:
      return TeeCryptObj(TRY(RsaPublicKey::create(key_type, key_size_bits)));
    case tee_type::RSA_KEYPAIR:
      return TeeCryptObj(TRY(RsaKeypair::create(key_type, key_size_bits)));
    case tee_type::ECDSA_PUBLIC_KEY:
    case tee_type::ECDH_PUBLIC_KEY:
    case tee_type::SM2_DSA_PUBLIC_KEY:
    case tee_type::SM2_KEP_PUBLIC_KEY:
    case tee_type::SM2_PKE_PUBLIC_KEY:
      return TeeCryptObj(TRY(EccPublicKey::create(key_type, key_size_bits)));
    case tee_type::ECDSA_KEYPAIR:
    case tee_type::ECDH_KEYPAIR:
    case tee_type::SM2_DSA_KEYPAIR:
    case tee_type::SM2_KEP_KEYPAIR:
    case tee_type::SM2_PKE_KEYPAIR:
      return TeeCryptObj(TRY(EccKeypair::create(key_type, key_size_bits)));
    case tee_type::DATA:
      return TeeCryptObj();
    default:
      return lib::Err(TeeError::NotSupported);
  }
}

// The union member is raw storage until placement new runs, so it is constructed and not assigned.
// The other four constructors follow the same pattern.
TeeCryptObj::TeeCryptObj(RsaKeypair&& v) : kind_(Kind::RsaKeypair) {
  ::new (&rsa_keypair_) RsaKeypair(std::move(v));
}
TeeCryptObj::TeeCryptObj(RsaPublicKey&& v) : kind_(Kind::RsaPublicKey) {
  ::new (&rsa_public_key_) RsaPublicKey(std::move(v));
}
TeeCryptObj::TeeCryptObj(EccKeypair&& v) : kind_(Kind::EccKeypair) {
  ::new (&ecc_keypair_) EccKeypair(std::move(v));
}
TeeCryptObj::TeeCryptObj(EccPublicKey&& v) : kind_(Kind::EccPublicKey) {
  ::new (&ecc_public_key_) EccPublicKey(std::move(v));
}
TeeCryptObj::TeeCryptObj(TeeCrypObjSecretWrapper&& v) : kind_(Kind::ObjSecret) {
  ::new (&obj_secret_) TeeCrypObjSecretWrapper(std::move(v));
}

// kind_ must be None before move_from, because that function constructs over the storage without
// destroying what is there.
TeeCryptObj::TeeCryptObj(TeeCryptObj&& o) noexcept : kind_(Kind::None) { move_from(std::move(o)); }

TeeCryptObj& TeeCryptObj::operator=(TeeCryptObj&& o) noexcept {
  if (this != &o) {
    // The old member has to go first, or move_from would overwrite it and its memory would never
    // be released. The self check above keeps this from destroying the source.
    destroy();
    move_from(std::move(o));
  }
  return *this;
}

// Requires that this object holds no live member. It constructs the matching member from the
// source's and then empties the source.
void TeeCryptObj::move_from(TeeCryptObj&& o) {
  switch (o.kind_) {
    case Kind::RsaKeypair:
      ::new (&rsa_keypair_) RsaKeypair(std::move(o.rsa_keypair_));
      break;
    case Kind::RsaPublicKey:
      ::new (&rsa_public_key_) RsaPublicKey(std::move(o.rsa_public_key_));
      break;
    case Kind::EccKeypair:
      ::new (&ecc_keypair_) EccKeypair(std::move(o.ecc_keypair_));
      break;
    case Kind::EccPublicKey:
      ::new (&ecc_public_key_) EccPublicKey(std::move(o.ecc_public_key_));
      break;
    case Kind::ObjSecret:
      ::new (&obj_secret_) TeeCrypObjSecretWrapper(std::move(o.obj_secret_));
      break;
    case Kind::None:
      break;
  }
  kind_ = o.kind_;
  // A moved-from member is still an object whose destructor must run. This also sets the source's
  // kind to None, so later use of its accessors panics.
  o.destroy();
}

// Ends the live member's lifetime by hand, as the compiler cannot know which union member is
// active.
void TeeCryptObj::destroy() {
  switch (kind_) {
    case Kind::RsaKeypair:
      rsa_keypair_.~RsaKeypair();
      break;
    case Kind::RsaPublicKey:
      rsa_public_key_.~RsaPublicKey();
      break;
    case Kind::EccKeypair:
      ecc_keypair_.~EccKeypair();
      break;
    case Kind::EccPublicKey:
      ecc_public_key_.~EccPublicKey();
      break;
    case Kind::ObjSecret:
      obj_secret_.~TeeCrypObjSecretWrapper();
      break;
    case Kind::None:
      break;
  }
  // Makes a second destroy harmless and leaves the object ready for move_from.
  kind_ = Kind::None;
}

// Asking for the wrong kind panics rather than returning an error, since reading another union
// member would be undefined behaviour. Callers must know the kind beforehand; the accessors below
// behave alike.
RsaKeypair& TeeCryptObj::rsa_keypair() {
  if (kind_ != Kind::RsaKeypair) LIB_PANIC("key material is not an RSA key pair");
  return rsa_keypair_;
}
RsaPublicKey& TeeCryptObj::rsa_public_key() {
  if (kind_ != Kind::RsaPublicKey) LIB_PANIC("key material is not an RSA public key");
  return rsa_public_key_;
}
EccKeypair& TeeCryptObj::ecc_keypair() {
  if (kind_ != Kind::EccKeypair) LIB_PANIC("key material is not an ECC key pair");
  return ecc_keypair_;
}
EccPublicKey& TeeCryptObj::ecc_public_key() {
  if (kind_ != Kind::EccPublicKey) LIB_PANIC("key material is not an ECC public key");
  return ecc_public_key_;
}
TeeCrypObjSecretWrapper& TeeCryptObj::obj_secret() {
  if (kind_ != Kind::ObjSecret) LIB_PANIC("key material is not a secret value");
  return obj_secret_;
}

}  // namespace tee_kernel
