// SM2 against OpenSSL 3's libcrypto as a black-box oracle (signatures and ciphertexts both
// ways, key streams against its X9.63 KDF over SM3, the curve against its SM2 group), the
// status of every refusal, and the registration in Mbed TLS's pk and ecp layers.
#include "sm-crypto/sm2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mbedtls/asn1.h"
#include "mbedtls/ecp.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::mt19937_64 prng(0x5312);
Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(prng());
  return b;
}

// Random callbacks: bytes queued by a test first, then the pseudo-random stream; or a
// constant byte forever.
struct TestRng {
  std::deque<unsigned char> queued;
  int fill = -1;  // >= 0: every byte has this value
  size_t calls = 0;
  static int cb(void* p, unsigned char* out, size_t n) {
    auto* self = static_cast<TestRng*>(p);
    self->calls++;
    for (size_t i = 0; i < n; i++) {
      if (self->fill >= 0) {
        out[i] = static_cast<unsigned char>(self->fill);
      } else if (!self->queued.empty()) {
        out[i] = self->queued.front();
        self->queued.pop_front();
      } else {
        out[i] = static_cast<unsigned char>(prng());
      }
    }
    return 0;
  }
};

// ---- OpenSSL side ----

struct OsslKey {
  EVP_PKEY* pkey = nullptr;
  Bytes d;    // 32 bytes
  Bytes pub;  // 04 || x || y
  OsslKey() = default;
  OsslKey(const OsslKey&) = delete;
  OsslKey(OsslKey&& o) noexcept : pkey(o.pkey), d(o.d), pub(o.pub) { o.pkey = nullptr; }
  ~OsslKey() { EVP_PKEY_free(pkey); }
};

OsslKey ossl_keygen() {
  OsslKey k;
  k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EXPECT_NE(k.pkey, nullptr);
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  k.d.resize(32);
  EXPECT_EQ(BN_bn2binpad(d, k.d.data(), 32), 32);
  BN_clear_free(d);
  k.pub.resize(65);
  size_t len = 0;
  EXPECT_EQ(
      EVP_PKEY_get_octet_string_param(k.pkey, OSSL_PKEY_PARAM_PUB_KEY, k.pub.data(), 65, &len), 1);
  EXPECT_EQ(len, 65u);
  return k;
}

