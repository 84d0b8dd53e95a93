// Key generation, the asymmetric calls and random numbers through the call layer, with
// OpenSSL 3's libcrypto as the other party: keys go both ways (ours checked and used by
// OpenSSL, OpenSSL's populated into objects), signatures and ciphertexts both ways.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <random>

#include "cryp_fixture.h"

namespace tee_kernel::test {
namespace {

constexpr uint32_t BAD_FORMAT = 0xFFFF0005, EXCESS = 0xFFFF0004, SIGNATURE_INVALID = 0xFFFF3072;
constexpr uint32_t ATTR_D = 0xC0000341, ATTR_X = 0xD0000141, ATTR_Y = 0xD0000241,
                   ATTR_CURVE = 0xF0000441;
constexpr uint32_t RSA_N = 0xD0000130, RSA_E = 0xD0000230, RSA_D = 0xC0000330, RSA_P = 0xC0000430,
                   RSA_Q = 0xC0000530, RSA_DP = 0xC0000630, RSA_DQ = 0xC0000730,
                   RSA_QP = 0xC0000830;
constexpr uint32_t SM2_DSA = 0x70006045, SM2_PKE = 0x80000046, ECDSA_P256 = 0x70003042;
constexpr uint32_t RSA_OAEP_SHA256 = 0x60410230, RSAES_V15 = 0x60000130, RSA_NOPAD = 0x60000030,
                   RSA_PSS_SHA256 = 0x70414930, RSASSA_V15_SHA256 = 0x70004830;

// Owns one OpenSSL key and frees it at the end of the scope. Copying is deleted because two owners
// would free the same key twice; a null key is fine, since EVP_PKEY_free ignores it.
struct Pkey {
  EVP_PKEY* p = nullptr;
  explicit Pkey(EVP_PKEY* k = nullptr) : p(k) {}
  Pkey(const Pkey&) = delete;
  ~Pkey() { EVP_PKEY_free(p); }
};

// An OpenSSL key from parameters (numbers big-endian); null on failure.
EVP_PKEY* ossl_from(const char* type, const std::vector<std::pair<const char*, Bytes>>& nums,
                    const char* group = nullptr, const Bytes& pub = {}) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  // The builder keeps only pointers to the pushed numbers, so they have to live until
  // OSSL_PARAM_BLD_to_param has run; they are collected here and freed at the end.
  std::vector<BIGNUM*> bns;
  for (auto& [name, v] : nums) {
    bns.push_back(BN_bin2bn(v.data(), int(v.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(b, name, bns.back());
  }
  if (group) OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  if (!pub.empty())
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params) != 1)
    k = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  for (BIGNUM* n : bns) BN_free(n);
  return k;
}

// With pad zero the result has the number's natural length, without leading zeros; otherwise it is
// left-padded with zeros to pad bytes. Starting from a null BIGNUM makes OpenSSL allocate one,
// which is then freed here.
Bytes bn_param(EVP_PKEY* k, const char* name, size_t pad = 0) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &n), 1);
  Bytes out(pad ? pad : size_t(BN_num_bytes(n)));
  BN_bn2binpad(n, out.data(), int(out.size()));
  BN_free(n);
  return out;
}

// OpenSSL's signature over a digest, or verification of one (with optional RSA padding).
Bytes ossl_sign(EVP_PKEY* k, const Bytes& dgst, int pad = 0) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  Bytes sig(1024);
  size_t len = sig.size();
  EXPECT_EQ(EVP_PKEY_sign_init(c), 1);
  // EC and SM2 keys are used with pad zero and skip this. For RSA the digest must be named,
  // because PSS and PKCS#1 v1.5 both build it into the encoded message.
  if (pad) {
    EVP_PKEY_CTX_set_rsa_padding(c, pad);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  }
  EXPECT_EQ(EVP_PKEY_sign(c, sig.data(), &len, dgst.data(), dgst.size()), 1);
  sig.resize(len);
  EVP_PKEY_CTX_free(c);
  return sig;
}
// Any failure comes back as false rather than as a test failure, so the caller decides what to
// expect. For PSS the salt length is recovered from the signature itself, so the other side's
// choice of salt length does not matter.
bool ossl_verify(EVP_PKEY* k, const Bytes& dgst, const Bytes& sig, int pad = 0) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  bool ok = EVP_PKEY_verify_init(c) == 1;
  if (pad) {
    EVP_PKEY_CTX_set_rsa_padding(c, pad);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    if (pad == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(c, RSA_PSS_SALTLEN_AUTO);
  }
  ok = ok && EVP_PKEY_verify(c, sig.data(), sig.size(), dgst.data(), dgst.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}
Bytes ossl_crypt(EVP_PKEY* k, bool enc, const Bytes& in, int pad) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  EXPECT_EQ(enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c), 1);
  EVP_PKEY_CTX_set_rsa_padding(c, pad);
  // OAEP uses one hash for the label and one for the mask generation; both are set to SHA-256 here
  // so that the two sides agree.
  if (pad == RSA_PKCS1_OAEP_PADDING) {
    EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
  }
  Bytes out(1024);
  size_t len = out.size();
  const int r = enc ? EVP_PKEY_encrypt(c, out.data(), &len, in.data(), in.size())
                    : EVP_PKEY_decrypt(c, out.data(), &len, in.data(), in.size());
  EVP_PKEY_CTX_free(c);
  // An empty result signals failure, which a comparison with a non-empty message then exposes.
  if (r != 1) return {};
  out.resize(len);
  return out;
}

