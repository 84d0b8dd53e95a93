// Key generation (554), the asymmetric calls (539, 540) and random numbers (533). Kernel
// buffers are bounded by the input or by what the operation can produce; a failing call
// writes nothing to the caller.
#include "klogger/klogger.h"
#include "tee_kernel/acipher.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/cryp_state.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/user_access.h"

namespace tee_kernel::syscall {

namespace ua = user_access;
using crypto::ABytes;
using crypto::AOut;

namespace {

constexpr const char* TARGET = "tee_kernel::tee::tee_svc_cryp";

// Random bytes are drawn and copied out in pieces of this size.
constexpr size_t RANDOM_PIECE = 4096;
// Room beyond the input that covers every asymmetric result: an RSA-4096 block, a 141-byte
// signature, the 97 bytes SM2 encryption adds.
constexpr size_t ASYM_OUT_EXTRA = 1024;

int row_of(const tee_cryp_obj_type_props& props, uint32_t id) {
  for (int i = 0; i < props.num_type_attrs; i++)
    if (props.type_attrs[i].attr_id == id) return i;
  return -1;
}

uint32_t all_rows(const tee_cryp_obj_type_props& props) { return (1u << props.num_type_attrs) - 1; }

bool is_secret_type(uint32_t t) {
  return (t >= 0xA0000000 && t <= 0xA000000B) || t == 0xA0000010 || t == 0xA0000011 ||
         t == 0xA0000013 || t == 0xA0000014;
}

// A DES or DES3 size counted with its parity bits (56 -> 64, 112 -> 128, 168 -> 192).
uint64_t with_parity(uint32_t type, uint64_t bits) {
  if ((type == tee_type::DES && bits == 56) ||
      (type == tee_type::DES3 && (bits == 112 || bits == 168)))
    return bits + bits / 7;
  return bits;
}

TeeResult<void> generate_secret(tee_obj& o, const tee_cryp_obj_type_props& props, size_t key_size) {
  size_t eff = key_size;
  const uint32_t t = o.info.objectType;
  if ((t == tee_type::DES && eff == 56) || (t == tee_type::DES3 && (eff == 112 || eff == 168)))
    eff += eff / 7;
  if (o.attr.is_empty() || o.attr[0].kind() != TeeCryptObj::Kind::ObjSecret)
    return lib::Err(TeeError::BadState);
  TeeCrypObjSecretWrapper& s = o.attr[0].obj_secret();
  const size_t bytes = eff / 8;
  if (bytes > s.head().alloc_size) return lib::Err(TeeError::ExcessData);
  TRY(crypto_rng_read(s.key_area().first(bytes)));
  s.head().key_size = uint32_t(bytes);
  o.have_attrs = all_rows(props);
  return lib::Ok();
}

// A given public exponent: 1 to 32 bytes, odd, at least 65537 when it has 3 bytes or fewer.
TeeResult<void> check_rsa_exponent(const BigNum& e) {
  const size_t len = crypto_bignum_num_bytes(e);
  if (len < 1 || len > 32) return lib::Err(TeeError::BadParameters);
  uint8_t b[32] = {};
  if (crypto_bignum_bn2bin(e, {b, len}).is_err()) return lib::Err(TeeError::Generic);
  if ((b[len - 1] & 1) == 0) return lib::Err(TeeError::BadParameters);
  if (len <= 3) {
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) v = v << 8 | b[i];
    if (v < 65537) return lib::Err(TeeError::BadParameters);
  }
  return lib::Ok();
}

TeeResult<void> generate_rsa(tee_obj& o, const tee_cryp_obj_type_props& props, size_t key_size,
                             lib::Slice<const TEE_Attribute> params) {
  KLOG_DEBUG(TARGET, "tee_svc_obj_generate_key_rsa: params: {}", params.size());
  TRY(tee_svc_cryp_obj_populate_type(o, props, params));
  if (o.attr.is_empty() || o.attr[0].kind() != TeeCryptObj::Kind::RsaKeypair)
    return lib::Err(TeeError::BadState);
  RsaKeypair& kp = o.attr[0].rsa_keypair();
  const int row = row_of(props, TEE_ATTR_RSA_PUBLIC_EXPONENT);
  const bool given = row >= 0 && (o.have_attrs & (1u << row)) != 0;
  KLOG_DEBUG(TARGET, "tee_svc_obj_generate_key_rsa: pub_exp: {}", given);
  if (given) {
    TRY(check_rsa_exponent(kp.e));
  } else {
    static constexpr uint8_t F4[4] = {0x00, 0x01, 0x00, 0x01};
    if (crypto_bignum_bin2bn({F4, 4}, kp.e).is_err()) return lib::Err(TeeError::BadParameters);
  }
  TRY(crypto::crypto_acipher_gen_rsa_key(kp, key_size));
  o.have_attrs = all_rows(props);
  return lib::Ok();
}

TeeResult<void> generate_ecc(tee_obj& o, const tee_cryp_obj_type_props& props, size_t key_size,
                             lib::Slice<const TEE_Attribute> params) {
  TRY(tee_svc_cryp_obj_populate_type(o, props, params));
  if (o.attr.is_empty() || o.attr[0].kind() != TeeCryptObj::Kind::EccKeypair)
    return lib::Err(TeeError::BadState);
  TRY(crypto::crypto_acipher_gen_ecc_key(o.attr[0].ecc_keypair(), key_size, o.info.objectType));
  for (uint32_t id : {TEE_ATTR_ECC_PRIVATE_VALUE, TEE_ATTR_ECC_PUBLIC_VALUE_X,
                      TEE_ATTR_ECC_PUBLIC_VALUE_Y, TEE_ATTR_ECC_CURVE}) {
    const int row = row_of(props, id);
    if (row >= 0) o.have_attrs |= 1u << row;
  }
  return lib::Ok();
}

struct Mode {
  uint32_t algo;
  uint32_t mode;
};
TeeResult<Mode> mode_of(const TeeCrypStateRef& st) {
  auto g = st->lock();
  return Mode{g->algo, g->mode};
}

bool is_ecc_sign(uint32_t a) {
  return (a >= 0x70001042 && a <= 0x70005042 && (a & 0xFFFF0FFF) == 0x70000042) || a == 0x70006045;
}
bool is_rsassa(uint32_t a) {
  switch (a) {
    case 0x70001830:
    case 0x70002830:
    case 0x70003830:
    case 0x70004830:
    case 0x70005830:
    case 0x70006830:
    case 0x70212930:
    case 0x70313930:
    case 0x70414930:
    case 0x70515930:
    case 0x70616930:
    case 0xF0111930:
      return true;
    default:
      return false;
  }
}
bool is_rsaes(uint32_t a) {
  switch (a) {
    case 0x60000130:
    case 0x60210230:
    case 0x60310230:
    case 0x60410230:
    case 0x60510230:
    case 0x60610230:
    case 0xF0110230:
      return true;
    default:
      return false;
  }
}

// Dispatch of 539 by algorithm, then mode (the label is always empty).
TeeResult<size_t> tee_cryp_asymm_operate(const TeeCrypStateRef& st, ABytes in, AOut out) {
  const Mode m = TRY(mode_of(st));
  const ABytes label;
  auto enc_dec = [&](auto enc, auto dec) -> TeeResult<size_t> {
    if (m.mode == crypto::TEE_MODE_ENCRYPT) return enc();
    if (m.mode == crypto::TEE_MODE_DECRYPT) return dec();
    return lib::Err(TeeError::Generic);
  };
  if (is_rsaes(m.algo))
    return enc_dec([&] { return crypto::crypto_acipher_rsaes_encrypt(st, in, out, label); },
                   [&] { return crypto::crypto_acipher_rsaes_decrypt(st, in, out, label); });
  if (m.algo == 0x60000030)
    return enc_dec([&] { return crypto::crypto_acipher_rsanopad_encrypt(st, in, out); },
                   [&] { return crypto::crypto_acipher_rsanopad_decrypt(st, in, out); });
  if (m.algo == 0x80000046)
    return enc_dec([&] { return crypto::crypto_acipher_sm2_pke_encrypt(st, in, out); },
                   [&] { return crypto::crypto_acipher_sm2_pke_decrypt(st, in, out); });
  if (is_ecc_sign(m.algo)) return crypto::crypto_acipher_ecc_sign(st, in, out);
  if (is_rsassa(m.algo)) return crypto::crypto_acipher_rsassa_sign(st, in, out);
  return lib::Err(TeeError::NotSupported);
}

TeeResult<void> tee_cryp_asymm_verify(const TeeCrypStateRef& st, ABytes hash, ABytes sig) {
  const Mode m = TRY(mode_of(st));
  if (m.mode != crypto::TEE_MODE_VERIFY) return lib::Err(TeeError::BadState);
  if (is_ecc_sign(m.algo)) return crypto::crypto_acipher_ecc_verify(st, hash, sig);
  if (is_rsassa(m.algo)) return crypto::crypto_acipher_rsassa_verify(st, hash, sig);
  return lib::Err(TeeError::NotSupported);
}

}  // namespace