using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One EVP_PKEY operation; empty on failure.
Bytes ossl_run(EVP_PKEY* pkey, int (*init)(EVP_PKEY_CTX*), PkeyOp op, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes out;
  size_t len = 0;
  if (init(ctx) == 1 && op(ctx, nullptr, &len, in.data(), in.size()) == 1) {
    out.resize(len);
    if (op(ctx, out.data(), &len, in.data(), in.size()) == 1) {
      out.resize(len);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

bool ossl_verify(EVP_PKEY* pkey, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// ---- DER of ciphertexts (any length, for re-encoding between the two forms) ----

void der_len(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
}
void der_tlv(Bytes& out, unsigned char tag, const Bytes& v) {
  out.push_back(tag);
  der_len(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}
// Minimal INTEGER content of an unsigned big-endian value.
Bytes der_uint(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v.empty()) v.push_back(0);
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return v;
}
Bytes der_seq(const std::vector<std::pair<unsigned char, Bytes>>& fields) {
  Bytes body, out;
  for (const auto& [tag, v] : fields) der_tlv(body, tag, v);
  der_tlv(out, 0x30, body);
  return out;
}

Bytes raw_to_der(const Bytes& raw) {
  const auto at = [&](size_t off, size_t n) {
    return Bytes(raw.begin() + off, raw.begin() + off + n);
  };
  return der_seq({{0x02, der_uint(at(1, 32))},
                  {0x02, der_uint(at(33, 32))},
                  {0x04, at(65, 32)},
                  {0x04, Bytes(raw.begin() + 97, raw.end())}});
}

// Reads a DER TLV at p; returns the value and advances p.
Bytes der_read(const Bytes& in, size_t& p, unsigned char tag) {
  EXPECT_EQ(in.at(p), tag);
  p++;
  size_t n = in.at(p++);
  if (n & 0x80) {
    const size_t k = n & 0x7F;
    n = 0;
    for (size_t i = 0; i < k; i++) n = n << 8 | in.at(p++);
  }
  Bytes v(in.begin() + p, in.begin() + p + n);
  p += n;
  return v;
}
Bytes pad32(Bytes v) {
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}
Bytes der_to_raw(const Bytes& der) {
  size_t p = 0;
  const Bytes body = der_read(der, p, 0x30);
  EXPECT_EQ(p, der.size());
  size_t q = 0;
  const Bytes x = pad32(der_read(body, q, 0x02)), y = pad32(der_read(body, q, 0x02));
  const Bytes c3 = der_read(body, q, 0x04), c2 = der_read(body, q, 0x04);
  Bytes raw{0x04};
  for (const Bytes* b : {&x, &y, &c3, &c2}) raw.insert(raw.end(), b->begin(), b->end());
  return raw;
}

// ---- Our side ----

// An SM2 key in a pk context of type 8, filled the way the TEE's back end fills it.
struct OurKey {
  mbedtls_pk_context pk;
  OurKey() { mbedtls_pk_init(&pk); }
  explicit OurKey(const OsslKey& k, bool with_private = true) : OurKey() {
    load(k.d, k.pub, with_private);
  }
  ~OurKey() { mbedtls_pk_free(&pk); }
  OurKey(const OurKey&) = delete;
  void load(const Bytes& d, const Bytes& pub, bool with_private) {
    ASSERT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_SM2)), 0);
    mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
    ASSERT_NE(kp, nullptr);
    ASSERT_EQ(mbedtls_ecp_group_load(&kp->grp, MBEDTLS_ECP_DP_SM2P256R1), 0);
    if (with_private) ASSERT_EQ(mbedtls_mpi_read_binary(&kp->d, d.data(), d.size()), 0);
    ASSERT_EQ(mbedtls_ecp_point_read_binary(&kp->grp, &kp->Q, pub.data(), pub.size()), 0);
  }
  mbedtls_sm2_context* ctx() { return mbedtls_pk_ec(pk); }
};

struct Result {
  int ret;
  Bytes out;
};

Result our_sign(OurKey& k, const Bytes& digest, TestRng* rng = nullptr) {
  TestRng local;
  Bytes sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
  size_t len = 0;
  const int ret = mbedtls_pk_sign(&k.pk, MBEDTLS_MD_SM3, digest.data(), digest.size(), sig.data(),
                                  &len, TestRng::cb, rng ? rng : &local);
  sig.resize(ret == 0 ? len : 0);
  return {ret, sig};
}

int our_verify(OurKey& k, const Bytes& digest, const Bytes& sig) {
  return mbedtls_pk_verify(&k.pk, MBEDTLS_MD_SM3, digest.data(), digest.size(), sig.data(),
                           sig.size());
}

Result our_encrypt_raw(OurKey& k, const Bytes& m, TestRng* rng = nullptr) {
  TestRng local;
  Bytes out(m.size() + MBEDTLS_SM2_RAW_OVERHEAD);
  size_t len = 0;
  const int ret = mbedtls_sm2_encrypt_raw(k.ctx(), MBEDTLS_MD_SM3, m.data(), m.size(), out.data(),
                                          &len, TestRng::cb, rng ? rng : &local);
  if (ret == 0) EXPECT_EQ(len, out.size());
  return {ret, ret == 0 ? out : Bytes{}};
}

Result our_decrypt_raw(OurKey& k, const Bytes& c) {
  TestRng rng;
  const size_t cap = c.size() > MBEDTLS_SM2_RAW_OVERHEAD ? c.size() - MBEDTLS_SM2_RAW_OVERHEAD : 0;
  Bytes out(cap, 0xAA);
  size_t len = 1234;
  const int ret = mbedtls_sm2_decrypt_raw(k.ctx(), MBEDTLS_MD_SM3, c.data(), c.size(), out.data(),
                                          &len, TestRng::cb, &rng);
  if (ret != 0) {
    // A refused ciphertext leaves nothing in the output: no plaintext, no length.
    EXPECT_TRUE(out == Bytes(cap, 0) || out == Bytes(cap, 0xAA)) << ret;
    EXPECT_TRUE(len == 0 || len == 1234);
    return {ret, {}};
  }
  EXPECT_EQ(len, cap);
  return {ret, out};
}

// x2 || y2 = scalar * point, computed by OpenSSL on its SM2 group.
Bytes shared_point(const Bytes& scalar, const Bytes& point) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* p = EC_POINT_new(g);
  EC_POINT* r = EC_POINT_new(g);
  BIGNUM* m = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  Bytes out(65);
  EXPECT_EQ(EC_POINT_oct2point(g, p, point.data(), point.size(), nullptr), 1);
  EXPECT_EQ(EC_POINT_mul(g, r, nullptr, p, m, nullptr), 1);
  EXPECT_EQ(
      EC_POINT_point2oct(g, r, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr),
      65u);
  BN_clear_free(m);
  EC_POINT_free(r);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

const Bytes kG = hex(
    "0432C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7BC3736A2F4F6779C59BDCEE36B"
    "692153D0A9877CC62A474002DF32E52139F0A0");
const Bytes kN = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

// ---- Registration ----

TEST(Sm2Registration, GroupFourteenIsTheStandardCurve) {
  EXPECT_EQ(static_cast<int>(MBEDTLS_ECP_DP_SM2P256R1), 14);
  EXPECT_EQ(static_cast<int>(MBEDTLS_PK_SM2), 8);
  const mbedtls_ecp_curve_info* ci = mbedtls_ecp_curve_info_from_grp_id(MBEDTLS_ECP_DP_SM2P256R1);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->bit_size, 256);
  bool listed = false;
  for (const mbedtls_ecp_group_id* id = mbedtls_ecp_grp_id_list(); *id != MBEDTLS_ECP_DP_NONE; id++)
    listed |= *id == MBEDTLS_ECP_DP_SM2P256R1;
  EXPECT_TRUE(listed);

  // P, A, B, N and G as OpenSSL's SM2 group has them.
  mbedtls_ecp_group g;
  mbedtls_ecp_group_init(&g);
  ASSERT_EQ(mbedtls_ecp_group_load(&g, MBEDTLS_ECP_DP_SM2P256R1), 0);
  EXPECT_EQ(g.pbits, 256u);
  EXPECT_EQ(g.nbits, 256u);
  EC_GROUP* og = EC_GROUP_new_by_curve_name(NID_sm2);
  ASSERT_NE(og, nullptr);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  ASSERT_EQ(EC_GROUP_get_curve(og, p, a, b, nullptr), 1);
  const auto same = [](const mbedtls_mpi* x, const BIGNUM* y) {
    Bytes bx(32), by(32);
    EXPECT_EQ(mbedtls_mpi_write_binary(x, bx.data(), 32), 0);
    EXPECT_EQ(BN_bn2binpad(y, by.data(), 32), 32);
    return bx == by;
  };
  EXPECT_TRUE(same(&g.P, p));
  EXPECT_TRUE(same(&g.A, a));
  EXPECT_TRUE(same(&g.B, b));
  EXPECT_TRUE(same(&g.N, EC_GROUP_get0_order(og)));
  Bytes gen(65), ogen(65);
  size_t len = 0;
  ASSERT_EQ(mbedtls_ecp_point_write_binary(&g, &g.G, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, gen.data(),
                                           gen.size()),
            0);
  EXPECT_EQ(EC_POINT_point2oct(og, EC_GROUP_get0_generator(og), POINT_CONVERSION_UNCOMPRESSED,
                               ogen.data(), ogen.size(), nullptr),
            65u);
  EXPECT_EQ(gen, ogen);
  EXPECT_EQ(gen, kG);
  BN_free(p);
  BN_free(a);
  BN_free(b);
  EC_GROUP_free(og);
  mbedtls_ecp_group_free(&g);
}