class Asym : public CrypFixture {
 protected:
  // Another suite may have unloaded the default provider; each suite holds it itself.
  static inline OSSL_PROVIDER* deflt = nullptr;
  static void SetUpTestSuite() { deflt = OSSL_PROVIDER_load(nullptr, "default"); }
  static void TearDownTestSuite() { OSSL_PROVIDER_unload(deflt); }
  // The fixed seed gives the same digests and messages in each run, so a failure can be repeated.
  // Keys made by the calls under test do not come from it.
  std::mt19937 rng{0xa5a};
  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t(rng());
    return b;
  }
  // Builds the attribute array as a caller would lay it out in its own memory and returns the raw
  // status, so tests can expect refusals as well as success.
  uint32_t gen(uint32_t obj, uint64_t bits, const std::vector<Attr>& params = {}) {
    std::vector<tee_raw_sys::utee_attribute> recs;
    for (const Attr& x : params) {
      tee_raw_sys::utee_attribute u{};
      u.attribute_id = x.id;
      // This bit marks an attribute that carries its two values inline. ATTR_CURVE (0xF0000441)
      // has it; ATTR_X (0xD0000141) does not and is passed as an address and a length.
      if (x.id & 0x20000000) {
        u.a = x.a;
        u.b = x.b;
      } else {
        u.a = put(x.buf);
        u.b = x.buf.size();
      }
      recs.push_back(u);
    }
    Bytes raw(recs.size() * sizeof(tee_raw_sys::utee_attribute));
    if (!raw.empty()) memcpy(raw.data(), recs.data(), raw.size());
    // Without attributes the call gets address 0 and count 0, not a pointer to an empty array.
    return st(H::syscall_obj_generate_key(obj, bits, raw.empty() ? 0 : put(raw), recs.size()));
  }
  Bytes attr(uint32_t obj, uint32_t id) {
    // The size word goes in as the room available and comes back as the attribute's length, which
    // then bounds the read.
    const uintptr_t buf = alloc(1024), sz = word(1024);
    EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(obj, id, buf, sz)), 0u) << std::hex << id;
    return get(buf, u64(sz));
  }
  // 539: the output, or the status in *code. A failure writes nothing to the buffer, and
  // leaves the size word as it was unless it is SHORT_BUFFER, which gives the size needed
  // (in `needed`).
  uint64_t needed = 0;
  Bytes operate(uint32_t s, const Bytes& in, uint64_t room, uint32_t* code) {
    const uintptr_t out = alloc(room), sz = word(room);
    // Earlier records are dropped, so the overlap check below judges only the writes made from
    // here on.
    fakevm::state().writes.clear();
    *code = st(H::syscall_asymm_operate(s, 0, 0, put(in), in.size(), out, sz));
    if (*code) {
      for (const fakevm::Access& w : fakevm::state().writes)
        EXPECT_FALSE(w.start < out + room && w.start + w.len > out) << "written on failure";
      needed = u64(sz);
      // Only SHORT_BUFFER may change the size word; after any other failure it must still hold the
      // room passed in.
      if (*code != SHORT_BUFFER) EXPECT_EQ(u64(sz), room);
      return {};
    }
    return get(out, u64(sz));
  }
  Bytes operate_ok(uint32_t s, const Bytes& in, uint64_t room = 1024) {
    uint32_t code;
    Bytes out = operate(s, in, room, &code);
    EXPECT_EQ(code, 0u);
    return out;
  }
  uint32_t verify(uint32_t s, const Bytes& dgst, const Bytes& sig) {
    return st(H::syscall_asymm_verify(s, 0, 0, put(dgst), dgst.size(), put(sig), sig.size()));
  }
  // A public object holding the key pair's public part.
  uint32_t public_of(uint32_t kp, uint32_t type, uint64_t bits) {
    // Copying from a key pair into an object of the public type leaves the private part behind, so
    // the tests can verify or encrypt with a separate object.
    const uint32_t o = alloc_obj(type, bits);
    EXPECT_EQ(st(H::syscall_cryp_obj_copy(o, kp)), 0u);
    return o;
  }
};

// ---- SM2 -----------------------------------------------------------------------------------

