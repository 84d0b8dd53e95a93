// The asymmetric back end and key generation over Mbed TLS's public-key layer.
#include "tee_kernel/acipher.h"

#include <type_traits>
#include <utility>

#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "mbedtls/ecp.h"
#include "mbedtls/rsa.h"
#include "sm-crypto/sm2.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/secret.h"

namespace tee_kernel::crypto {

namespace {

// Runs RSA, ECDSA and SM2 operations on an operation state and generates key pairs. Each operation
// rebuilds an Mbed TLS context from the state's first key object, with crypto_rsa_init or
// crypto_ecc_init, and then works on it through with_ctx. These helpers take the state's lock
// themselves, so an operation calls them without holding it. Library error codes are narrowed to a
// few TeeError values on the way out. Key generation needs no state and changes the caller's key
// pair only once nothing can fail any more.
constexpr const char* TARGET = "tee_kernel::tee::crypto::acipher";

// A public-key context that is freed (wiped by the library's frees) unless released.
struct PkOwner {
  // Null when the allocation failed, which setup reports, and again after release.
  mbedtls_pk_context* p = nullptr;
  PkOwner() {
    p = static_cast<mbedtls_pk_context*>(
        lib::try_alloc(sizeof(mbedtls_pk_context), alignof(mbedtls_pk_context)));
    if (p) mbedtls_pk_init(p);
  }
  ~PkOwner() {
    // Goes through CrypCtx, so a context abandoned half built is freed in the same way as one that
    // a state has owned.
    if (p) CrypCtx::take_asy(p).reset();
  }
  // A copy would free the same context twice.
  PkOwner(const PkOwner&) = delete;
  PkOwner& operator=(const PkOwner&) = delete;
  // The caller takes over the context; clearing p keeps the destructor away from it.
  mbedtls_pk_context* release() {
    mbedtls_pk_context* r = p;
    p = nullptr;
    return r;
  }
};

// A pk context of `type`; OutOfMemory when none can be had, BadParameters otherwise.
TeeResult<void> setup(PkOwner& pk, mbedtls_pk_type_t type) {
  // The constructor cannot return an error, so its failed allocation is reported here. Each user
  // must therefore run setup before touching pk.p.
  if (pk.p == nullptr) return lib::Err(TeeError::OutOfMemory);
  const mbedtls_pk_info_t* info = mbedtls_pk_info_from_type(type);
  if (info == nullptr) return lib::Err(TeeError::BadParameters);
  const int r = mbedtls_pk_setup(pk.p, info);
  if (r == MBEDTLS_ERR_PK_ALLOC_FAILED) return lib::Err(TeeError::OutOfMemory);
  if (r != 0) return lib::Err(TeeError::BadParameters);
  return lib::Ok();
}

// The key object bound first to the state; BadParameters without one.
TeeResult<TeeObjRef> first_key(TeeCrypState& s) {
  // The reference returned is a further one, which keeps the object alive while an init function
  // works on it.
  if (s.key1_obj.is_none()) return lib::Err(TeeError::BadParameters);
  return TeeObjRef(*s.key1_obj);
}

// For the PKCS#1 v2.1 schemes padding holds the hash's type number, so one byte names both the
// scheme and its hash. That number must stay different from RSA_PAD_PKCS1_V15 and RSA_PAD_NONE,
// because crypto_rsa_init tells the schemes apart by it.
struct RsaAlgo {
  uint8_t padding;
  mbedtls_md_type_t md;
};

// The RSA table: padding and hash of an identifier; none outside it.
lib::Option<RsaAlgo> rsa_algo(uint32_t algo) {
  // 0x70414930 gives MBEDTLS_MD_SHA256 in both fields, while 0x70004830 gives RSA_PAD_PKCS1_V15
  // with MBEDTLS_MD_SHA256.
  auto v21 = [](mbedtls_md_type_t md) { return lib::Some(RsaAlgo{uint8_t(md), md}); };
  auto v15 = [](mbedtls_md_type_t md) { return lib::Some(RsaAlgo{RSA_PAD_PKCS1_V15, md}); };
  switch (algo) {
    case 0x60000130:
      // This encryption uses no hash, and MBEDTLS_MD_NONE also makes the signature functions
      // refuse the identifier.
      return v15(MBEDTLS_MD_NONE);
    case 0x60210230:
    case 0x70212930:
      return v21(MBEDTLS_MD_SHA1);
    case 0x60310230:
    case 0x70313930:
      return v21(MBEDTLS_MD_SHA224);
    case 0x60410230:
    case 0x70414930:
      return v21(MBEDTLS_MD_SHA256);
    case 0x60510230:
    case 0x70515930:
      return v21(MBEDTLS_MD_SHA384);
    case 0x60610230:
    case 0x70616930:
      return v21(MBEDTLS_MD_SHA512);
    case 0xF0110230:
    case 0xF0111930:
      return v21(MBEDTLS_MD_MD5);
    case 0x70001830:
      return v15(MBEDTLS_MD_MD5);
    case 0x70002830:
      return v15(MBEDTLS_MD_SHA1);
    case 0x70003830:
      return v15(MBEDTLS_MD_SHA224);
    case 0x70004830:
      return v15(MBEDTLS_MD_SHA256);
    case 0x70005830:
      return v15(MBEDTLS_MD_SHA384);
    case 0x70006830:
      return v15(MBEDTLS_MD_SHA512);
    case 0x60000030:
      return lib::Some(RsaAlgo{RSA_PAD_NONE, MBEDTLS_MD_NONE});
    default:
      return lib::None;
  }
}

// The mask clears the digit that names the hash: 0x60410230 & 0xFF0FFFFF is 0x60010230, and the
// range keeps that digit between 2 and 6. Each identifier accepted here has a row in rsa_algo,
// which is why the callers dereference its result without a test; a new identifier has to go into
// both.
bool is_rsaes(uint32_t algo) {
  return algo == 0x60000130 || algo == 0xF0110230 ||
         (algo >= 0x60210230 && algo <= 0x60610230 && (algo & 0xFF0FFFFF) == 0x60010230);
}

struct EccAlgo {
  mbedtls_pk_type_t type;
  mbedtls_md_type_t md;
};

// The curve is not part of the answer: 0x70003042 fixes SHA-256, but the group comes from the key
// object in crypto_ecc_init.
lib::Option<EccAlgo> ecc_algo(uint32_t algo) {
  switch (algo) {
    case 0x70001042:
      return lib::Some(EccAlgo{MBEDTLS_PK_ECKEY, MBEDTLS_MD_SHA1});
    case 0x70002042:
      return lib::Some(EccAlgo{MBEDTLS_PK_ECKEY, MBEDTLS_MD_SHA224});
    case 0x70003042:
      return lib::Some(EccAlgo{MBEDTLS_PK_ECKEY, MBEDTLS_MD_SHA256});
    case 0x70004042:
      return lib::Some(EccAlgo{MBEDTLS_PK_ECKEY, MBEDTLS_MD_SHA384});
    case 0x70005042:
      return lib::Some(EccAlgo{MBEDTLS_PK_ECKEY, MBEDTLS_MD_SHA512});
    case 0x70006045:
    case 0x80000046:
      return lib::Some(EccAlgo{MBEDTLS_PK_SM2, MBEDTLS_MD_SM3});
    default:
      return lib::None;
  }
}

// The lock is given back on return, so that the init function that follows can take it.
uint32_t algo_of(const TeeCrypStateRef& cs) { return cs->lock()->algo; }

// Runs `f(pk, rng)` on the state's context under its lock with a random source of its own.
template <class F>
std::invoke_result_t<F, mbedtls_pk_context*, TeeSoftwareRng&> with_ctx(const TeeCrypStateRef& cs,
                                                                       F&& f) {
  // Held until f returns, so the context cannot be replaced or freed while the library works on
  // it.
  auto g = cs->lock();
  mbedtls_pk_context* pk = g->ctx.asy();
  if (pk == nullptr) return lib::Err(TeeError::BadParameters);
  TeeSoftwareRng rng;
  return f(pk, rng);
}

// Mbed TLS errors are negative, so the sign is turned for the log: -0x4080 is printed as such and
// not as a large unsigned number. The caller sees BadParameters whatever the code, so a decryption
// with bad padding looks like any other library failure.
TeeResult<void> lib_status(int r) {
  if (r != 0) {
    KLOG_DEBUG(TARGET, "library operation failed: -{:#x}", uint32_t(-r));
    return lib::Err(TeeError::BadParameters);
  }
  return lib::Ok();
}

// A verification the library refused: the signature does not match (whatever the reason the
// library gives: a wrong length, padding or value), as GlobalPlatform's verify answers.
TeeResult<void> verify_status(int r) {
  if (r != 0) {
    KLOG_DEBUG(TARGET, "signature not verified: -{:#x}", uint32_t(-r));
    return lib::Err(TeeError::SignatureInvalid);
  }
  return lib::Ok();
}

// The RSA context of a pk context (RSA contexts only).
mbedtls_rsa_context* rsa_of(mbedtls_pk_context* pk) { return mbedtls_pk_rsa(*pk); }

}  // namespace

// Curve 0 is a bad argument, while a number without a group here is merely NotSupported.
TeeResult<mbedtls_ecp_group_id> ecc_group_of(uint32_t curve) {
  switch (curve) {
    case 0:
      return lib::Err(TeeError::BadParameters);
    case 1:
      return MBEDTLS_ECP_DP_SECP192R1;
    case 2:
      return MBEDTLS_ECP_DP_SECP224R1;
    case 3:
      return MBEDTLS_ECP_DP_SECP256R1;
    case 4:
      return MBEDTLS_ECP_DP_SECP384R1;
    case 5:
      return MBEDTLS_ECP_DP_SECP521R1;
    case TEE_ECC_CURVE_25519:
      return MBEDTLS_ECP_DP_CURVE25519;
    case TEE_ECC_CURVE_SM2:
      return MBEDTLS_ECP_DP_SM2P256R1;
    default:
      return lib::Err(TeeError::NotSupported);
  }
}

// ---- contexts ------------------------------------------------------------------------------

TeeResult<void> crypto_rsa_init(const TeeCrypStateRef& cs, uint8_t padding, uint32_t mode) {
  // The state is locked before the key object, and both locks last until return.
  // tee_cryp_state_free lets go of the state before it locks an object, so the two never wait for
  // each other in opposite order; new code should keep to this.
  auto sg = cs->lock();
  TeeObjRef obj = TRY(first_key(*sg));
  auto og = obj->lock();
  if (og->attr.is_empty()) return lib::Err(TeeError::BadState);
  // A reference into the object, valid only while og is held.
  TeeCryptObj& k = og->attr[0];
  PkOwner pk;
  TRY(setup(pk, MBEDTLS_PK_RSA));
  mbedtls_rsa_context* rsa = rsa_of(pk.p);
  if (mode == TEE_MODE_ENCRYPT || mode == TEE_MODE_VERIFY) {
    // The public operations take a public key or the public half of a key pair.
    const BigNum* n = nullptr;
    const BigNum* e = nullptr;
    if (k.kind() == TeeCryptObj::Kind::RsaPublicKey) {
      n = &k.rsa_public_key().n;
      e = &k.rsa_public_key().e;
    } else if (k.kind() == TeeCryptObj::Kind::RsaKeypair) {
      n = &k.rsa_keypair().n;
      e = &k.rsa_keypair().e;
    } else {
      return lib::Err(TeeError::BadState);
    }
    // The import copies n and e, so the context does not depend on the key object once the locks
    // are gone. The chain runs in order and stops at the first failure, and the check comes last
    // because it looks at the completed key.
    if (mbedtls_rsa_import(rsa, n->mpi(), nullptr, nullptr, nullptr, e->mpi()) != 0 ||
        mbedtls_rsa_complete(rsa) != 0 || mbedtls_rsa_check_pubkey(rsa) != 0)
      return lib::Err(TeeError::BadParameters);
  } else {
    if (k.kind() != TeeCryptObj::Kind::RsaKeypair) return lib::Err(TeeError::BadState);
    RsaKeypair& kp = k.rsa_keypair();
    // With the primes, n, d and the CRT values come from p, q and e; a pair given as n, e
    // and d alone has its primes recovered from those. The library checks the result.
    const bool primes = crypto_bignum_num_bytes(kp.p) != 0 && crypto_bignum_num_bytes(kp.q) != 0;
    const int imported =
        primes ? mbedtls_rsa_import(rsa, nullptr, kp.p.mpi(), kp.q.mpi(), nullptr, kp.e.mpi())
               : mbedtls_rsa_import(rsa, kp.n.mpi(), nullptr, nullptr, kp.d.mpi(), kp.e.mpi());
    // The check needs the values that mbedtls_rsa_complete works out, so the order of the three
    // steps matters.
    if (imported != 0 || mbedtls_rsa_complete(rsa) != 0 || mbedtls_rsa_check_privkey(rsa) != 0)
      return lib::Err(TeeError::BadParameters);
  }
  // Unpadded operations get the v1.5 setting only because some setting is needed: they call the
  // raw RSA functions, which do not look at it. For v2.1 the padding byte is passed as the hash,
  // so 0x60410230 sets MBEDTLS_MD_SHA256.
  if (padding == RSA_PAD_PKCS1_V15 || padding == RSA_PAD_NONE)
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  else
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, padding);
  // Reached only when all checks have passed; a failed init returns earlier and leaves the state's
  // ctx as it was.
  sg->ctx = CrypCtx::take_asy(pk.release());
  return lib::Ok();
}

