// Operation states: allocation binds key objects (busy mark and a counted reference), release
// gives them back.
#include "tee_kernel/cryp_state.h"

#include "klogger/klogger.h"

namespace tee_kernel {

namespace {

// The main algorithm of an identifier (-1: none).
int main_algo(uint32_t algo) {
  switch (algo) {
    case 0x60000045:
      return 0x46;
    case 0x70006043:
      return 0x43;
    case 0x70001042:
    case 0x70002042:
    case 0x70003042:
    case 0x70004042:
    case 0x70005042:
      return 0x41;
    case 0x80000044:
      return 0x44;
    case 0x80000045:
      return 0x49;
    case 0x80000046:
      return 0x47;
    case 0x80000047:
      return 0xC0;
    case 0x50000101:
    case 0x50000102:
      return -1;
    default:
      return int(algo & 0xFF);
  }
}

void unbind(lib::Option<TeeObjRef>& o) {
  if (o.is_none()) return;
  (*o)->lock()->busy = false;
  o = lib::None;
}

// Binds the object of `handle` to the state; an unknown handle binds nothing.
TeeResult<void> bind(TeeCrypState& s, uint64_t handle, lib::Option<uint32_t>& key,
                     lib::Option<TeeObjRef>& obj) {
  if (handle == 0) return lib::Ok();
  // A handle that names no open object (closed, or never given) is the caller's error, not
  // a missing key.
  auto found = tee_obj_get(handle);
  if (found.is_err()) return lib::Err(TeeError::BadParameters);
  TeeObjRef o = std::move(*found);
  auto g = o->lock();
  if (g->busy) return lib::Err(TeeError::Busy);
  g->busy = true;
  key = g->info.objectId;
  const uint32_t type = g->info.objectType;
  obj = std::move(o);
  if (tee_svc_cryp_check_key_type(type, s.algo, s.mode)) return lib::Err(TeeError::BadParameters);
  return lib::Ok();
}

TeeResult<void> check_key_count(uint32_t algo, bool k1, bool k2) {
  const TeeError bad = TeeError::BadParameters;
  const TeeError count = TeeError(0x80000001);
  switch (algo) {
    case 0x80000046:
    case 0xF0000613:
    case 0xF0000830:
    case 0xF0110230:
    case 0xF0111930:
      return (k1 && !k2) ? TeeResult<void>(lib::Ok()) : lib::Err(bad);
    case 0x60000045:
      return (k1 && k2) ? TeeResult<void>(lib::Ok()) : lib::Err(bad);
    case 0xF0000414:
      return (k1 && k2) ? TeeResult<void>(lib::Ok()) : lib::Err(count);
    default:
      break;
  }
  switch (algo_class(algo)) {
    case 1:
      if (algo_chain(algo) == 4) return (k1 && k2) ? TeeResult<void>(lib::Ok()) : lib::Err(count);
      return (k1 && !k2) ? TeeResult<void>(lib::Ok()) : lib::Err(count);
    case 5:  // refused with a key before binding (tee_cryp_state_alloc)
      return lib::Ok();
    case 3:
    case 4:
    case 6:
    case 7:
    case 8:
      return (k1 && !k2) ? TeeResult<void>(lib::Ok()) : lib::Err(bad);
    default:
      return lib::Err(TeeError::NotSupported);
  }
}

// Operation modes: encrypt 0, decrypt 1, sign 2, verify 3, MAC 4, digest 5, derive 6.
constexpr uint32_t bit(uint32_t mode) { return 1u << mode; }
constexpr uint32_t ENC_DEC = bit(0) | bit(1);
constexpr uint32_t SIGN_VERIFY = bit(2) | bit(3);
constexpr uint32_t MAC = bit(4), DIGEST = bit(5);

}  // namespace

uint32_t tee_cryp_served_modes(uint32_t algo) {
  switch (algo) {
    case 0x50000001 ... 0x50000007:  // MD5, SHA-1, SHA-224 to SHA-512, SM3
      return DIGEST;
    case 0x30000001:  // HMAC-MD5, HMAC-SM3: the hashes that have an HMAC key type
    case 0x30000007:
      return MAC;
    case 0x10000010:  // ECB: AES, DES, DES3, SM4
    case 0x10000011:
    case 0x10000013:
    case 0x10000014:
    case 0x10000110:  // CBC
    case 0x10000111:
    case 0x10000113:
    case 0x10000114:
    case 0x10000210:  // CTR: AES, SM4
    case 0x10000214:
    case 0x10000410:  // AES-XTS
    case 0x40000810:  // GCM: AES, SM4
    case 0x40000814:
    case 0x60000130:  // RSAES PKCS#1 v1.5, OAEP (SHA-1 to SHA-512, MD5), no padding
    case 0x60210230:
    case 0x60310230:
    case 0x60410230:
    case 0x60510230:
    case 0x60610230:
    case 0xF0110230:
    case 0x60000030:
    case 0x80000046:  // SM2 public-key encryption
      return ENC_DEC;
    case 0x70001830:  // RSASSA PKCS#1 v1.5 (MD5 to SHA-512)
    case 0x70002830:
    case 0x70003830:
    case 0x70004830:
    case 0x70005830:
    case 0x70006830:
    case 0x70212930:  // RSASSA PSS (SHA-1 to SHA-512, MD5)
    case 0x70313930:
    case 0x70414930:
    case 0x70515930:
    case 0x70616930:
    case 0xF0111930:
    case 0x70001042:  // ECDSA (SHA-1 to SHA-512)
    case 0x70002042:
    case 0x70003042:
    case 0x70004042:
    case 0x70005042:
    case 0x70006045:  // SM2 signature
      return SIGN_VERIFY;
    default:
      return 0;
  }
}

bool tee_svc_cryp_check_key_type(uint32_t obj_type, uint32_t algo, uint32_t mode) {
  const int m = main_algo(algo);
  if (m < 0) return true;
  auto one_of = [&](uint32_t a) { return obj_type != a; };
  auto pair = [&](uint32_t keypair, uint32_t pub, bool pub_ok) {
    return !(obj_type == keypair || (pub_ok && obj_type == pub));
  };
  switch (m) {
    case 0x01 ... 0x0B:
      return one_of(0xA0000000u + uint32_t(m));
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x14:
      return one_of(0xA0000000u + uint32_t(m));
    case 0x30:
      return pair(0xA1000030, 0xA0000030, mode == 0 || mode == 3);
    case 0x31:
      return pair(0xA1000031, 0xA0000031, mode == 0 || mode == 3);
    case 0x32:
      return one_of(0xA1000032);
    case 0x41:
      return pair(0xA1000041, 0xA0000041, mode == 3);
    case 0x42:
      return one_of(0xA1000042);
    case 0x43:
      return pair(0xA1000043, 0xA0000043, mode == 3);
    case 0x44:
      return one_of(0xA1000044);
    case 0x45:
      // A key pair verifies as well as its public key does.
      return pair(0xA1000045, 0xA0000045, mode == 3);
    case 0x46:
      return pair(0xA1000046, 0xA0000046, true);
    case 0x47:
      return one_of(mode == 0 ? 0xA0000047 : 0xA1000047);
    case 0x49:
      return one_of(0xA1000049);
    case 0xC0:
    case 0xC1:
    case 0xC2:
      return one_of(0xA1000000u + uint32_t(m));
    default:
      return true;
  }
}

TeeResult<uint32_t> tee_cryp_state_alloc(uint32_t algo, uint32_t mode, uint64_t key1,
                                         uint64_t key2) {
  if (mode > 6) return lib::Err(TeeError::BadParameters);
  // What no call can ever serve is refused here, before any key is bound.
  if ((tee_cryp_served_modes(algo) & bit(mode)) == 0) return lib::Err(TeeError::NotSupported);
  // A digest takes no key (GlobalPlatform sets none on a digest operation): any handle
  // given is refused before it is looked at, busy or not.
  if (mode == 5 && (key1 != 0 || key2 != 0)) return lib::Err(TeeError::BadParameters);
  TeeCrypState s;
  s.algo = algo;
  s.mode = mode;
  auto bound = [&]() -> TeeResult<void> {
    TRY(bind(s, key1, s.key1, s.key1_obj));
    TRY(bind(s, key2, s.key2, s.key2_obj));
    return check_key_count(algo, s.key1_obj.is_some(), s.key2_obj.is_some());
  }();
  if (bound.is_err()) {
    unbind(s.key1_obj);
    unbind(s.key2_obj);
    return lib::Err(bound.unwrap_err());
  }
  // Kept for unbinding should the table refuse the state.
  lib::Option<TeeObjRef> k1, k2;
  if (s.key1_obj.is_some()) k1 = TeeObjRef(*s.key1_obj);
  if (s.key2_obj.is_some()) k2 = TeeObjRef(*s.key2_obj);
  auto id = tee_cryp_state_add(std::move(s));
  if (id.is_err()) {
    unbind(k1);
    unbind(k2);
  }
  return id;
}

TeeResult<void> tee_cryp_state_free(uint32_t id) {
  TeeCrypStateRef st = TRY(tee_cryp_state_get(id));
  lib::Option<TeeObjRef> k1, k2;
  {
    auto g = st->lock();
    k1 = std::move(g->key1_obj);
    k2 = std::move(g->key2_obj);
    g->key1_obj = lib::None;
    g->key2_obj = lib::None;
  }
  unbind(k1);
  unbind(k2);
  if (tee_cryp_state_remove(id).is_err()) {
    KLOG_DEBUG("tee_kernel::tee::tee_svc_cryp", "Remove cryp state failed");
    return lib::Err(TeeError::BadState);
  }
  KLOG_DEBUG("tee_kernel::tee::tee_svc_cryp", "Remove cryp state {}", id);
  return lib::Ok();
}

}  // namespace tee_kernel