TEST_F(Asym, Sm2SignaturesBothWays) {
  const uint32_t kp = alloc_obj(0xA1000045, 256);
  // SM2 generation takes no curve attribute, and the refusal leaves the object empty, as the
  // successful generation after it shows. A second generation into the filled object is then a
  // state error.
  EXPECT_EQ(gen(kp, 256, {{ATTR_CURVE, {}, 0x400}}), NOT_FOUND);
  ASSERT_EQ(gen(kp, 256), 0u);
  EXPECT_EQ(gen(kp, 256), BAD_STATE);
  EXPECT_EQ(info(kp).obj_size, 256u);
  const Bytes x = attr(kp, ATTR_X), y = attr(kp, ATTR_Y), d = attr(kp, ATTR_D);
  Bytes pub = {0x04};
  for (const Bytes* c : {&x, &y}) {
    // An attribute can come back shorter than the field when its top bytes are zero. The
    // uncompressed point 04 || X || Y needs fixed widths, so a 31-byte coordinate gets one zero
    // byte in front.
    Bytes p(32 - c->size(), 0);
    p.insert(p.end(), c->begin(), c->end());
    pub.insert(pub.end(), p.begin(), p.end());
  }
  Pkey ossl(ossl_from("SM2", {{OSSL_PKEY_PARAM_PRIV_KEY, d}}, "SM2", pub));
  ASSERT_NE(ossl.p, nullptr);
  const uint32_t pubobj = public_of(kp, 0xA0000045, 256);
  const uint32_t signer = state(SM2_DSA, 2, kp), verifier = state(SM2_DSA, 3, pubobj);
  for (int i = 0; i < 3; i++) {
    const Bytes dg = random(32);
    const Bytes sig = operate_ok(signer, dg);
    // 0x30 is the DER tag of a SEQUENCE: the signature is the encoded pair of integers, the form
    // OpenSSL also reads and writes.
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_TRUE(ossl_verify(ossl.p, dg, sig));
    EXPECT_EQ(verify(verifier, dg, sig), 0u);
    EXPECT_EQ(verify(verifier, dg, ossl_sign(ossl.p, dg)), 0u);
    // One changed bit in the digest has to make a good signature fail, which shows that
    // verification really depends on the digest.
    Bytes other = dg;
    other[5] ^= 1;
    EXPECT_EQ(verify(verifier, other, sig), SIGNATURE_INVALID);
  }
  uint32_t code;
  // A digest of 20 bytes is refused, since this algorithm signs 32.
  operate(signer, random(20), 1024, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
  // Signing does not report a missing few bytes as SHORT_BUFFER: 140 bytes of room is refused
  // outright, even though the encoded signature would fit.
  operate(signer, random(32), 140, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
  EXPECT_EQ(verify(signer, random(32), Bytes(70, 1)), BAD_STATE);
  // The key pair verifies too, once the signing state has let it go.
  const Bytes dg = random(32);
  const Bytes sig = operate_ok(signer, dg);
  // The state is freed first so that the key pair object can be given to another state.
  ASSERT_EQ(st(H::syscall_cryp_state_free(signer)), 0u);
  const uint32_t pair_verifier = state(SM2_DSA, 3, kp);
  EXPECT_EQ(verify(pair_verifier, dg, sig), 0u);
  EXPECT_EQ(verify(pair_verifier, random(32), sig), SIGNATURE_INVALID);
}

TEST_F(Asym, Sm2EncryptionAndOffCurveKey) {
  const uint32_t kp = alloc_obj(0xA1000047, 256);
  ASSERT_EQ(gen(kp, 256), 0u);
  const uint32_t pubobj = public_of(kp, 0xA0000047, 256);
  const uint32_t enc = state(SM2_PKE, 0, pubobj), dec = state(SM2_PKE, 1, kp);
  const Bytes msg = random(16);
  const Bytes ct = operate_ok(enc, msg);
  // 113 is 1 byte of point tag, 64 of coordinates, 32 of hash and 16 of masked message. The hash
  // therefore occupies offsets 65 to 96 and the message begins at 97.
  ASSERT_EQ(ct.size(), 113u);
  EXPECT_EQ(ct[0], 0x04);
  EXPECT_EQ(operate_ok(dec, ct), msg);
  uint32_t code;
  // Too little room: SHORT_BUFFER with the size needed, also for a plaintext (and no room
  // at all asks for the size).
  operate(dec, ct, 15, &code);  // output one byte short
  EXPECT_EQ(code, SHORT_BUFFER);
  EXPECT_EQ(needed, 16u);
  operate(enc, msg, 112, &code);
  EXPECT_EQ(code, SHORT_BUFFER);
  EXPECT_EQ(needed, 113u);
  {
    const uintptr_t sz = word(0);
    // Address 0 with a size of 0 is a size query: the call must report 113 bytes without writing
    // any output.
    EXPECT_EQ(st(H::syscall_asymm_operate(enc, 0, 0, put(msg), msg.size(), 0, sz)), SHORT_BUFFER);
    EXPECT_EQ(u64(sz), 113u);
  }
  for (size_t at : {size_t(70), size_t(100)}) {  // C3, C2
    Bytes bad = ct;
    bad[at] ^= 0x40;
    operate(dec, bad, 1024, &code);
    EXPECT_EQ(code, BAD_PARAMETERS) << at;
  }
  // 97 bytes hold the point and the hash but no message at all.
  operate(dec, Bytes(ct.begin(), ct.begin() + 97), 1024, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
  // A public point moved off the curve is refused before any arithmetic.
  Bytes y = attr(kp, ATTR_Y);
  // For a given x only two y values lie on the curve, so changing the lowest bit leaves it.
  // Populating accepts the point; the refusal comes when the key is used.
  y.back() ^= 1;
  const uint32_t off = alloc_obj(0xA0000047, 256);
  ASSERT_EQ(populate(off, {{ATTR_X, attr(kp, ATTR_X)}, {ATTR_Y, y}}), 0u);
  operate(state(SM2_PKE, 0, off), msg, 1024, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
}

// ---- ECDSA ---------------------------------------------------------------------------------

TEST_F(Asym, EcdsaP256BothWays) {
  // The object is made for up to 521 bits, but a 256-bit key is generated in it: the size given to
  // the generation call decides, within the object's limit.
  const uint32_t kp = alloc_obj(0xA1000041, 521);
  EXPECT_EQ(gen(kp, 256), NOT_FOUND);  // the curve is required
  const uint32_t wrong = alloc_obj(0xA1000041, 384);
  // Curve 3 is the 256-bit one, so asking for 384 bits with it is a contradiction and not a
  // missing attribute.
  EXPECT_EQ(gen(wrong, 384, {{ATTR_CURVE, {}, 3}}), BAD_PARAMETERS);
  ASSERT_EQ(gen(kp, 256, {{ATTR_CURVE, {}, 3}}), 0u);
  const Bytes x = attr(kp, ATTR_X), y = attr(kp, ATTR_Y), d = attr(kp, ATTR_D);
  EXPECT_LE(d.size(), 32u);
  Bytes pub = {0x04};
  for (const Bytes* c : {&x, &y}) {
    Bytes p(32 - c->size(), 0);
    p.insert(p.end(), c->begin(), c->end());
    pub.insert(pub.end(), p.begin(), p.end());
  }
  Pkey ossl(ossl_from("EC", {{OSSL_PKEY_PARAM_PRIV_KEY, d}}, "prime256v1", pub));
  ASSERT_NE(ossl.p, nullptr);
  const uint32_t signer = state(ECDSA_P256, 2, kp);
  const uint32_t verifier = state(ECDSA_P256, 3, public_of(kp, 0xA0000041, 256));
  const Bytes dg = random(32);
  uint32_t code;
  // 100 bytes would hold any P-256 signature, yet the call refuses them; the next call shows that
  // 141 is accepted.
  operate(signer, dg, 100, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
  const Bytes sig = operate_ok(signer, dg, 141);
  // The longest DER form is 72 bytes: a 2-byte header and two integers of 2 + 33 bytes, the 33rd
  // being a zero in front of a set top bit.
  EXPECT_LE(sig.size(), 72u);
  EXPECT_TRUE(ossl_verify(ossl.p, dg, sig));
  EXPECT_EQ(verify(verifier, dg, sig), 0u);
  EXPECT_EQ(verify(verifier, dg, ossl_sign(ossl.p, dg)), 0u);
  Bytes bad = sig;
  // The last byte belongs to the second integer, so the DER stays well formed and the failure
  // comes from the arithmetic, not from parsing.
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(verify(verifier, dg, bad), SIGNATURE_INVALID);
  // The key-pair object verifies as its public key does.
  const uint32_t kp2 = alloc_obj(0xA1000041, 256);
  // The pair is copied into a second object, since the signing state still uses the first.
  ASSERT_EQ(st(H::syscall_cryp_obj_copy(kp2, kp)), 0u);
  const uint32_t pair_verifier = state(ECDSA_P256, 3, kp2);
  EXPECT_EQ(verify(pair_verifier, dg, sig), 0u);
  EXPECT_EQ(verify(pair_verifier, dg, bad), SIGNATURE_INVALID);
  // An RSA-2048 or P-256 object takes no larger key.
  EXPECT_EQ(gen(alloc_obj(0xA1000041, 256), 384, {{ATTR_CURVE, {}, 4}}), NOT_SUPPORTED);
  EXPECT_EQ(gen(alloc_obj(0xA1000030, 1024), 2048), NOT_SUPPORTED);
}

TEST_F(Asym, EcdsaP384P521AndCurve25519) {
  // coord is the byte width of one coordinate and dlen the digest length. For 521 bits the width
  // is 66, because 65 bytes hold only 520.
  struct Case {
    uint32_t curve, bits, algo;
    const char* group;
    size_t coord, dlen;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{4, 384, 0x70004042, "secp384r1", 48, 48, EVP_sha384()},
                        Case{5, 521, 0x70005042, "secp521r1", 66, 64, EVP_sha512()}}) {
    const uint32_t kp = alloc_obj(0xA1000041, c.bits);
    ASSERT_EQ(gen(kp, c.bits, {{ATTR_CURVE, {}, c.curve}}), 0u);
    Bytes pub = {0x04};
    for (uint32_t id : {ATTR_X, ATTR_Y}) {
      const Bytes v = attr(kp, id);
      // The zeros go in before the value, which right-aligns a short coordinate in its fixed
      // field.
      pub.insert(pub.end(), c.coord - v.size(), 0);
      pub.insert(pub.end(), v.begin(), v.end());
    }
    Pkey ossl(ossl_from("EC", {{OSSL_PKEY_PARAM_PRIV_KEY, attr(kp, ATTR_D)}}, c.group, pub));
    ASSERT_NE(ossl.p, nullptr);
    const Bytes dg = random(c.dlen);
    // A P-521 signature takes at most 139 bytes, a 3-byte header and two integers of 2 + 66, so
    // 141 is enough here too.
    const Bytes sig = operate_ok(state(c.algo, 2, kp), dg, 141);
    EXPECT_TRUE(ossl_verify(ossl.p, dg, sig)) << c.bits;
    const uint32_t v = state(c.algo, 3, public_of(kp, 0xA0000041, c.bits));
    EXPECT_EQ(verify(v, dg, sig), 0u);
    EXPECT_EQ(verify(v, dg, ossl_sign(ossl.p, dg)), 0u);
    EXPECT_EQ(verify(v, random(c.dlen), sig), SIGNATURE_INVALID);
  }
  // An ECDSA key pair on curve 0x300 cannot sign; curve 0x300 cannot be generated.
  const uint32_t x = alloc_obj(0xA1000041, 256);
  // Populating does not check the values against the curve, so random bytes are accepted; the
  // refusal is expected from the signing call.
  ASSERT_EQ(populate(x, {{ATTR_D, random(32)},
                         {ATTR_X, random(32)},
                         {ATTR_Y, random(32)},
                         {ATTR_CURVE, {}, 0x300}}),
            0u);
  uint32_t code;
  operate(state(ECDSA_P256, 2, x), random(32), 141, &code);
  EXPECT_EQ(code, BAD_PARAMETERS);
  EXPECT_EQ(gen(alloc_obj(0xA1000041, 256), 256, {{ATTR_CURVE, {}, 0x300}}), NOT_SUPPORTED);
}

TEST_F(Asym, Rsa4096Generation) {
  const uint32_t kp = alloc_obj(0xA1000030, 4096);
  ASSERT_EQ(gen(kp, 4096), 0u);
  const Bytes n = attr(kp, RSA_N);
  ASSERT_EQ(n.size(), 512u);
  // A set top bit means that the modulus has the full 4096 bits and not merely 512 bytes.
  EXPECT_GE(n[0], 0x80);
  Pkey ossl(ossl_from("RSA", {{OSSL_PKEY_PARAM_RSA_N, n},
                              {OSSL_PKEY_PARAM_RSA_E, attr(kp, RSA_E)},
                              {OSSL_PKEY_PARAM_RSA_D, attr(kp, RSA_D)},
                              {OSSL_PKEY_PARAM_RSA_FACTOR1, attr(kp, RSA_P)},
                              {OSSL_PKEY_PARAM_RSA_FACTOR2, attr(kp, RSA_Q)},
                              {OSSL_PKEY_PARAM_RSA_EXPONENT1, attr(kp, RSA_DP)},
                              {OSSL_PKEY_PARAM_RSA_EXPONENT2, attr(kp, RSA_DQ)},
                              {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, attr(kp, RSA_QP)}}));
  ASSERT_NE(ossl.p, nullptr);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ossl.p, nullptr);
  // OpenSSL tests the primes and the relations between all parts, so a wrong exponent or
  // coefficient fails here even if the key could be loaded.
  EXPECT_EQ(EVP_PKEY_check(c), 1);
  EVP_PKEY_CTX_free(c);
}

// Buffers a caller sizes are fallible, and every allocation failure on the way of a
// signature, a decryption or a generation is a status (never a stop).
TEST_F(Asym, CallerSizesAndAllocationFailures) {
  const uint32_t kp = alloc_obj(0xA1000047, 256);
  ASSERT_EQ(gen(kp, 256), 0u);
  const uint32_t enc = state(SM2_PKE, 0, public_of(kp, 0xA0000047, 256));
  const uint32_t dec = state(SM2_PKE, 1, kp);
  const uintptr_t out = alloc(256), sz = word(256), in = put(random(32));
  const uint64_t huge = uint64_t(1) << 40;
  for (long n : {0, 1}) {  // the first and the second kernel copy refused
    // The hook lets n allocations succeed before it refuses one; -1 turns it off.
    lib::testing::alloc_fail_after = n;
    EXPECT_EQ(st(H::syscall_asymm_operate(enc, 0, 0, in, 32, out, sz)), OUT_OF_MEMORY);
    // The encryption state serves for the verify call as well, because the refused copy is
    // reported before the state's mode matters.
    EXPECT_EQ(st(H::syscall_asymm_verify(enc, 0, 0, in, 32, in, 32)), OUT_OF_MEMORY);
    lib::testing::alloc_fail_after = -1;
  }
  EXPECT_EQ(u64(sz), 256u);
  // A length of 2^40 runs past the caller's mapping and must be refused as a bad range. In the
  // next line the address plus 32 would wrap around 2^64.
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(in, huge)), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(~uint64_t(0) - 8, 32)), BAD_PARAMETERS);
  set_u64(sz, ~uint64_t(0));  // a huge output size allocates only what a result can need
  EXPECT_EQ(st(H::syscall_asymm_operate(enc, 0, 0, in, 32, out, sz)), 0u);
  // 129 is the 97 bytes of point and hash plus the 32-byte message.
  EXPECT_EQ(u64(sz), 129u);
  const Bytes ct = get(out, 129);

  // Repeats a call with the refused allocation moved one step later each time, until the call gets
  // through, and returns how many attempts failed. If 200 rounds do not suffice, last stays
  // nonzero and the check after the call fails.
  auto under_failures = [&](auto call, uint32_t* last) {
    int failures = 0;
    for (long n = 0; n < 200; n++) {
      lib::testing::alloc_fail_after = n;
      const uint32_t r = call();
      // The hook is switched off before anything else runs, so the test's own checks cannot hit
      // the refused allocation.
      lib::testing::alloc_fail_after = -1;
      *last = r;
      if (r == 0) break;
      EXPECT_TRUE(r == OUT_OF_MEMORY || r == BAD_PARAMETERS) << std::hex << r;
      failures++;
    }
    return failures;
  };
  uint32_t last = 1;
  EXPECT_GT(under_failures(
                [&] {
                  // The size word is both input and output, so it is set again before each
                  // attempt.
                  set_u64(sz, 256);
                  return st(H::syscall_asymm_operate(dec, 0, 0, put(ct), ct.size(), out, sz));
                },
                &last),
            0);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(get(out, 32), get(in, 32));
  const uint32_t fresh = alloc_obj(0xA1000045, 256);  // a failed generation leaves it empty
  // Each round reuses the same object. A failed generation that left it partly filled would make
  // the next one return BAD_STATE, which the status check in the loop does not accept.
  EXPECT_GT(under_failures([&] { return gen(fresh, 256); }, &last), 0);
  EXPECT_EQ(last, 0u);
}