TeeResult<void> crypto_ecc_init(const TeeCrypStateRef& cs, mbedtls_pk_type_t pk_type) {
  // Follows crypto_rsa_init, with the same lock order, but takes the mode from the state and not
  // from its caller.
  auto sg = cs->lock();
  TeeObjRef obj = TRY(first_key(*sg));
  auto og = obj->lock();
  if (og->attr.is_empty()) return lib::Err(TeeError::BadState);
  TeeCryptObj& k = og->attr[0];
  PkOwner pk;
  // A key pair verifies with the public point of its private value, as its public key would.
  const bool pair_verifies =
      sg->mode == TEE_MODE_VERIFY && k.kind() == TeeCryptObj::Kind::EccKeypair;
  // A key pair that verifies borrows the signing branch for its setup only: that branch computes
  // Q, which is what the verification uses.
  switch (pair_verifies ? TEE_MODE_SIGN : sg->mode) {
    case TEE_MODE_DECRYPT:
    case TEE_MODE_SIGN: {
      if (k.kind() != TeeCryptObj::Kind::EccKeypair) return lib::Err(TeeError::BadParameters);
      EccKeypair& kp = k.ecc_keypair();
      const mbedtls_ecp_group_id gid = TRY(ecc_group_of(kp.curve));
      TRY(setup(pk, pk_type));
      mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk.p);
      if (mbedtls_ecp_group_load(&ec->grp, gid) != 0) return lib::Err(TeeError::BadParameters);
      // The public point is derived from d; x and y of the object are not trusted.
      TeeSoftwareRng rng;
      // The private value is checked against the group's range before Q = d * G is computed. The
      // random source lets the library blind that multiplication.
      if (mbedtls_mpi_copy(&ec->d, kp.d.mpi()) != 0 ||
          mbedtls_ecp_check_privkey(&ec->grp, &ec->d) != 0 ||
          mbedtls_ecp_mul(&ec->grp, &ec->Q, &ec->d, &ec->grp.G, TeeSoftwareRng::call,
                          rng.data_ptr()) != 0)
        return lib::Err(TeeError::BadParameters);
      break;
    }
    case TEE_MODE_ENCRYPT:
    case TEE_MODE_VERIFY: {
      if (k.kind() != TeeCryptObj::Kind::EccPublicKey) return lib::Err(TeeError::BadState);
      EccPublicKey& pub = k.ecc_public_key();
      const mbedtls_ecp_group_id gid = TRY(ecc_group_of(pub.curve));
      TRY(setup(pk, pk_type));
      mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk.p);
      // The object stores plain x and y, so Z is set to 1 to mark the point as affine, the form
      // mbedtls_ecp_check_pubkey requires.
      if (mbedtls_ecp_group_load(&ec->grp, gid) != 0 ||
          mbedtls_mpi_copy(&ec->Q.X, pub.x.mpi()) != 0 ||
          mbedtls_mpi_copy(&ec->Q.Y, pub.y.mpi()) != 0 || mbedtls_mpi_lset(&ec->Q.Z, 1) != 0)
        return lib::Err(TeeError::BadParameters);
      // A point off the curve never reaches the arithmetic.
      if (mbedtls_ecp_check_pubkey(&ec->grp, &ec->Q) != 0) return lib::Err(TeeError::BadParameters);
      break;
    }
    default:
      return lib::Err(TeeError::BadParameters);
  }
  sg->ctx = CrypCtx::take_asy(pk.release());
  return lib::Ok();
}