TeeResult<void> TeeHandlers::syscall_obj_generate_key(uint64_t obj, uint64_t key_size,
                                                      uint64_t usr_params, uint64_t param_count) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  const tee_cryp_obj_type_props* props = nullptr;
  uint32_t max_size = 0;
  {
    auto g = ref->lock();
    if (g->is_persistent() || g->is_initialized()) return lib::Err(TeeError::BadState);
    props = tee_svc_find_type_props(g->info.objectType);
    if (props == nullptr) return lib::Err(TeeError::NotSupported);
    max_size = g->info.maxObjectSize;
  }
  if (check_key_size(*props, key_size)) return lib::Err(TeeError::NotSupported);
  // A key larger than the object was made for is refused like a size the type never takes.
  if (with_parity(props->obj_type, key_size) > with_parity(props->obj_type, max_size))
    return lib::Err(TeeError::NotSupported);
  // More records than one call may pass are refused before anything is allocated for them.
  if (param_count > MAX_ATTRS_PER_CALL) return lib::Err(TeeError::BadParameters);
  auto recs = lib::Vec<TEE_Attribute>::try_with_capacity(param_count);
  if (recs.is_err() || recs->try_resize(param_count, TEE_Attribute{}).is_err())
    return lib::Err(TeeError::OutOfMemory);
  TRY(copy_in_attrs(usr_params, param_count, recs->as_slice()));
  const lib::Slice<const TEE_Attribute> params = recs->as_slice();
  if (tee_svc_cryp_check_attr(attr_usage::ATTR_USAGE_GENERATE_KEY, *props, params)) {
    KLOG_DEBUG(TARGET, "tee_svc_cryp_check_attr error: {:X}", uint32_t(TeeError::ItemNotFound));
    return lib::Err(TeeError::ItemNotFound);
  }
  auto g = ref->lock();
  // Another thread may have filled the object while it was unlocked.
  if (g->is_persistent() || g->is_initialized()) return lib::Err(TeeError::BadState);
  const uint32_t type = g->info.objectType;
  if (is_secret_type(type)) {
    TRY(generate_secret(*g, *props, key_size));
  } else if (type == tee_type::RSA_KEYPAIR) {
    auto r = generate_rsa(*g, *props, key_size, params);
    if (r.is_err()) {
      KLOG_DEBUG(TARGET, "tee_svc_obj_generate_key_rsa error: {:X}", uint32_t(r.unwrap_err()));
      return r;
    }
  } else if (type == tee_type::ECDSA_KEYPAIR || type == tee_type::ECDH_KEYPAIR ||
             type == tee_type::SM2_DSA_KEYPAIR || type == tee_type::SM2_KEP_KEYPAIR ||
             type == tee_type::SM2_PKE_KEYPAIR) {
    TRY(generate_ecc(*g, *props, key_size, params));
  } else {
    return lib::Err(TeeError::BadFormat);
  }
  g->info.objectSize = uint32_t(key_size);
  g->info.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_asymm_operate(uint64_t state, uint64_t, uint64_t, uint64_t src,
                                                   uint64_t src_len, uint64_t dst,
                                                   uint64_t dst_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, dst_len));
  if (src == 0 || src_len == 0) return lib::Err(TeeError::BadParameters);
  ua::KernelBuf in = TRY(ua::bb_memdup_user(src, src_len));
  if (dst == 0 && size != 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(uint32_t(state)));
  const Mode m = TRY(mode_of(st));
  // Encryption and decryption answer a short buffer with the size needed (the operation runs
  // into a kernel buffer of full size, so the length of a plaintext is known too); a
  // signature needs its fixed room (see crypto_acipher_*_sign).
  const bool cipher = m.mode == crypto::TEE_MODE_ENCRYPT || m.mode == crypto::TEE_MODE_DECRYPT;
  if (size == 0 && !cipher) return lib::Err(TeeError::BadParameters);
  // The back end sees the caller's size up to what any operation can produce.
  const size_t room = in.size() + ASYM_OUT_EXTRA;
  const size_t user_room = size < room ? size_t(size) : room;
  ua::KernelBuf out = TRY(ua::bb_alloc(cipher ? room : user_room));
  // The size word and the part of the buffer the call may write must take a write first.
  TRY(ua::check_user_range(dst_len, sizeof(uint64_t), true));
  if (user_room != 0) TRY(ua::check_user_range(dst, user_room, true));
  auto produced = tee_cryp_asymm_operate(st, ABytes(in.data(), in.size()), out.as_slice());
  TeeResult<void> r = lib::Ok();
  if (produced.is_err()) {
    r = lib::Err(produced.unwrap_err());
  } else if (*produced > size) {
    r = ua::copy_to_user_u64(dst_len, *produced);
    if (r.is_ok()) r = lib::Err(TeeError::ShortBuffer);
  } else {
    r = ua::copy_to_user_u64(dst_len, *produced);
    if (r.is_ok() && *produced != 0) r = ua::copy_to_user(dst, ABytes(out.data(), *produced));
  }
  // Decrypted plaintext and the input may be secret.
  secure_wipe(out.data(), out.size());
  secure_wipe(in.data(), in.size());
  return r;
}