// ---- RSA -----------------------------------------------------------------------------------

struct RsaKey {
  // The order matters: both users of this struct fill it by position.
  Bytes n, e, d, p, q, dp, dq, qp;
};

TEST_F(Asym, RsaGenerationAndExponents) {
  const uint32_t kp = alloc_obj(0xA1000030, 2048);
  ASSERT_EQ(gen(kp, 2048), 0u);
  EXPECT_EQ(info(kp).obj_size, 2048u);
  RsaKey k{attr(kp, RSA_N), attr(kp, RSA_E),  attr(kp, RSA_D),  attr(kp, RSA_P),
           attr(kp, RSA_Q), attr(kp, RSA_DP), attr(kp, RSA_DQ), attr(kp, RSA_QP)};
  EXPECT_EQ(k.n.size(), 256u);
  EXPECT_GE(k.n[0], 0x80);
  // Without an exponent attribute the generated key uses 65537, which is 01 00 01 in big-endian
  // bytes.
  EXPECT_EQ(k.e, (Bytes{1, 0, 1}));
  Pkey ossl(ossl_from("RSA", {{OSSL_PKEY_PARAM_RSA_N, k.n},
                              {OSSL_PKEY_PARAM_RSA_E, k.e},
                              {OSSL_PKEY_PARAM_RSA_D, k.d},
                              {OSSL_PKEY_PARAM_RSA_FACTOR1, k.p},
                              {OSSL_PKEY_PARAM_RSA_FACTOR2, k.q},
                              {OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp},
                              {OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq},
                              {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qp}}));
  ASSERT_NE(ossl.p, nullptr);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ossl.p, nullptr);
  EXPECT_EQ(EVP_PKEY_check(c), 1);
  EVP_PKEY_CTX_free(c);

  // Exponents: a good odd one is kept; the rest are refused before any generation.
  auto with_e = [&](const Bytes& e, uint64_t bits = 512) {
    // A new object for each exponent keeps a state error from hiding the reason for the refusal.
    // Its 1024-bit limit leaves room for the 512-bit request.
    const uint32_t o = alloc_obj(0xA1000030, 1024);
    return gen(o, bits, {{RSA_E, e}});
  };
  const uint32_t kept = alloc_obj(0xA1000030, 512);
  ASSERT_EQ(gen(kept, 512, {{RSA_E, {1, 0, 3}}}), 0u);
  EXPECT_EQ(attr(kept, RSA_E), (Bytes{1, 0, 3}));
  // In order: too small, even (65538), empty, 33 bytes long, above 31 bits (0x80000001) and above
  // 32 bits (0x100000001). All but the even and the empty one are odd, so oddness alone is not
  // enough.
  for (const Bytes& e : {Bytes{3}, Bytes{1, 0, 2}, Bytes{}, Bytes(33, 1), Bytes{0x80, 0, 0, 1},
                         Bytes{1, 0, 0, 0, 1}})
    EXPECT_EQ(with_e(e), BAD_PARAMETERS) << to_hex(e);
  // The object's limit is 1025 too, so the refusal concerns the key size itself and not the room
  // in the object.
  EXPECT_EQ(gen(alloc_obj(0xA1000030, 1025), 1025), BAD_PARAMETERS);
}