// ---- RSA -----------------------------------------------------------------------------------

TeeResult<size_t> crypto_acipher_rsaes_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out,
                                               ABytes label) {
  const uint32_t algo = algo_of(cs);
  if (!is_rsaes(algo)) return lib::Err(TeeError::BadParameters);
  const RsaAlgo a = *rsa_algo(algo);
  TRY(crypto_rsa_init(cs, a.padding, TEE_MODE_ENCRYPT));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    mbedtls_rsa_context* rsa = rsa_of(pk);
    const size_t k = mbedtls_rsa_get_len(rsa);
    // k is the length of the modulus in bytes, 256 for a 2048-bit key. The library writes k bytes
    // without being told the size of out, so the room is checked here.
    if (out.size() < k) return lib::Err(TeeError::BadParameters);
    int r;
    // The label takes part only in OAEP. A message too long for its padding is refused by the
    // library: with k = 256, v1.5 takes at most 256 - 11 = 245 bytes and OAEP with SHA-256 at most
    // 256 - 2 * 32 - 2 = 190.
    if (a.padding == RSA_PAD_PKCS1_V15)
      r = mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, TeeSoftwareRng::call, rng.data_ptr(),
                                              MBEDTLS_RSA_PUBLIC, in.size(), in.data(), out.data());
    else
      r = mbedtls_rsa_rsaes_oaep_encrypt(rsa, TeeSoftwareRng::call, rng.data_ptr(),
                                         MBEDTLS_RSA_PUBLIC, label.data(), label.size(), in.size(),
                                         in.data(), out.data());
    TRY(lib_status(r));
    return k;
  });
}