TEST(Sm2Registration, PkTypeEight) {
  const mbedtls_pk_info_t* info = mbedtls_pk_info_from_type(MBEDTLS_PK_SM2);
  ASSERT_NE(info, nullptr);
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  EXPECT_STREQ(mbedtls_pk_get_name(&k.pk), "SM2");
  EXPECT_EQ(mbedtls_pk_get_type(&k.pk), MBEDTLS_PK_SM2);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&k.pk), 256u);
  EXPECT_TRUE(mbedtls_pk_can_do(&k.pk, MBEDTLS_PK_SM2));
  EXPECT_FALSE(mbedtls_pk_can_do(&k.pk, MBEDTLS_PK_ECKEY));
  EXPECT_FALSE(mbedtls_pk_can_do(&k.pk, MBEDTLS_PK_ECDSA));
  // Pair check: the public half of the same key passes, another key does not.
  OurKey pub(ok, false), other(ossl_keygen());
  EXPECT_EQ(mbedtls_pk_check_pair(&pub.pk, &k.pk), 0);
  EXPECT_NE(mbedtls_pk_check_pair(&other.pk, &k.pk), 0);
  mbedtls_pk_debug_item items[MBEDTLS_PK_DEBUG_MAX_ITEMS] = {};
  EXPECT_EQ(mbedtls_pk_debug(&k.pk, items), 0);
  EXPECT_EQ(items[0].type, MBEDTLS_PK_DEBUG_ECP);
}

// Off-curve public keys and C1 points: Mbed TLS's public-key check refuses them on group 14,
// and so does every SM2 operation that would compute with them.
TEST(Sm2Registration, OffCurvePointsRefused) {
  OsslKey ok = ossl_keygen();
  Bytes bad = ok.pub;
  bad[64] ^= 1;
  mbedtls_ecp_group g;
  mbedtls_ecp_point p;
  mbedtls_ecp_group_init(&g);
  mbedtls_ecp_point_init(&p);
  ASSERT_EQ(mbedtls_ecp_group_load(&g, MBEDTLS_ECP_DP_SM2P256R1), 0);
  ASSERT_EQ(mbedtls_ecp_point_read_binary(&g, &p, ok.pub.data(), 65), 0);
  EXPECT_EQ(mbedtls_ecp_check_pubkey(&g, &p), 0);
  ASSERT_EQ(mbedtls_ecp_point_read_binary(&g, &p, bad.data(), 65), 0);
  EXPECT_EQ(mbedtls_ecp_check_pubkey(&g, &p), MBEDTLS_ERR_ECP_INVALID_KEY);
  // Coordinates not below p.
  ASSERT_EQ(mbedtls_mpi_add_mpi(&p.X, &g.G.X, &g.P), 0);
  ASSERT_EQ(mbedtls_mpi_copy(&p.Y, &g.G.Y), 0);
  EXPECT_EQ(mbedtls_ecp_check_pubkey(&g, &p), MBEDTLS_ERR_ECP_INVALID_KEY);
  mbedtls_ecp_point_free(&p);
  mbedtls_ecp_group_free(&g);

  OurKey k(ok);
  const Bytes digest = random_bytes(32);
  const Result sig = our_sign(k, digest);
  ASSERT_EQ(sig.ret, 0);
  const Bytes m = random_bytes(16);
  const Result c = our_encrypt_raw(k, m);
  ASSERT_EQ(c.ret, 0);
  // The same key with Q moved off the curve: verification and encryption refuse it.
  OurKey off;
  off.load(ok.d, bad, true);
  EXPECT_EQ(our_verify(off, digest, sig.out), MBEDTLS_ERR_ECP_INVALID_KEY);
  EXPECT_EQ(our_encrypt_raw(off, m).ret, MBEDTLS_ERR_ECP_INVALID_KEY);
  // A C1 off the curve.
  Bytes bad_c = c.out;
  bad_c[64] ^= 1;
  EXPECT_EQ(our_decrypt_raw(k, bad_c).ret, MBEDTLS_ERR_ECP_INVALID_KEY);
}

// ---- Signatures ----

TEST(Sm2Sign, InteroperatesWithOpensslBothWays) {
  // Keys whose public x or y starts with a zero byte, drawn until found, and plain ones.
  std::vector<OsslKey> keys;
  bool x0 = false, y0 = false;
  while (!x0 || !y0) {
    OsslKey k = ossl_keygen();
    if ((k.pub[1] == 0 && !x0) || (k.pub[33] == 0 && !y0)) {
      x0 |= k.pub[1] == 0;
      y0 |= k.pub[33] == 0;
      keys.push_back(std::move(k));
    }
  }
  for (int i = 0; i < 3; i++) keys.push_back(ossl_keygen());

  for (const OsslKey& ok : keys) {
    OurKey k(ok);
    for (int i = 0; i < 4; i++) {
      const Bytes digest = random_bytes(32);
      const Result ours = our_sign(k, digest);
      ASSERT_EQ(ours.ret, 0);
      EXPECT_LE(ours.out.size(), 72u);
      EXPECT_TRUE(ossl_verify(ok.pkey, digest, ours.out));
      EXPECT_EQ(our_verify(k, digest, ours.out), 0);

      const Bytes theirs = ossl_run(ok.pkey, EVP_PKEY_sign_init, EVP_PKEY_sign, digest);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(our_verify(k, digest, theirs), 0);
      Bytes other = digest;
      other[i] ^= 0x40;
      EXPECT_EQ(our_verify(k, other, theirs), MBEDTLS_ERR_SM2_VERIFY_FAILED);
    }
  }
}