class RsaOps : public Asym {
 protected:
  // One 1024-bit key for the suite (from OpenSSL), populated into objects per test.
  static inline EVP_PKEY* key = nullptr;
  static inline RsaKey k;
  // This hides the base class's function, so the base has to be called explicitly, and first: key
  // generation needs the provider it loads.
  static void SetUpTestSuite() {
    Asym::SetUpTestSuite();
    // The bit count travels through a variadic argument that OpenSSL reads as size_t, so a plain
    // int literal would have the wrong width.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    ASSERT_NE(key, nullptr);
    k = {bn_param(key, OSSL_PKEY_PARAM_RSA_N),
         bn_param(key, OSSL_PKEY_PARAM_RSA_E),
         bn_param(key, OSSL_PKEY_PARAM_RSA_D),
         bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
         bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
         bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
         bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
         bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  }
  // The key is released before the provider that implements it is unloaded.
  static void TearDownTestSuite() {
    EVP_PKEY_free(key);
    Asym::TearDownTestSuite();
  }
  // Each call makes a new object, so several states in one test can each have their own.
  uint32_t keypair() {
    const uint32_t o = alloc_obj(0xA1000030, 1024);
    EXPECT_EQ(populate(o, {{RSA_N, k.n},
                           {RSA_E, k.e},
                           {RSA_D, k.d},
                           {RSA_P, k.p},
                           {RSA_Q, k.q},
                           {RSA_DP, k.dp},
                           {RSA_DQ, k.dq},
                           {RSA_QP, k.qp}}),
              0u);
    return o;
  }
  uint32_t pubkey() {
    const uint32_t o = alloc_obj(0xA0000030, 1024);
    EXPECT_EQ(populate(o, {{RSA_N, k.n}, {RSA_E, k.e}}), 0u);
    return o;
  }
};

TEST_F(RsaOps, EncryptionBothWays) {
  for (auto [algo, pad] : {std::pair{RSA_OAEP_SHA256, RSA_PKCS1_OAEP_PADDING},
                           std::pair{RSAES_V15, RSA_PKCS1_PADDING}}) {
    const uint32_t kp = keypair();
    // Encryption with the pair uses its public half; the decrypting state gets a separate object
    // with the same key.
    const uint32_t enc = state(algo, 0, kp), dec = state(algo, 1, keypair());
    const Bytes msg = random(32);
    const Bytes ct = operate_ok(enc, msg);
    ASSERT_EQ(ct.size(), 128u);
    EXPECT_EQ(ossl_crypt(key, false, ct, pad), msg);
    EXPECT_EQ(operate_ok(dec, ossl_crypt(key, true, msg, pad)), msg);
    uint32_t code;
    // RSA ciphertext must be exactly as long as the modulus, so 127 bytes are refused before the
    // padding comes into it.
    operate(dec, Bytes(ct.begin(), ct.end() - 1), 1024, &code);
    EXPECT_EQ(code, BAD_PARAMETERS);
    operate(enc, msg, 127, &code);
    EXPECT_EQ(code, SHORT_BUFFER);
    EXPECT_EQ(needed, 128u);
    // A plaintext's length is known only once decrypted: 32 bytes into 31.
    operate(dec, ossl_crypt(key, true, msg, pad), 31, &code);
    EXPECT_EQ(code, SHORT_BUFFER);
    EXPECT_EQ(needed, 32u);
    // A public-key object encrypts too.
    EXPECT_EQ(ossl_crypt(key, false, operate_ok(state(algo, 0, pubkey()), msg), pad), msg);
    // Neither encrypt nor decrypt: no state for it.
    uint32_t id;
    EXPECT_EQ(state_status(algo, 2, keypair(), 0, &id), NOT_SUPPORTED);
  }
}

TEST_F(RsaOps, SignaturesBothWays) {
  for (auto [algo, pad] : {std::pair{RSA_PSS_SHA256, RSA_PKCS1_PSS_PADDING},
                           std::pair{RSASSA_V15_SHA256, RSA_PKCS1_PADDING}}) {
    const uint32_t signer = state(algo, 2, keypair()), verifier = state(algo, 3, keypair());
    const Bytes dg = random(32);
    const Bytes sig = operate_ok(signer, dg);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(ossl_verify(key, dg, sig, pad));
    EXPECT_EQ(verify(verifier, dg, sig), 0u);
    // Both schemes are tried in both directions: PSS salts each signature, so comparing bytes
    // would prove nothing and each side has to verify the other's.
    EXPECT_EQ(verify(verifier, dg, ossl_sign(key, dg, pad)), 0u);
    Bytes other = dg;
    other[0] ^= 1;
    EXPECT_EQ(verify(verifier, other, sig), SIGNATURE_INVALID);
    // A signature of the wrong length counts as an invalid signature, not as a bad parameter.
    EXPECT_EQ(verify(verifier, dg, Bytes(sig.begin(), sig.end() - 1)), SIGNATURE_INVALID);
    uint32_t code;
    // One byte too little is BAD_PARAMETERS when signing, whereas encryption answers the same
    // shortage with SHORT_BUFFER.
    operate(signer, dg, 127, &code);
    EXPECT_EQ(code, BAD_PARAMETERS);
    // A public-key object verifies, and the signature is only read (it may be read-only).
    const uintptr_t at = put(sig), dg_at = put(dg);
    const uint32_t pub_verifier = state(algo, 3, pubkey());
    // The digest and signature are placed in memory beforehand, so any write recorded after this
    // point comes from creating no input but from the verify call itself.
    fakevm::state().writes.clear();
    EXPECT_EQ(st(H::syscall_asymm_verify(pub_verifier, 0, 0, dg_at, dg.size(), at, sig.size())),
              0u);
    EXPECT_TRUE(fakevm::state().writes.empty());
  }
  // A key pair given as n, e and d (no primes) signs: the primes are recovered.
  const uint32_t partial = alloc_obj(0xA1000030, 1024);
  ASSERT_EQ(populate(partial, {{RSA_N, k.n}, {RSA_E, k.e}, {RSA_D, k.d}}), 0u);
  const Bytes dg = random(32);
  uint32_t code;
  // The status is asserted before the signature is used, since a failure returns empty bytes.
  const Bytes sig = operate(state(RSA_PSS_SHA256, 2, partial), dg, 1024, &code);
  ASSERT_EQ(code, 0u);
  EXPECT_TRUE(ossl_verify(key, dg, sig, RSA_PKCS1_PSS_PADDING));
}

TEST_F(RsaOps, RawRsa) {
  const uint32_t dec = state(RSA_NOPAD, 1, keypair()), enc = state(RSA_NOPAD, 0, pubkey());
  auto num = [](uint8_t last) {
    Bytes b(128, 0);
    b.back() = last;
    return b;
  };
  Bytes n_minus_1 = k.n;
  // An odd number ends in a byte of at least 1, so the subtraction never needs a borrow.
  n_minus_1.back() -= 1;  // n is odd
  uint32_t code;
  // 1 and n - 1 map to themselves under any odd exponent, and 127 bytes are one short of the
  // modulus; decryption refuses all three.
  for (const Bytes& c : {num(1), n_minus_1, Bytes(127, 5)}) {
    operate(dec, c, 1024, &code);
    EXPECT_EQ(code, BAD_PARAMETERS);
  }
  const Bytes two = operate_ok(dec, num(2));
  ASSERT_EQ(two.size(), 128u);
  EXPECT_EQ(operate_ok(enc, two), num(2));
  // Raw encryption accepts a short input and reads it as a number, so the single byte 2 equals 127
  // zeros and a 2. OpenSSL needs the full-length form.
  EXPECT_EQ(operate_ok(enc, {2}), ossl_crypt(key, true, num(2), RSA_NO_PADDING));
  // The message has to be smaller than the modulus; n itself is the first value out of range.
  operate(enc, k.n, 1024, &code);  // m = n
  EXPECT_EQ(code, BAD_PARAMETERS);
  EXPECT_EQ(operate_ok(state(RSA_NOPAD, 0, keypair()), two), num(2));  // its public half
}

// ---- secret keys, statuses, random ---------------------------------------------------------

TEST_F(Asym, SecretGenerationAndStatuses) {
  // want is the expected status and bytes the expected key length, which is zero where generation
  // is refused.
  struct Case {
    uint32_t type;
    uint64_t max, bits;
    uint32_t want;
    size_t bytes;
  };
  // For types 0xA0000011 and 0xA0000013 sizes such as 56, 112 and 168 count seven bits per stored
  // byte, giving 8, 16 and 24 bytes. The other types store bits / 8, so 128 gives 16.
  for (const Case& c :
       {Case{0xA0000010, 256, 128, 0, 16}, Case{0xA0000010, 256, 256, 0, 32},
        Case{0xA0000011, 56, 56, 0, 8}, Case{0xA0000011, 56, 64, 0, 8},
        Case{0xA0000011, 64, 56, 0, 8}, Case{0xA0000013, 168, 112, 0, 16},
        Case{0xA0000013, 168, 168, 0, 24}, Case{0xA0000013, 168, 120, NOT_SUPPORTED, 0},
        Case{0xA0000014, 128, 128, 0, 16}, Case{0xA0000007, 256, 256, 0, 32},
        // Never more than the object was made for.
        Case{0xA0000010, 128, 256, NOT_SUPPORTED, 0}, Case{0xA0000010, 192, 256, NOT_SUPPORTED, 0},
        Case{0xA0000013, 128, 168, NOT_SUPPORTED, 0},
        Case{0xA0000007, 256, 264, NOT_SUPPORTED, 0}}) {
    const uint32_t o = alloc_obj(c.type, c.max);
    ASSERT_EQ(gen(o, c.bits), c.want) << std::hex << c.type << " " << c.bits;
    if (c.want) {
      EXPECT_EQ(info(o).handle_flags & 0x00020000u, 0u);  // still not initialised
      continue;
    }
    // The object reports the size as requested: a 56-bit key stays 56 although 8 bytes are stored.
    EXPECT_EQ(info(o).obj_size, c.bits);
    const Bytes key = attr(o, 0xC0000000);
    EXPECT_EQ(key.size(), c.bytes);
    // All zeros would mean that the key buffer was allocated but not filled.
    EXPECT_NE(key, Bytes(c.bytes, 0));
  }
  // Secret types take no attribute; public keys and data objects cannot be generated.
  EXPECT_EQ(gen(alloc_obj(0xA0000014, 128), 128, {{0xC0000000, Bytes(16, 1)}}), NOT_FOUND);
  EXPECT_EQ(gen(alloc_obj(0xA0000030, 1024), 1024), BAD_FORMAT);
  EXPECT_EQ(gen(alloc_obj(0xA00000BF, 0), 0), NOT_SUPPORTED);
  EXPECT_EQ(gen(12345, 128), NOT_FOUND);
  // One such attribute gives NOT_FOUND above, so BAD_PARAMETERS here shows that the count of 65 is
  // judged before the attributes are.
  EXPECT_EQ(gen(alloc_obj(0xA0000010, 128), 128, std::vector<Attr>(65, Attr{0xC0000000, {1}})),
            BAD_PARAMETERS);
  (void)EXCESS;
  // Operation identifiers without an operation; verification in the signing mode.
  const uint32_t kp = alloc_obj(0xA1000045, 256);
  ASSERT_EQ(gen(kp, 256), 0u);
  EXPECT_EQ(verify(state(SM2_DSA, 2, kp), random(32), Bytes(70, 1)), BAD_STATE);
}

TEST_F(Asym, RandomNumbers) {
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(0, 32)), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(alloc(32), 0)), BAD_PARAMETERS);
  // The address is not null but lies outside the caller's mapped memory, so the range check has to
  // catch it.
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(0x10, 32)), BAD_PARAMETERS);
  const uintptr_t a = alloc(32), b = alloc(32);
  ASSERT_EQ(st(H::syscall_cryp_random_number_generate(a, 32)), 0u);
  ASSERT_EQ(st(H::syscall_cryp_random_number_generate(b, 32)), 0u);
  // Two 32-byte draws agree by chance once in 2^256, so equality would mean a repeated or unfilled
  // output.
  EXPECT_NE(get(a, 32), get(b, 32));
  EXPECT_NE(get(a, 32), Bytes(32, 0));
  // 1 MiB in 4 KiB pieces: every piece filled, with one kernel piece and nothing else.
  const size_t big = 1 << 20;
  // The 8 extra bytes stand behind the requested range and have to stay zero, which exposes a last
  // piece written too far.
  const uintptr_t m = alloc(big + 8);
  // Exactly one allocation may succeed, so a buffer per piece or a second helper buffer would make
  // the call fail.
  lib::testing::alloc_fail_after = 1;
  const uint32_t r = st(H::syscall_cryp_random_number_generate(m, big));
  lib::testing::alloc_fail_after = -1;
  ASSERT_EQ(r, 0u);
  const Bytes got = get(m, big + 8);
  // Sampling the first 16 bytes at each 4096-byte step finds a skipped piece; a filled one is all
  // zero there only once in 2^128.
  for (size_t off = 0; off < big; off += 4096)
    EXPECT_NE(Bytes(got.begin() + off, got.begin() + off + 16), Bytes(16, 0)) << off;
  EXPECT_EQ(Bytes(got.begin() + big, got.end()), Bytes(8, 0));
}

}  // namespace
}  // namespace tee_kernel::test