TeeResult<size_t> crypto_acipher_rsaes_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out,
                                               ABytes label) {
  const uint32_t algo = algo_of(cs);
  if (!is_rsaes(algo)) return lib::Err(TeeError::BadParameters);
  const RsaAlgo a = *rsa_algo(algo);
  TRY(crypto_rsa_init(cs, a.padding, TEE_MODE_DECRYPT));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    mbedtls_rsa_context* rsa = rsa_of(pk);
    // The library reads exactly k bytes of ciphertext.
    if (in.size() != mbedtls_rsa_get_len(rsa)) return lib::Err(TeeError::BadParameters);
    // Receives the length left once the padding is removed. The size of out goes along as the
    // limit, so a plaintext that does not fit is an error and not an overrun.
    size_t olen = 0;
    int r;
    if (a.padding == RSA_PAD_PKCS1_V15)
      r = mbedtls_rsa_rsaes_pkcs1_v15_decrypt(rsa, TeeSoftwareRng::call, rng.data_ptr(),
                                              MBEDTLS_RSA_PRIVATE, &olen, in.data(), out.data(),
                                              out.size());
    else
      r = mbedtls_rsa_rsaes_oaep_decrypt(rsa, TeeSoftwareRng::call, rng.data_ptr(),
                                         MBEDTLS_RSA_PRIVATE, label.data(), label.size(), &olen,
                                         in.data(), out.data(), out.size());
    TRY(lib_status(r));
    return olen;
  });
}