// (r, s) as a DER signature.
Bytes der_sig(const Bytes& r, const Bytes& s) {
  return der_seq({{0x02, der_uint(r)}, {0x02, der_uint(s)}});
}

Bytes mpi_bytes(const mbedtls_mpi* x) {
  Bytes b(32);
  EXPECT_EQ(mbedtls_mpi_write_binary(x, b.data(), 32), 0);
  return b;
}

TEST(Sm2Sign, StatusTable) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  const Bytes digest = random_bytes(32);
  const Result sig = our_sign(k, digest);
  ASSERT_EQ(sig.ret, 0);
  size_t p = 0;
  const Bytes body = der_read(sig.out, p, 0x30);
  size_t q = 0;
  const Bytes r = pad32(der_read(body, q, 0x02)), s = pad32(der_read(body, q, 0x02));

  // s' = n - r, and r + 1, as byte strings.
  mbedtls_mpi rn, nn, t;
  mbedtls_mpi_init(&rn);
  mbedtls_mpi_init(&nn);
  mbedtls_mpi_init(&t);
  ASSERT_EQ(mbedtls_mpi_read_binary(&rn, r.data(), 32), 0);
  ASSERT_EQ(mbedtls_mpi_read_binary(&nn, kN.data(), 32), 0);
  ASSERT_EQ(mbedtls_mpi_sub_mpi(&t, &nn, &rn), 0);
  const Bytes n_minus_r = mpi_bytes(&t);
  mbedtls_mpi_free(&rn);
  mbedtls_mpi_free(&nn);
  mbedtls_mpi_free(&t);

  Bytes changed = digest;
  changed[31] ^= 1;
  Bytes inside = sig.out;  // one more byte inside the SEQUENCE
  inside.push_back(0);
  inside[1]++;
  Bytes after = sig.out;  // one byte after it
  after.push_back(0);
  Bytes r1 = r;
  r1[31] ^= 1;

  struct Case {
    const char* what;
    Bytes digest, sig;
    int want;
  };
  const Case cases[] = {
      {"valid", digest, sig.out, 0},
      {"r = 0", digest, der_sig({0}, s), MBEDTLS_ERR_SM2_BAD_SIGNATURE},
      {"s = 0", digest, der_sig(r, {0}), MBEDTLS_ERR_SM2_BAD_SIGNATURE},
      {"r = n", digest, der_sig(kN, s), MBEDTLS_ERR_SM2_BAD_SIGNATURE},
      {"s = n", digest, der_sig(r, kN), MBEDTLS_ERR_SM2_BAD_SIGNATURE},
      {"s = n - r", digest, der_sig(r, n_minus_r), MBEDTLS_ERR_SM2_BAD_SIGNATURE_SUM},
      {"r changed", digest, der_sig(r1, s), MBEDTLS_ERR_SM2_VERIFY_FAILED},
      {"digest changed", changed, sig.out, MBEDTLS_ERR_SM2_VERIFY_FAILED},
      {"byte inside the SEQUENCE", digest, inside, MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH},
      {"byte after the SEQUENCE", digest, after,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH},
      {"truncated", digest, Bytes(sig.out.begin(), sig.out.end() - 1),
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
      {"not a SEQUENCE", digest, Bytes{0x31, 0x00},
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
      {"empty signature", digest, Bytes{}, MBEDTLS_ERR_ECP_VERIFY_FAILED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(our_verify(k, c.digest, c.sig), c.want) << c.what;
  }
  // The core checks the digest length as well.
  EXPECT_EQ(mbedtls_sm2_verify_asn1(k.ctx(), MBEDTLS_MD_SM3, digest.data(), 31, sig.out.data(),
                                    sig.out.size()),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);

  // A 20-byte digest for SM3 at the registered functions; Mbed TLS's pk front end refuses
  // it before them.
  const Bytes d20(20, 1);
  TestRng rng;
  Bytes out(80);
  size_t len = 0;
  EXPECT_EQ(
      sm2_verify_wrap(k.ctx(), MBEDTLS_MD_SM3, d20.data(), 20, sig.out.data(), sig.out.size()),
      MBEDTLS_ERR_ECP_VERIFY_FAILED);
  EXPECT_EQ(
      sm2_sign_wrap(k.ctx(), MBEDTLS_MD_SM3, d20.data(), 20, out.data(), &len, TestRng::cb, &rng),
      MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  EXPECT_EQ(our_verify(k, d20, sig.out), MBEDTLS_ERR_PK_BAD_INPUT_DATA);
  EXPECT_EQ(our_sign(k, d20).ret, MBEDTLS_ERR_PK_BAD_INPUT_DATA);
  // Signing without a place for the length.
  EXPECT_EQ(sm2_sign_wrap(k.ctx(), MBEDTLS_MD_SM3, digest.data(), 32, out.data(), nullptr,
                          TestRng::cb, &rng),
            MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
}

// A random callback that gives only zeros, or only bytes above n, yields no scalar: signing
// and encryption end with -0x4A00 after 30 candidates.
TEST(Sm2Sign, UselessRandomSource) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  for (int fill : {0x00, 0xFF}) {
    TestRng rng;
    rng.fill = fill;
    EXPECT_EQ(our_sign(k, random_bytes(32), &rng).ret, MBEDTLS_ERR_SM2_RANDOM_FAILED) << fill;
    EXPECT_EQ(rng.calls, 30u);
    EXPECT_EQ(our_encrypt_raw(k, random_bytes(16), &rng).ret, MBEDTLS_ERR_SM2_RANDOM_FAILED);
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    EXPECT_EQ(sm2_get_rand(k.ctx(), &x, TestRng::cb, &rng), MBEDTLS_ERR_SM2_RANDOM_FAILED);
    mbedtls_mpi_free(&x);
  }
  // A failing callback ends the draw with its own status.
  auto failing = [](void*, unsigned char*, size_t) { return -0x0034; };
  Bytes sig(80);
  size_t len = 0;
  const Bytes digest = random_bytes(32);
  EXPECT_EQ(
      mbedtls_pk_sign(&k.pk, MBEDTLS_MD_SM3, digest.data(), 32, sig.data(), &len, failing, nullptr),
      -0x0034);
  // A scalar of n - 1 is the largest accepted; n itself is drawn again.
  TestRng edge;
  Bytes n_minus_1 = kN;
  n_minus_1[31]--;
  for (const Bytes* b : {&kN, static_cast<const Bytes*>(&n_minus_1)})
    edge.queued.insert(edge.queued.end(), b->begin(), b->end());
  mbedtls_mpi x;
  mbedtls_mpi_init(&x);
  ASSERT_EQ(sm2_get_rand(k.ctx(), &x, TestRng::cb, &edge), 0);
  EXPECT_EQ(mpi_bytes(&x), n_minus_1);
  mbedtls_mpi_free(&x);
}

// ---- Encryption ----

Bytes ossl_decrypt(EVP_PKEY* pkey, const Bytes& der) {
  return ossl_run(pkey, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, der);
}

TEST(Sm2Encrypt, InteroperatesWithOpensslBothWays) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  for (size_t n : {1, 15, 16, 31, 32, 33, 100, 1000, 5000}) {
    const Bytes m = random_bytes(n);
    const Result c = our_encrypt_raw(k, m);
    ASSERT_EQ(c.ret, 0);
    ASSERT_EQ(c.out.size(), 97 + n);
    EXPECT_EQ(c.out[0], 0x04);
    EXPECT_EQ(ossl_decrypt(ok.pkey, raw_to_der(c.out)), m) << n;
    EXPECT_EQ(our_decrypt_raw(k, c.out).out, m);

    const Bytes theirs = ossl_run(ok.pkey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(our_decrypt_raw(k, der_to_raw(theirs)).out, m) << n;
  }
}

// x2 or y2 with a leading zero byte: Z keeps it, in both directions.
TEST(Sm2Encrypt, LeadingZeroCoordinatesOfTheSharedPoint) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  const Bytes m = random_bytes(20);

  // Ours: a nonce k for which k * Q has x2 or y2 below 2^248, handed in as the first
  // random bytes.
  for (size_t coord : {0, 32}) {
    Bytes nonce;
    for (;;) {
      nonce = random_bytes(32);
      nonce[0] &= 0x7F;
      if (shared_point(nonce, ok.pub)[coord] == 0) break;
    }
    TestRng rng;
    rng.queued.assign(nonce.begin(), nonce.end());
    const Result c = our_encrypt_raw(k, m, &rng);
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(shared_point(nonce, kG), Bytes(c.out.begin() + 1, c.out.begin() + 65));
    EXPECT_EQ(ossl_decrypt(ok.pkey, raw_to_der(c.out)), m) << coord;
    EXPECT_EQ(our_decrypt_raw(k, c.out).out, m);
  }
  // Theirs: OpenSSL's ciphertexts until d * C1 has such a coordinate.
  for (size_t coord : {0, 32}) {
    for (;;) {
      const Bytes raw = der_to_raw(ossl_run(ok.pkey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m));
      if (shared_point(ok.d, Bytes(raw.begin(), raw.begin() + 65))[coord] != 0) continue;
      EXPECT_EQ(our_decrypt_raw(k, raw).out, m) << coord;
      break;
    }
  }
}

TEST(Sm2Encrypt, RawStatusTableAndWipedOutput) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  const Bytes m = random_bytes(16);
  const Result c = our_encrypt_raw(k, m);
  ASSERT_EQ(c.ret, 0);
  ASSERT_EQ(c.out.size(), 113u);
  EXPECT_EQ(our_decrypt_raw(k, c.out).out, m);

  // Empty plaintext: 97 bytes, which raw decryption refuses.
  const Result empty = our_encrypt_raw(k, {});
  ASSERT_EQ(empty.ret, 0);
  EXPECT_EQ(empty.out.size(), 97u);
  EXPECT_EQ(our_decrypt_raw(k, empty.out).ret, MBEDTLS_ERR_SM2_BAD_INPUT_DATA);

  struct Case {
    const char* what;
    size_t at;  // byte flipped; SIZE_MAX: none
    Bytes ct;
    int want;
  };
  Bytes compressed = c.out;
  compressed[0] = 0x02;
  const Case cases[] = {
      {"C3 changed", 65, c.out, MBEDTLS_ERR_SM2_HASH_MISMATCH},
      {"C3 last byte", 96, c.out, MBEDTLS_ERR_SM2_HASH_MISMATCH},
      {"C2 changed", 97, c.out, MBEDTLS_ERR_SM2_HASH_MISMATCH},
      {"C2 last byte", 112, c.out, MBEDTLS_ERR_SM2_HASH_MISMATCH},
      {"C1 off the curve", 40, c.out, MBEDTLS_ERR_ECP_INVALID_KEY},
      {"C1 not uncompressed", SIZE_MAX, compressed, MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE},
      {"C1 prefix 05", 0, c.out, MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE},
      {"97 bytes", SIZE_MAX, Bytes(c.out.begin(), c.out.begin() + 97),
       MBEDTLS_ERR_SM2_BAD_INPUT_DATA},
      {"10 bytes", SIZE_MAX, Bytes(c.out.begin(), c.out.begin() + 10),
       MBEDTLS_ERR_SM2_BAD_INPUT_DATA},
  };
  for (const Case& cs : cases) {
    Bytes ct = cs.ct;
    if (cs.at != SIZE_MAX) ct[cs.at] ^= 1;
    // our_decrypt_raw checks that the output holds no byte of a refused plaintext.
    EXPECT_EQ(our_decrypt_raw(k, ct).ret, cs.want) << cs.what;
  }
  // The output is wiped even where the caller's buffer aliases nothing written so far.
  Bytes ct = c.out;
  ct[100] ^= 0x80;
  Bytes out(16, 0x55);
  size_t len = 99;
  TestRng rng;
  EXPECT_EQ(mbedtls_sm2_decrypt_raw(k.ctx(), MBEDTLS_MD_SM3, ct.data(), ct.size(), out.data(), &len,
                                    TestRng::cb, &rng),
            MBEDTLS_ERR_SM2_HASH_MISMATCH);
  EXPECT_EQ(out, Bytes(16, 0));
  EXPECT_EQ(len, 0u);
}

// DER ciphertexts through the pk layer: at most 139 bytes, so plaintexts of 30 to 32 bytes at
// most; output capacities are honoured both ways.
TEST(Sm2Encrypt, DerFormThroughThePkLayer) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  TestRng rng;
  for (size_t n : {1, 16, 29}) {
    const Bytes m = random_bytes(n);
    Bytes c(n + 97 + 12);
    size_t len = 0;
    ASSERT_EQ(mbedtls_pk_encrypt(&k.pk, m.data(), n, c.data(), &len, c.size(), TestRng::cb, &rng),
              0);
    c.resize(len);
    EXPECT_LE(len, 139u);
    EXPECT_EQ(ossl_decrypt(ok.pkey, c), m);
    Bytes out(n + 50);
    ASSERT_EQ(mbedtls_pk_decrypt(&k.pk, c.data(), c.size(), out.data(), &len, out.size(),
                                 TestRng::cb, &rng),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), m);
    // OpenSSL's DER decrypts with ours.
    const Bytes theirs = ossl_run(ok.pkey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m);
    ASSERT_EQ(mbedtls_pk_decrypt(&k.pk, theirs.data(), theirs.size(), out.data(), &len, out.size(),
                                 TestRng::cb, &rng),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), m);
  }

  Bytes out(200);
  size_t len = 0;
  const Bytes m100 = random_bytes(100);
  EXPECT_EQ(
      mbedtls_pk_encrypt(&k.pk, m100.data(), 100, out.data(), &len, out.size(), TestRng::cb, &rng),
      MBEDTLS_ERR_ASN1_BUF_TOO_SMALL);
  EXPECT_EQ(
      mbedtls_pk_encrypt(&k.pk, m100.data(), 0, out.data(), &len, out.size(), TestRng::cb, &rng),
      MBEDTLS_ERR_SM2_BAD_INPUT_DATA);
  // Capacity below the raw length; then exactly the raw length, which the DER encoding of
  // 20 bytes (at least 124 bytes with two 32-byte INTEGERs) exceeds: nothing is written.
  EXPECT_EQ(mbedtls_pk_encrypt(&k.pk, m100.data(), 20, out.data(), &len, 116, TestRng::cb, &rng),
            MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  Bytes tight(140, 0xEE);
  EXPECT_EQ(mbedtls_pk_encrypt(&k.pk, m100.data(), 20, tight.data(), &len, 117, TestRng::cb, &rng),
            MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  EXPECT_EQ(tight, Bytes(140, 0xEE));

  // Decryption: too short, and a capacity below ciphertext - 97.
  Bytes c(16 + 97 + 12);
  const Bytes m = random_bytes(16);
  ASSERT_EQ(mbedtls_pk_encrypt(&k.pk, m.data(), 16, c.data(), &len, c.size(), TestRng::cb, &rng),
            0);
  c.resize(len);
  EXPECT_EQ(
      mbedtls_pk_decrypt(&k.pk, c.data(), 96, out.data(), &len, out.size(), TestRng::cb, &rng),
      MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  EXPECT_EQ(mbedtls_pk_decrypt(&k.pk, c.data(), c.size(), out.data(), &len, c.size() - 98,
                               TestRng::cb, &rng),
            MBEDTLS_ERR_RSA_BAD_INPUT_DATA);

  // Malformed DER.
  Bytes after = c;
  after.push_back(0);
  Bytes inside = c;
  inside.push_back(0);
  inside[1]++;
  Bytes c3short;
  {
    size_t p = 0;
    const Bytes body = der_read(c, p, 0x30);
    size_t q = 0;
    const Bytes x = der_read(body, q, 0x02), y = der_read(body, q, 0x02);
    Bytes c3 = der_read(body, q, 0x04);
    const Bytes c2 = der_read(body, q, 0x04);
    c3.pop_back();
    c3short = der_seq({{0x02, x}, {0x02, y}, {0x04, c3}, {0x04, c2}});
  }
  struct Case {
    const char* what;
    Bytes ct;
    int want;
  };
  const Case cases[] = {
      {"byte after the SEQUENCE", after,
       MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH},
      {"byte after C2 inside", inside, MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH},
      {"C3 of 31 bytes", c3short, MBEDTLS_ERR_SM2_BAD_INPUT_DATA},
  };
  for (const Case& cs : cases) {
    Bytes o(64, 0xAA);
    EXPECT_EQ(mbedtls_pk_decrypt(&k.pk, cs.ct.data(), cs.ct.size(), o.data(), &len, o.size(),
                                 TestRng::cb, &rng),
              cs.want)
        << cs.what;
  }
}

// A DER ciphertext whose C1 has a one-byte x: its C2 is 21 bytes longer than ciphertext - 97,
// the capacity the pk layer's length check lets through. It is refused before anything is
// written (the output here is exactly that capacity, so ASan sees any overrun).
TEST(Sm2Encrypt, DerC2LongerThanTheCapacityRefused) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  mbedtls_ecp_group* g = &k.ctx()->grp;
  mbedtls_mpi x, rhs, y, e, t;
  for (mbedtls_mpi* v : {&x, &rhs, &y, &e, &t}) mbedtls_mpi_init(v);
  // The smallest x with a curve point: y = rhs^((p + 1) / 4), as p = 3 mod 4.
  ASSERT_EQ(mbedtls_mpi_add_int(&e, &g->P, 1), 0);
  ASSERT_EQ(mbedtls_mpi_shift_r(&e, 2), 0);
  for (int xi = 1;; xi++) {
    ASSERT_LT(xi, 256);
    ASSERT_EQ(mbedtls_mpi_lset(&x, xi), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&rhs, &x, &x), 0);
    ASSERT_EQ(mbedtls_mpi_add_mpi(&rhs, &rhs, &g->A), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&rhs, &rhs, &x), 0);
    ASSERT_EQ(mbedtls_mpi_add_mpi(&rhs, &rhs, &g->B), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&rhs, &rhs, &g->P), 0);
    ASSERT_EQ(mbedtls_mpi_exp_mod(&y, &rhs, &e, &g->P, nullptr), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&t, &y, &y), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&t, &t, &g->P), 0);
    if (mbedtls_mpi_cmp_mpi(&t, &rhs) == 0) break;
  }
  const Bytes ct = der_seq({{0x02, der_uint(mpi_bytes(&x))},
                            {0x02, der_uint(mpi_bytes(&y))},
                            {0x04, random_bytes(32)},
                            {0x04, random_bytes(40)}});
  for (mbedtls_mpi* v : {&x, &rhs, &y, &e, &t}) mbedtls_mpi_free(v);
  ASSERT_LT(ct.size() - 97, 40u);
  Bytes out(ct.size() - 97, 0xAA);
  size_t len = 0;
  TestRng rng;
  EXPECT_EQ(mbedtls_pk_decrypt(&k.pk, ct.data(), ct.size(), out.data(), &len, out.size(),
                               TestRng::cb, &rng),
            MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  EXPECT_EQ(out, Bytes(ct.size() - 97, 0xAA));
}