TeeResult<void> TeeHandlers::syscall_asymm_verify(uint64_t state, uint64_t, uint64_t, uint64_t data,
                                                  uint64_t data_len, uint64_t sig,
                                                  uint64_t sig_len) {
  if (data == 0 || data_len == 0) return lib::Err(TeeError::BadParameters);
  ua::KernelBuf hash = TRY(ua::bb_memdup_user(data, data_len));
  if (sig == 0 || sig_len == 0) return lib::Err(TeeError::BadParameters);
  ua::KernelBuf s = TRY(ua::bb_memdup_user(sig, sig_len));
  TeeCrypStateRef st = TRY(tee_cryp_state_get(uint32_t(state)));
  // The signature is only read: it may lie in read-only memory.
  return tee_cryp_asymm_verify(st, ABytes(hash.data(), hash.size()), ABytes(s.data(), s.size()));
}

TeeResult<void> TeeHandlers::syscall_cryp_random_number_generate(uint64_t buf, uint64_t len) {
  if (buf == 0 || len == 0 || buf + len < buf) return lib::Err(TeeError::BadParameters);
  // The whole buffer must take a write before the first piece goes out.
  TRY(ua::check_user_range(buf, size_t(len), true));
  ua::KernelBuf piece = TRY(ua::bb_alloc(len < RANDOM_PIECE ? size_t(len) : RANDOM_PIECE));
  TeeResult<void> r = lib::Ok();
  for (uint64_t off = 0; off < len && r.is_ok();) {
    const size_t n = len - off < piece.size() ? size_t(len - off) : piece.size();
    const AOut p(piece.data(), n);
    r = crypto_rng_read(p);
    if (r.is_ok()) r = ua::copy_to_user(buf + off, ABytes(p.data(), n));
    off += n;
  }
  secure_wipe(piece.data(), piece.size());
  return r;
}

}  // namespace tee_kernel::syscall