TeeResult<size_t> crypto_acipher_rsanopad_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out) {
  TRY(crypto_rsa_init(cs, RSA_PAD_NONE, TEE_MODE_ENCRYPT));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng&) -> TeeResult<size_t> {
    mbedtls_rsa_context* rsa = rsa_of(pk);
    const size_t k = mbedtls_rsa_get_len(rsa);
    if (out.size() < k) return lib::Err(TeeError::BadParameters);
    mbedtls_mpi m;
    mbedtls_mpi_init(&m);
    // Returning early here leaks nothing, as m is initialised but owns no memory until the read
    // below.
    SecretBuf block = TRY(SecretBuf::try_zeroed(k));
    // The input is a big-endian number and may be shorter than k. Writing it to block pads it on
    // the left to the k bytes mbedtls_rsa_public reads: with k = 256, three input bytes become 253
    // zeros followed by those three.
    int r = mbedtls_mpi_read_binary(&m, in.data(), in.size());
    // A number of n or more would give the same result as its remainder, so it could not be
    // recovered. The test is on the value, not the length: a longer input with leading zeros can
    // pass.
    if (r == 0 && mbedtls_mpi_cmp_mpi(&m, &rsa->N) >= 0) r = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    if (r == 0) r = mbedtls_mpi_write_binary(&m, block.data(), k);
    // r carries the outcome past this line, so m is freed after success and failure alike; a TRY
    // above it would skip the free.
    mbedtls_mpi_free(&m);
    if (r == 0) r = mbedtls_rsa_public(rsa, block.data(), out.data());
    TRY(lib_status(r));
    return k;
  });
}

TeeResult<size_t> crypto_acipher_rsanopad_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out) {
  TRY(crypto_rsa_init(cs, RSA_PAD_NONE, TEE_MODE_DECRYPT));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    mbedtls_rsa_context* rsa = rsa_of(pk);
    const size_t k = mbedtls_rsa_get_len(rsa);
    // Unlike encryption, this needs exactly k bytes of input, because mbedtls_rsa_private is
    // handed the raw pointer and reads k bytes from it.
    if (out.size() < k || in.size() != k) return lib::Err(TeeError::BadParameters);
    // 1 < c < n - 1: the values whose powers are trivial are refused.
    mbedtls_mpi c, top;
    mbedtls_mpi_init(&c);
    mbedtls_mpi_init(&top);
    int r = mbedtls_mpi_read_binary(&c, in.data(), in.size());
    // top is n - 1. With n = 33 the values 2 to 31 pass; 0, 1 and 32 are their own results under
    // the odd private exponent.
    if (r == 0) r = mbedtls_mpi_sub_int(&top, &rsa->N, 1);
    if (r == 0 && (mbedtls_mpi_cmp_int(&c, 1) <= 0 || mbedtls_mpi_cmp_mpi(&c, &top) >= 0))
      r = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    mbedtls_mpi_free(&c);
    mbedtls_mpi_free(&top);
    if (r == 0)
      r = mbedtls_rsa_private(rsa, TeeSoftwareRng::call, rng.data_ptr(), in.data(), out.data());
    TRY(lib_status(r));
    return k;
  });
}