// ---- Key derivation ----

Bytes ossl_x963_sm3(const Bytes& z, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(z.data()), z.size()),
                         OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// ---- The standard's worked examples (GB/T 32918.5, recommended curve) ----

// Key, nonce and results of the examples; the signed digest is SM3(ZA || M) with the
// identity "1234567812345678".
const Bytes kExD = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const Bytes kExPub =
    hex("0409F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020CCEA490CE26775A52DC6EA"
        "718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
const Bytes kExK = hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");

Bytes sm3(const Bytes& in) {
  Bytes out(32);
  EXPECT_EQ(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SM3), in.data(), in.size(), out.data()),
            0);
  return out;
}

TEST(Sm2StandardExamples, KeySignatureAndCiphertext) {
  // The public key is d * G.
  EXPECT_EQ(shared_point(kExD, kG), Bytes(kExPub.begin() + 1, kExPub.end()));
  OurKey k;
  k.load(kExD, kExPub, true);

  Bytes za_in = {0x00, 0x80};
  const std::string id = "1234567812345678";
  za_in.insert(za_in.end(), id.begin(), id.end());
  for (const Bytes& b : {hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"),
                         hex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"),
                         Bytes(kG.begin() + 1, kG.end()), Bytes(kExPub.begin() + 1, kExPub.end())})
    za_in.insert(za_in.end(), b.begin(), b.end());
  Bytes e_in = sm3(za_in);
  const std::string msg = "message digest";
  e_in.insert(e_in.end(), msg.begin(), msg.end());
  const Bytes e = sm3(e_in);

  const Bytes r = hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
  const Bytes s = hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
  const Bytes want_sig = der_seq({{0x02, der_uint(r)}, {0x02, der_uint(s)}});
  EXPECT_EQ(our_verify(k, e, want_sig), 0);
  TestRng rng;
  rng.queued.assign(kExK.begin(), kExK.end());
  EXPECT_EQ(our_sign(k, e, &rng).out, want_sig);

  const std::string pt = "encryption standard";
  const Bytes want_ct =
      hex("0404EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73E858F9D81E5430A57B36DA"
          "AB8F950A3C64E6EE6A63094D99283AFF767E124DF059983C18F809E262923C53AEC295D30383B54E39D609D1"
          "60AFCB1908D0BD876621886CA989CA9C7D58087307CA93092D651EFA");
  EXPECT_EQ(our_decrypt_raw(k, want_ct).out, Bytes(pt.begin(), pt.end()));
  TestRng erng;
  erng.queued.assign(kExK.begin(), kExK.end());
  EXPECT_EQ(our_encrypt_raw(k, Bytes(pt.begin(), pt.end()), &erng).out, want_ct);
}