TeeResult<size_t> crypto_acipher_rsassa_sign(const TeeCrypStateRef& cs, ABytes hash, AOut sig) {
  const lib::Option<RsaAlgo> a = rsa_algo(algo_of(cs));
  // Signing needs a hash type, so the identifiers that map to MBEDTLS_MD_NONE, 0x60000130 and
  // 0x60000030, stop here.
  if (a.is_none() || a->md == MBEDTLS_MD_NONE) return lib::Err(TeeError::BadParameters);
  TRY(crypto_rsa_init(cs, a->padding, TEE_MODE_SIGN));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    const size_t k = mbedtls_rsa_get_len(rsa_of(pk));
    // With a length of 0 the library would take the length from the hash type and read that many
    // bytes, hence the test for an empty hash. It is not told the size of sig either, so k bytes
    // must be there.
    if (hash.empty() || sig.size() < k) return lib::Err(TeeError::BadParameters);
    size_t slen = 0;
    TRY(lib_status(mbedtls_pk_sign(pk, a->md, hash.data(), hash.size(), sig.data(), &slen,
                                   TeeSoftwareRng::call, rng.data_ptr())));
    return slen;
  });
}

TeeResult<void> crypto_acipher_rsassa_verify(const TeeCrypStateRef& cs, ABytes hash, ABytes sig) {
  const lib::Option<RsaAlgo> a = rsa_algo(algo_of(cs));
  if (a.is_none() || a->md == MBEDTLS_MD_NONE) return lib::Err(TeeError::BadParameters);
  TRY(crypto_rsa_init(cs, a->padding, TEE_MODE_VERIFY));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng&) -> TeeResult<void> {
    // An empty hash is the caller's mistake and gives BadParameters. A signature of the wrong
    // length is left to the library and ends as SignatureInvalid through verify_status.
    if (hash.empty()) return lib::Err(TeeError::BadParameters);
    return verify_status(
        mbedtls_pk_verify(pk, a->md, hash.data(), hash.size(), sig.data(), sig.size()));
  });
}

// ---- ECDSA and SM2 -------------------------------------------------------------------------

TeeResult<size_t> crypto_acipher_ecc_sign(const TeeCrypStateRef& cs, ABytes hash, AOut sig) {
  const lib::Option<EccAlgo> a = ecc_algo(algo_of(cs));
  if (a.is_none()) return lib::Err(TeeError::BadParameters);
  // The type decides the scheme mbedtls_pk_sign runs, ECDSA for MBEDTLS_PK_ECKEY and SM2 for
  // MBEDTLS_PK_SM2.
  TRY(crypto_ecc_init(cs, a->type));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    // The library gets no size for sig, so ECC_SIG_ROOM is demanded whatever the curve; slen then
    // tells how many bytes were really used.
    if (hash.empty() || sig.size() < ECC_SIG_ROOM) return lib::Err(TeeError::BadParameters);
    size_t slen = 0;
    TRY(lib_status(mbedtls_pk_sign(pk, a->md, hash.data(), hash.size(), sig.data(), &slen,
                                   TeeSoftwareRng::call, rng.data_ptr())));
    return slen;
  });
}

TeeResult<void> crypto_acipher_ecc_verify(const TeeCrypStateRef& cs, ABytes hash, ABytes sig) {
  const lib::Option<EccAlgo> a = ecc_algo(algo_of(cs));
  if (a.is_none()) return lib::Err(TeeError::BadParameters);
  // Accepts a public key or a key pair, as the state is in verify mode; the pair's public point is
  // computed anew on each call.
  TRY(crypto_ecc_init(cs, a->type));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng&) -> TeeResult<void> {
    if (hash.empty()) return lib::Err(TeeError::BadParameters);
    return verify_status(
        mbedtls_pk_verify(pk, a->md, hash.data(), hash.size(), sig.data(), sig.size()));
  });
}

TeeResult<size_t> crypto_acipher_sm2_pke_encrypt(const TeeCrypStateRef& cs, ABytes in, AOut out) {
  // The state's mode selects the half of the key. Encryption needs a public key object: only
  // verification lets a key pair stand in for one.
  TRY(crypto_ecc_init(cs, MBEDTLS_PK_SM2));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    // The ciphertext is longer than the plaintext by MBEDTLS_SM2_RAW_OVERHEAD, and the library is
    // not told the size of out.
    if (in.empty() || out.size() < in.size() + MBEDTLS_SM2_RAW_OVERHEAD)
      return lib::Err(TeeError::BadParameters);
    size_t olen = 0;
    TRY(lib_status(mbedtls_sm2_encrypt_raw(mbedtls_pk_ec(*pk), MBEDTLS_MD_SM3, in.data(), in.size(),
                                           out.data(), &olen, TeeSoftwareRng::call,
                                           rng.data_ptr())));
    return olen;
  });
}

TeeResult<size_t> crypto_acipher_sm2_pke_decrypt(const TeeCrypStateRef& cs, ABytes in, AOut out) {
  TRY(crypto_ecc_init(cs, MBEDTLS_PK_SM2));
  return with_ctx(cs, [&](mbedtls_pk_context* pk, TeeSoftwareRng& rng) -> TeeResult<size_t> {
    // The input must be longer than the overhead, so at least one byte of plaintext remains.
    // Testing this first also keeps the subtraction after it from wrapping round.
    if (in.size() <= MBEDTLS_SM2_RAW_OVERHEAD || out.size() < in.size() - MBEDTLS_SM2_RAW_OVERHEAD)
      return lib::Err(TeeError::BadParameters);
    size_t olen = 0;
    TRY(lib_status(mbedtls_sm2_decrypt_raw(mbedtls_pk_ec(*pk), MBEDTLS_MD_SM3, in.data(), in.size(),
                                           out.data(), &olen, TeeSoftwareRng::call,
                                           rng.data_ptr())));
    return olen;
  });
}

// ---- key generation ------------------------------------------------------------------------

TeeResult<void> crypto_acipher_gen_rsa_key(RsaKeypair& key, size_t key_size) {
  // e as a 32-bit number; one longer than four bytes is passed on as 0 (refused).
  uint8_t eb[4] = {};
  uint32_t e = 0;
  if (crypto_bignum_num_bytes(key.e) <= 4) {
    // Aligns the bytes to the right, so a short exponent is extended with zeros: 65537 has the
    // three bytes 01 00 01, which go to eb + 1 and make e = 0x00010001.
    TRY(crypto_bignum_bn2bin(
        key.e, {eb + 4 - crypto_bignum_num_bytes(key.e), crypto_bignum_num_bytes(key.e)}));
    e = uint32_t(eb[0]) << 24 | uint32_t(eb[1]) << 16 | uint32_t(eb[2]) << 8 | eb[3];
  }
  KLOG_DEBUG(TARGET, "crypto_acipher_gen_rsa_key get e: {}", e);
  TeeSoftwareRng rng;
  PkOwner pk;
  TRY(setup(pk, MBEDTLS_PK_RSA));
  mbedtls_rsa_context* rsa = rsa_of(pk.p);
  // A size above 32 bits would be cut down by the cast, perhaps to a valid one, so it is passed as
  // 0, which the library refuses. An e of 0x80000000 or more turns negative as an int and is
  // refused too.
  const int r = mbedtls_rsa_gen_key(rsa, TeeSoftwareRng::call, rng.data_ptr(),
                                    unsigned(key_size > 0xFFFFFFFF ? 0 : key_size), int(e));
  if (r != 0) {
    KLOG_DEBUG(TARGET, "mbedtls_rsa_gen_key: -{:#x}", uint32_t(-r));
    // Mbed TLS may add a low-level code to a high-level one, which is why one label is a sum.
    switch (r) {
      case MBEDTLS_ERR_RSA_BAD_INPUT_DATA:
      case MBEDTLS_ERR_PK_BAD_INPUT_DATA:
      case MBEDTLS_ERR_RSA_INVALID_PADDING:
      case MBEDTLS_ERR_RSA_PRIVATE_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA:
        return lib::Err(TeeError::BadParameters);
      case MBEDTLS_ERR_RSA_OUTPUT_TOO_LARGE:
        return lib::Err(TeeError::ShortBuffer);
      default:
        return lib::Err(TeeError::BadState);
    }
  }
  // The modulus must have exactly the requested number of bits: for 2048, its bit 2047 must be
  // set.
  if (mbedtls_mpi_bitlen(&rsa->N) != key_size) return lib::Err(TeeError::BadParameters);
  // Into new numbers first, so a failed copy leaves the key pair as it was.
  BigNum v[8];
  // The order here must match the moves below: index 5 is QP, 6 is DP and 7 is DQ.
  const mbedtls_mpi* from[8] = {&rsa->E, &rsa->D,  &rsa->N,  &rsa->P,
                                &rsa->Q, &rsa->QP, &rsa->DP, &rsa->DQ};
  for (int i = 0; i < 8; i++)
    if (crypto_bignum_copy_from_mpi(v[i], *from[i]) != 0) return lib::Err(TeeError::OutOfMemory);
  // From here on nothing can fail, so the key pair changes as a whole or not at all.
  key.e = std::move(v[0]);
  key.d = std::move(v[1]);
  key.n = std::move(v[2]);
  key.p = std::move(v[3]);
  key.q = std::move(v[4]);
  key.qp = std::move(v[5]);
  key.dp = std::move(v[6]);
  key.dq = std::move(v[7]);
  return lib::Ok();
}