TEST(Sm2Kdf, MatchesX963OverSm3) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  ASSERT_EQ(mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SM3), 0), 0);
  const Bytes z = random_bytes(64);
  // Block edges, and 8200 bytes: the counter carries from its last byte into the next.
  for (size_t n : {1, 31, 32, 33, 64, 65, 1000, 8200}) {
    Bytes out(n);
    ASSERT_EQ(mbedtls_sm2_pbkdf2(&md, z.data(), z.size(), static_cast<uint32_t>(n), out.data()), 0);
    EXPECT_EQ(out, ossl_x963_sm3(z, n)) << n;
  }
  Bytes none(4, 0x77);
  EXPECT_EQ(mbedtls_sm2_pbkdf2(&md, z.data(), z.size(), 0, none.data()), 0);
  EXPECT_EQ(none, Bytes(4, 0x77));
  mbedtls_md_free(&md);
}

// ---- Memory: exhaustion, and no secret left in freed blocks ----

// Replaces the library's allocator: can fail one request size, and looks through every
// block freed for 16-byte pieces of the secrets it was given (as bytes and, for scalars and
// coordinates, reversed as little-endian limbs hold them).
struct HeapWatch {
  static inline std::map<void*, size_t> live;
  static inline size_t fail_size = 0;
  static inline std::vector<Bytes> patterns;
  static inline size_t leaks = 0;
  static void* calloc(size_t n, size_t size) {
    if (fail_size != 0 && n * size == fail_size) return nullptr;
    void* p = std::calloc(n, size);
    if (p != nullptr) live[p] = n * size;
    return p;
  }
  static void free(void* p) {
    if (p == nullptr) return;
    auto it = live.find(p);
    if (it != live.end()) {
      const auto* b = static_cast<const unsigned char*>(p);
      for (const Bytes& pat : patterns) {
        if (it->second >= pat.size() &&
            std::search(b, b + it->second, pat.begin(), pat.end()) != b + it->second) {
          leaks++;
        }
      }
      live.erase(it);
    }
    std::free(p);
  }
  // A secret value: a 16-byte piece from its start and one from its end, both byte orders.
  static void secret(const Bytes& v) {
    for (const Bytes& w : {v, Bytes(v.rbegin(), v.rend())}) {
      patterns.emplace_back(w.begin(), w.begin() + 16);
      patterns.emplace_back(w.end() - 16, w.end());
    }
  }
  HeapWatch() {
    live.clear();
    patterns.clear();
    fail_size = 0;
    leaks = 0;
    mbedtls_platform_set_calloc_free(calloc, free);
  }
  ~HeapWatch() { mbedtls_platform_set_calloc_free(std::calloc, std::free); }
};