// The caller sets key.curve beforehand; on success d, x and y are filled in, and on failure the
// key is left as it was.
TeeResult<void> crypto_ecc_keypair_ops_generate(EccKeypair& key, EccKeyPurpose, size_t key_size) {
  struct Curve {
    uint32_t id;
    size_t bytes, bits;
    mbedtls_ecp_group_id gid;
  };
  // TEE_ECC_CURVE_25519 has no row, so generating such a key is NotSupported even though
  // ecc_group_of knows its group.
  static constexpr Curve CURVES[] = {
      {1, 24, 192, MBEDTLS_ECP_DP_SECP192R1},
      {2, 28, 224, MBEDTLS_ECP_DP_SECP224R1},
      {3, 32, 256, MBEDTLS_ECP_DP_SECP256R1},
      {4, 48, 384, MBEDTLS_ECP_DP_SECP384R1},
      {5, 66, 521, MBEDTLS_ECP_DP_SECP521R1},
      {TEE_ECC_CURVE_SM2, 32, 256, MBEDTLS_ECP_DP_SM2P256R1},
  };
  const Curve* c = nullptr;
  for (const Curve& x : CURVES)
    if (x.id == key.curve) c = &x;
  if (c == nullptr) return lib::Err(TeeError::NotSupported);
  KLOG_DEBUG(TARGET, "key_size: {}, key_size_bytes: {}, key_size_bits: {}", key_size, c->bytes,
             c->bits);
  // The size is compared in bits: the curve with 66-byte numbers wants 521, and 528 is refused.
  if (key_size != c->bits) return lib::Err(TeeError::BadParameters);
  TeeSoftwareRng rng;
  PkOwner pk;
  // The context serves only as a container for the key pair, so one type does for every row, SM2
  // included; the group is loaded from c->gid by the generation itself.
  TRY(setup(pk, MBEDTLS_PK_ECKEY));
  mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk.p);
  const int r = mbedtls_ecp_gen_key(c->gid, ec, TeeSoftwareRng::call, rng.data_ptr());
  if (r != 0) {
    KLOG_ERROR(TARGET, "Pk::generate_ec failed: -{:#x}", uint32_t(-r));
    return lib::Err(TeeError::BadParameters);
  }
  // An upper bound and not an exact length, since a random number may start with zero bits: an x
  // of 255 bits is valid on a 256-bit curve.
  if (mbedtls_mpi_bitlen(&ec->Q.X) > c->bits || mbedtls_mpi_bitlen(&ec->Q.Y) > c->bits ||
      mbedtls_mpi_bitlen(&ec->d) > c->bits) {
    KLOG_ERROR(TARGET, "Check the size of the keys failed.");
    return lib::Err(TeeError::BadParameters);
  }
  // Only with Z = 1 are X and Y the affine coordinates; copied from a point with another Z they
  // would describe a different point.
  if (mbedtls_mpi_cmp_int(&ec->Q.Z, 1) != 0) {
    KLOG_ERROR(TARGET, "Check LMD failed.");
    return lib::Err(TeeError::BadParameters);
  }
  BigNum d, x, y;
  // As for RSA, all copies are made before the key is touched, so running out of memory does not
  // leave a new d beside an old x.
  if (crypto_bignum_copy_from_mpi(d, ec->d) != 0 || crypto_bignum_copy_from_mpi(x, ec->Q.X) != 0 ||
      crypto_bignum_copy_from_mpi(y, ec->Q.Y) != 0)
    return lib::Err(TeeError::OutOfMemory);
  key.d = std::move(d);
  key.x = std::move(x);
  key.y = std::move(y);
  return lib::Ok();
}

TeeResult<void> crypto_acipher_gen_ecc_key(EccKeypair& key, size_t key_size, uint32_t obj_type) {
  // The object type does not choose the curve, which comes from key.curve. A type outside this
  // list is NotImplemented and leaves the key untouched.
  switch (obj_type) {
    case tee_type::ECDSA_KEYPAIR:
    case tee_type::ECDH_KEYPAIR:
      return crypto_ecc_keypair_ops_generate(key, EccKeyPurpose::Com, key_size);
    case tee_type::SM2_DSA_KEYPAIR:
      return crypto_ecc_keypair_ops_generate(key, EccKeyPurpose::Sm2Dsa, key_size);
    case tee_type::SM2_KEP_KEYPAIR:
      return crypto_ecc_keypair_ops_generate(key, EccKeyPurpose::Sm2Kep, key_size);
    case tee_type::SM2_PKE_KEYPAIR:
      return crypto_ecc_keypair_ops_generate(key, EccKeyPurpose::Sm2Pke, key_size);
    default:
      return lib::Err(TeeError::NotImplemented);
  }
}

}  // namespace tee_kernel::crypto