TEST(Sm2Memory, NoSecretLeftInFreedBlocks) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  HeapWatch watch;
  const Bytes nonce = random_bytes(32);
  const Bytes m = random_bytes(300);
  Bytes nonce_lt_n = nonce;
  nonce_lt_n[0] &= 0x7F;
  const Bytes shared = shared_point(nonce_lt_n, ok.pub);
  HeapWatch::secret(ok.d);
  HeapWatch::secret(nonce_lt_n);
  HeapWatch::secret(Bytes(shared.begin(), shared.begin() + 32));
  HeapWatch::secret(Bytes(shared.begin() + 32, shared.end()));
  HeapWatch::secret(m);
  // The watch sees a block freed with a secret in it.
  void* probe = mbedtls_calloc(1, 64);
  std::memcpy(static_cast<unsigned char*>(probe) + 5, m.data(), 40);
  mbedtls_free(probe);
  ASSERT_EQ(HeapWatch::leaks, 1u);
  HeapWatch::leaks = 0;

  const Bytes digest = random_bytes(32);
  TestRng rng;
  rng.queued.assign(nonce_lt_n.begin(), nonce_lt_n.end());
  const Result sig = our_sign(k, digest, &rng);
  ASSERT_EQ(sig.ret, 0);
  EXPECT_EQ(our_verify(k, digest, sig.out), 0);
  rng.queued.assign(nonce_lt_n.begin(), nonce_lt_n.end());
  const Result c = our_encrypt_raw(k, m, &rng);
  ASSERT_EQ(c.ret, 0);
  // The key stream t = C2 xor M.
  Bytes t(m.size());
  for (size_t i = 0; i < m.size(); i++) t[i] = c.out[97 + i] ^ m[i];
  HeapWatch::secret(t);
  EXPECT_EQ(our_decrypt_raw(k, c.out).out, m);
  Bytes bad = c.out;
  bad[200] ^= 1;
  EXPECT_EQ(our_decrypt_raw(k, bad).ret, MBEDTLS_ERR_SM2_HASH_MISMATCH);
  EXPECT_EQ(HeapWatch::leaks, 0u);
}

TEST(Sm2Memory, ExhaustionGivesAllocFailed) {
  OsslKey ok = ossl_keygen();
  OurKey k(ok);
  const Bytes m = random_bytes(777);
  const Result c = our_encrypt_raw(k, m);
  ASSERT_EQ(c.ret, 0);
  HeapWatch watch;
  watch.fail_size = 32 + 777;  // C3 || C2
  EXPECT_EQ(our_encrypt_raw(k, m).ret, MBEDTLS_ERR_SM2_ALLOC_FAILED);
  watch.fail_size = 64 + 777;  // Z || t
  EXPECT_EQ(our_decrypt_raw(k, c.out).ret, MBEDTLS_ERR_SM2_ALLOC_FAILED);
  watch.fail_size = sizeof(mbedtls_sm2_context);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_SM2)),
            MBEDTLS_ERR_PK_ALLOC_FAILED);
  mbedtls_pk_free(&pk);
}

}  // namespace
