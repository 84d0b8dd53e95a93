// Operation states and the digest, MAC, cipher and authenticated-encryption calls: status
// tables, known answers from the standards, and OpenSSL's libcrypto as the oracle on random
// inputs fed in random pieces.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <random>

#include "cryp_fixture.h"
#include "mbedtls/gcm.h"
#include "mbedtls/platform.h"
#include "tee_kernel/crypto_backend.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel::test {
namespace {

constexpr uint32_t COUNT = 0x80000001;

class Ops : public CrypFixture {
 protected:
  // DES lives in OpenSSL 3's legacy provider; it is unloaded again after the suite.
  static inline OSSL_PROVIDER* legacy = nullptr;
  static inline OSSL_PROVIDER* deflt = nullptr;
  static void SetUpTestSuite() {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_TRUE(legacy != nullptr && deflt != nullptr);
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
  }
  std::mt19937 rng{0x7ee};
  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t(rng());
    return b;
  }
  // Digest or MAC of `msg` fed through 519 in random pieces, then 520 with a last piece.
  Bytes hash(uint32_t s, const Bytes& msg, size_t out_len = 64) {
    size_t i = 0;
    while (msg.size() - i > 1) {
      const size_t n = 1 + rng() % (msg.size() - i - 1);
      const uintptr_t a = put(Bytes(msg.begin() + i, msg.begin() + i + n));
      EXPECT_EQ(st(H::syscall_hash_update(s, a, n)), 0u);
      i += n;
    }
    const Bytes last(msg.begin() + i, msg.end());
    const uintptr_t out = alloc(out_len), sz = word(out_len);
    EXPECT_EQ(st(H::syscall_hash_final(s, last.empty() ? 0 : put(last), last.size(), out, sz)), 0u);
    return get(out, u64(sz));
  }
  // 522 on one piece: the produced bytes, or none on failure (status in *code).
  Bytes update(uint32_t s, const Bytes& in, uint64_t room, uint32_t* code, uint32_t call = 522) {
    const uintptr_t out = alloc(room), sz = word(room);
    const uintptr_t src = in.empty() ? 0 : put(in);
    *code = st(H::syscall_cipher_update(s, src, in.size(), out, sz));
    (void)call;
    return *code ? Bytes() : get(out, u64(sz));
  }
  Bytes cipher_run(uint32_t s, const Bytes& msg, const std::vector<size_t>& pieces) {
    Bytes out;
    size_t i = 0;
    for (size_t n : pieces) {
      uint32_t code;
      Bytes o = update(s, Bytes(msg.begin() + i, msg.begin() + i + n), n + 16, &code);
      EXPECT_EQ(code, 0u);
      out.insert(out.end(), o.begin(), o.end());
      i += n;
    }
    const uintptr_t dst = alloc(64), sz = word(64);
    const Bytes rest(msg.begin() + i, msg.end());
    EXPECT_EQ(st(H::syscall_cipher_final(s, rest.empty() ? 0 : put(rest), rest.size(), dst, sz)),
              0u);
    Bytes f = get(dst, u64(sz));
    out.insert(out.end(), f.begin(), f.end());
    return out;
  }
  uint32_t cipher_init(uint32_t s, const Bytes& iv) {
    return st(H::syscall_cipher_init(s, iv.empty() ? 0 : put(iv), iv.size()));
  }
};

Bytes ossl_cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in,
                  bool enc) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(x, out.data() + n, &m);
  EVP_CIPHER_CTX_free(x);
  out.resize(size_t(n + m));
  return out;
}

TEST_F(Ops, StateAllocationStatuses) {
  const uint32_t aes = secret_key(0xA0000010, Bytes(16, 1));
  const uint32_t hmac = secret_key(0xA0000007, Bytes(16, 2));
  uint32_t id;
  EXPECT_EQ(state(0x50000007, 5), 0u);
  EXPECT_EQ(st(H::syscall_cryp_state_free(0)), 0u);
  EXPECT_EQ(state(0x50000007, 5), 0u);  // the freed slot again
  {
    TeeCrypStateRef s = *tee_cryp_state_get(0);
    auto g = s->lock();
    EXPECT_EQ(g->algo, 0x50000007u);
    EXPECT_EQ(g->mode, 5u);
    EXPECT_EQ(g->id, 0u);
  }
  struct {
    uint32_t algo, mode;
    uint64_t k1, k2;
    uint32_t code;
  } cases[] = {
      {0x50000004, 7, 0, 0, BAD_PARAMETERS},
      {0x20000000, 0, 0, 0, NOT_SUPPORTED},
      {0x50000007, 5, hmac, 0, BAD_PARAMETERS},  // a digest takes no key, of any type
      {0x50000007, 5, aes, 0, BAD_PARAMETERS},
      {0x50000007, 5, 999, 0, BAD_PARAMETERS},  // a handle that names no object
      {0x10000410, 0, aes, 0, COUNT},
      {0x10000010, 0, 0, 0, COUNT},
      {0x30000007, 4, 0, 0, BAD_PARAMETERS},
      // What no call serves, or a mode the algorithm has no use for, is refused before any
      // key is looked at (the key stays free: it binds below).
      {0x60000045, 6, aes, aes, NOT_SUPPORTED},  // SM2 key exchange: no derivation call
      {0xF0000414, 0, aes, aes, NOT_SUPPORTED},  // SM4-XTS
      {0x50000008, 5, 0, 0, NOT_SUPPORTED},      // SHA3-224
      {0x30000510, 4, aes, 0, NOT_SUPPORTED},    // AES-CMAC
      {0x70002131, 2, aes, 0, NOT_SUPPORTED},    // DSA
      {0x50000099, 5, 0, 0, NOT_SUPPORTED},      // no such digest
      {0x10000099, 0, 0, 0, NOT_SUPPORTED},      // no such cipher, no key
      {0x50000004, 0, 0, 0, NOT_SUPPORTED},      // SHA-256 to encrypt
      {0x10000010, 2, aes, 0, NOT_SUPPORTED},    // AES to sign
      {0x40000810, 4, aes, 0, NOT_SUPPORTED},    // GCM as a MAC
      {0x60000130, 2, aes, 0, NOT_SUPPORTED},    // RSAES to sign
      {0x70414930, 0, aes, 0, NOT_SUPPORTED},    // PSS to encrypt
      {0x30000007, 5, hmac, 0, NOT_SUPPORTED},   // HMAC as a digest
      {0x10000010, 0, hmac, 0, BAD_PARAMETERS},
      {0x40000810, 0, aes, aes, BUSY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_status(c.algo, c.mode, c.k1, c.k2, &id), c.code) << std::hex << c.algo;
    if (c.code == 0) EXPECT_EQ(st(H::syscall_cryp_state_free(id)), 0u);
  }
  // Failed allocations leave no busy mark: the key binds now, and once only.
  const uint32_t a = state(0x10000010, 1, aes);
  EXPECT_EQ(state_status(0x10000010, 0, aes, 0, &id), BUSY);
  EXPECT_EQ(st(H::syscall_cryp_obj_close(aes)), NOT_FOUND);  // busy keys stay open
  EXPECT_EQ(st(H::syscall_cryp_state_free(a)), 0u);
  EXPECT_EQ(st(H::syscall_cryp_state_free(a)), NOT_FOUND);
  EXPECT_EQ(st(H::syscall_cryp_state_free(77)), NOT_FOUND);
  const uint32_t b = state(0x10000010, 0, aes);
  EXPECT_EQ(st(H::syscall_cryp_state_free(b)), 0u);
  EXPECT_EQ(st(H::syscall_cryp_obj_close(aes)), 0u);
  EXPECT_EQ(st(H::syscall_hash_init(99)), NOT_FOUND);
}

// A state keeps the key objects it was given: deleting the handle (as storage deletion does)
// and reusing its slot changes neither what the state runs with nor its release.
TEST_F(Ops, StateHoldsItsKeyObjects) {
  const Bytes key = str("Jefe-Jefe-Jefe");
  const uint32_t k = secret_key(0xA0000007, key);
  const uint32_t s = state(0x30000007, 4, k);
  ASSERT_TRUE(tee_obj_delete(k).is_ok());
  const uint32_t other = secret_key(0xA0000007, Bytes(32, 0x99));
  EXPECT_EQ(other, k);
  ASSERT_EQ(st(H::syscall_hash_init(s)), 0u);
  const Bytes msg = str("what do ya want for nothing?");
  Bytes want(32);
  unsigned len = 0;
  HMAC(EVP_sm3(), key.data(), int(key.size()), msg.data(), msg.size(), want.data(), &len);
  EXPECT_EQ(hash(s, msg), want);
  EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
  // The reused handle's object was never busy; a new state binds it.
  EXPECT_EQ(st(H::syscall_cryp_state_free(state(0x30000007, 4, other))), 0u);
}

TEST_F(Ops, InitRefusesAnUninitialisedKey) {
  const uint32_t h = alloc_obj(0xA0000007, 128);
  const uint32_t s = state(0x30000007, 4, h);
  EXPECT_EQ(st(H::syscall_hash_init(s)), BAD_STATE);
  const uint32_t a = alloc_obj(0xA0000010, 128);
  const uint32_t c = state(0x10000010, 0, a);
  EXPECT_EQ(cipher_init(c, {}), BAD_STATE);
  const uint32_t g = alloc_obj(0xA0000014, 128);
  const uint32_t gs = state(0x40000814, 0, g);
  EXPECT_EQ(st(H::syscall_authenc_init(gs, put(Bytes(12, 0)), 12, 128, 0, 0)), BAD_STATE);
  // Reset takes an initialised key back out of use.
  EXPECT_EQ(populate(a, {{0xC0000000, Bytes(16, 3)}}), 0u);
  EXPECT_EQ(cipher_init(c, {}), 0u);
  EXPECT_EQ(st(H::syscall_cryp_obj_reset(a)), 0u);
  EXPECT_EQ(cipher_init(c, {}), BAD_STATE);
}

TEST_F(Ops, DigestAndHmacKnownAnswers) {
  struct {
    uint32_t algo;
    const char* want;
  } digests[] = {
      {0x50000001, "900150983cd24fb0d6963f7d28e17f72"},
      {0x50000002, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {0x50000004, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0x50000007, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
  };
  for (const auto& d : digests) {
    const uint32_t s = state(d.algo, 5);
    ASSERT_EQ(st(H::syscall_hash_init(s)), 0u);
    EXPECT_EQ(to_hex(hash(s, str("abc"))), d.want);
    // The context is consumed: a second final fails until the next init.
    const uintptr_t out = alloc(64), sz = word(64);
    EXPECT_EQ(st(H::syscall_hash_final(s, 0, 0, out, sz)), BAD_PARAMETERS);
    EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
  }
  // RFC 2202 / 4231 case 2 through the back end: "Jefe" is shorter than any HMAC key object
  // of the type table allows, and HMAC-SHA1/SHA256 have no key type there.
  struct {
    uint32_t algo;
    const char* want;
  } macs[] = {
      {0x30000001, "750c783e6ab0b503eaa86e310a5db738"},
      {0x30000002, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {0x30000004, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  const Bytes key = str("Jefe"), msg = str("what do ya want for nothing?");
  for (const auto& m : macs) {
    TeeCrypState raw;
    raw.algo = m.algo;
    raw.mode = 4;
    TeeCrypStateRef s = TeeCrypStateRef::make(std::move(raw));
    ASSERT_TRUE(crypto::crypto_mac_init(s, {key.data(), key.size()}).is_ok());
    ASSERT_TRUE(crypto::crypto_mac_update(s, {msg.data(), msg.size()}).is_ok());
    uint8_t out[64];
    const size_t n = *crypto::crypto_mac_final(s, {out, sizeof(out)});
    EXPECT_EQ(to_hex(Bytes(out, out + n)), m.want);
    EXPECT_EQ(st(crypto::crypto_mac_update(s, {msg.data(), 1})), BAD_PARAMETERS);
  }
  // Back-end tables: the SHA3 rows are not served.
  TeeCrypState sha3;
  sha3.algo = 0x50000008;
  EXPECT_EQ(st(crypto::crypto_hash_init(TeeCrypStateRef::make(std::move(sha3)))), NOT_IMPLEMENTED);
}

TEST_F(Ops, DigestAndHmacCallStatuses) {
  const uint32_t s = state(0x50000004, 5);
  const uintptr_t in = put(str("abc"));
  EXPECT_EQ(st(H::syscall_hash_update(s, in, 3)), BAD_STATE);
  ASSERT_EQ(st(H::syscall_hash_init(s)), 0u);
  EXPECT_EQ(st(H::syscall_hash_update(s, in, 0)), 0u);  // an empty chunk changes nothing
  EXPECT_EQ(st(H::syscall_hash_update(s, 0, 0)), 0u);
  EXPECT_EQ(st(H::syscall_hash_update(s, 0, 3)), BAD_PARAMETERS);
  const uintptr_t out = put(Bytes(40, 0xEE)), sz = word(16);
  EXPECT_EQ(st(H::syscall_hash_final(s, 0, 0, out, sz)), SHORT_BUFFER);
  EXPECT_EQ(u64(sz), 16u);
  set_u64(sz, 40);
  ASSERT_EQ(st(H::syscall_hash_final(s, in, 3, out, sz)), 0u);
  EXPECT_EQ(u64(sz), 32u);
  EXPECT_EQ(to_hex(get(out, 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(get(out + 32, 8), Bytes(8, 0xEE));  // the caller's other bytes stay
  const uint32_t c = state(0x10000010, 0, secret_key(0xA0000010, Bytes(16, 1)));
  EXPECT_EQ(st(H::syscall_hash_init(c)), BAD_PARAMETERS);
}

TEST_F(Ops, DigestsAndHmacsEqualOpenSsl) {
  const EVP_MD* mds[7] = {EVP_md5(),    EVP_sha1(),   EVP_sha224(), EVP_sha256(),
                          EVP_sha384(), EVP_sha512(), EVP_sm3()};
  for (int i = 0; i < 7; i++) {
    for (int round = 0; round < 3; round++) {
      const Bytes msg = random(1 + rng() % 300);
      const uint32_t s = state(0x50000001 + i, 5);
      ASSERT_EQ(st(H::syscall_hash_init(s)), 0u);
      Bytes want(EVP_MD_size(mds[i]));
      unsigned n = 0;
      EVP_Digest(msg.data(), msg.size(), want.data(), &n, mds[i], nullptr);
      EXPECT_EQ(hash(s, msg), want) << i;
      EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
    }
  }
  // HMAC over the key types of the table: MD5 and SM3.
  const struct {
    uint32_t algo, type;
    const EVP_MD* md;
  } macs[] = {{0x30000001, 0xA0000001, EVP_md5()}, {0x30000007, 0xA0000007, EVP_sm3()}};
  for (const auto& m : macs) {
    for (size_t klen : {10, 64, 100}) {
      if (m.type == 0xA0000001 && klen > 64) continue;
      const Bytes key = random(klen), msg = random(1 + rng() % 300);
      const uint32_t k = secret_key(m.type, key);
      const uint32_t s = state(m.algo, 4, k);
      ASSERT_EQ(st(H::syscall_hash_init(s)), 0u);
      Bytes want(64);
      unsigned n = 0;
      HMAC(m.md, key.data(), int(key.size()), msg.data(), msg.size(), want.data(), &n);
      want.resize(n);
      EXPECT_EQ(hash(s, msg), want);
      EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
    }
  }
}

TEST_F(Ops, CiphersEqualOpenSsl) {
  EXPECT_TRUE(true);
  const Bytes f11k = hex("2b7e151628aed2a6abf7158809cf4f3c");
  {
    const uint32_t s = state(0x10000010, 0, secret_key(0xA0000010, f11k));
    ASSERT_EQ(cipher_init(s, {}), 0u);
    uint32_t code;
    EXPECT_EQ(to_hex(update(s, hex("6bc1bee22e409f96e93d7e117393172a"), 16, &code)),
              "3ad77bb40d7a3660a89ecaf32466ef97");
    // ECB takes one block per update.
    update(s, Bytes(32, 0), 64, &code);
    EXPECT_EQ(code, BAD_PARAMETERS);
  }
  struct Case {
    uint32_t algo, type;
    size_t key_len, iv_len, block;
    const EVP_CIPHER* c;
  };
  const Case cases[] = {
      {0x10000010, 0xA0000010, 16, 0, 16, EVP_aes_128_ecb()},
      {0x10000010, 0xA0000010, 32, 0, 16, EVP_aes_256_ecb()},
      {0x10000110, 0xA0000010, 24, 16, 16, EVP_aes_192_cbc()},
      {0x10000210, 0xA0000010, 16, 16, 16, EVP_aes_128_ctr()},
      {0x10000011, 0xA0000011, 8, 0, 8, EVP_des_ecb()},
      {0x10000111, 0xA0000011, 8, 8, 8, EVP_des_cbc()},
      {0x10000013, 0xA0000013, 16, 0, 8, EVP_des_ede_ecb()},
      {0x10000113, 0xA0000013, 24, 8, 8, EVP_des_ede3_cbc()},
      {0x10000014, 0xA0000014, 16, 0, 16, EVP_sm4_ecb()},
      {0x10000114, 0xA0000014, 16, 16, 16, EVP_sm4_cbc()},
      {0x10000214, 0xA0000014, 16, 16, 16, EVP_sm4_ctr()},
  };
  for (const Case& c : cases) {
    for (uint32_t mode : {0u, 1u}) {
      const bool ecb = c.iv_len == 0, ctr = (c.algo & 0xF00) == 0x200;
      const Bytes key = random(c.key_len), iv = random(c.iv_len);
      const Bytes msg = random(c.block * (1 + rng() % 6) + (ctr ? rng() % 7 : 0));
      const uint32_t k = secret_key(c.type, key);
      const uint32_t s = state(c.algo, mode, k);
      ASSERT_EQ(cipher_init(s, iv), 0u) << std::hex << c.algo;
      std::vector<size_t> pieces;
      size_t left = msg.size();
      while (left > 0) {
        size_t n = ecb ? c.block : 1 + rng() % left;
        if (ecb && left == c.block) break;  // the last block goes with the final
        pieces.push_back(n);
        left -= n;
      }
      EXPECT_EQ(cipher_run(s, msg, pieces), ossl_cipher(c.c, key, iv, msg, mode == 0))
          << std::hex << c.algo << " mode " << mode;
      EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
    }
  }
}

TEST_F(Ops, XtsUsesBothKeys) {
  for (size_t half : {16, 32}) {
    const Bytes k1 = random(half), k2 = random(half), iv = random(16), msg = random(64);
    Bytes both = k1;
    both.insert(both.end(), k2.begin(), k2.end());
    const uint32_t s = state(0x10000410, 0, secret_key(0xA0000010, k1), secret_key(0xA0000010, k2));
    ASSERT_EQ(cipher_init(s, iv), 0u);
    uint32_t code;
    Bytes got = update(s, msg, 80, &code);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(got,
              ossl_cipher(half == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), both, iv, msg, true));
  }
  // Two 192-bit keys have no XTS definition; SM4 XTS gets no state at all.
  const uint32_t s = state(0x10000410, 0, secret_key(0xA0000010, Bytes(24, 1)),
                           secret_key(0xA0000010, Bytes(24, 2)));
  EXPECT_EQ(cipher_init(s, Bytes(16, 0)), BAD_PARAMETERS);
  uint32_t id;
  EXPECT_EQ(state_status(0xF0000414, 0, secret_key(0xA0000014, Bytes(16, 1)),
                         secret_key(0xA0000014, Bytes(16, 2)), &id),
            NOT_SUPPORTED);
}

// An output that runs off the end of the caller's mapping: BAD_PARAMETERS before anything is
// written or fed, so the state goes on as if the call had not been made.
TEST_F(Ops, OutputOffTheMappingWritesNothing) {
  const uintptr_t edge = BASE + SPAN, at = edge - 16;
  for (uintptr_t a = at; a < edge; a++) fakevm::at(a) = 0xA5;
  const uintptr_t sz = word(32);
  const uint32_t d = state(0x50000004, 5);
  ASSERT_EQ(st(H::syscall_hash_init(d)), 0u);
  EXPECT_EQ(st(H::syscall_hash_final(d, put(str("abc")), 3, at, sz)), BAD_PARAMETERS);
  EXPECT_EQ(to_hex(hash(d, str("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const uint32_t k = secret_key(0xA0000014, Bytes(16, 9));
  const uint32_t c = state(0x10000114, 0, k);
  ASSERT_EQ(cipher_init(c, Bytes(16, 0)), 0u);
  set_u64(sz, 32);
  EXPECT_EQ(st(H::syscall_cipher_update(c, put(Bytes(32, 1)), 32, at, sz)), BAD_PARAMETERS);
  uint32_t code;
  EXPECT_EQ(update(c, Bytes(32, 1), 32, &code),
            ossl_cipher(EVP_sm4_cbc(), Bytes(16, 9), Bytes(16, 0), Bytes(32, 1), true));
  EXPECT_EQ(st(H::syscall_cryp_random_number_generate(at, 32)), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(k, 0xC0000000, at, sz)), BAD_PARAMETERS);
  EXPECT_EQ(u64(sz), 32u);
  EXPECT_EQ(get(at, 16), Bytes(16, 0xA5));
}

TEST_F(Ops, CipherCallStatuses) {
  const uint32_t k = secret_key(0xA0000014, Bytes(16, 9));
  const uint32_t cbc = state(0x10000114, 0, k);
  uint32_t code;
  update(cbc, Bytes(16, 0), 32, &code);
  EXPECT_EQ(code, BAD_STATE);
  // Chaining modes require an IV of the block size.
  EXPECT_EQ(cipher_init(cbc, {}), BAD_PARAMETERS);
  EXPECT_EQ(cipher_init(cbc, Bytes(12, 0)), BAD_PARAMETERS);
  ASSERT_EQ(cipher_init(cbc, Bytes(16, 0)), 0u);
  // Output one byte short of the input: nothing written, the size word included.
  const uintptr_t out = put(Bytes(64, 0xEE)), sz = word(15);
  EXPECT_EQ(st(H::syscall_cipher_update(cbc, put(Bytes(16, 1)), 16, out, sz)), SHORT_BUFFER);
  EXPECT_EQ(u64(sz), 15u);
  EXPECT_EQ(get(out, 64), Bytes(64, 0xEE));
  // Room for exactly what comes out: 32 bytes into 32.
  set_u64(sz, 32);
  ASSERT_EQ(st(H::syscall_cipher_update(cbc, put(Bytes(32, 1)), 32, out, sz)), 0u);
  EXPECT_EQ(u64(sz), 32u);
  EXPECT_EQ(get(out, 32),
            ossl_cipher(EVP_sm4_cbc(), Bytes(16, 9), Bytes(16, 0), Bytes(32, 1), true));
  ASSERT_EQ(cipher_init(cbc, Bytes(16, 0)), 0u);
  // 20 bytes: 16 come out, 4 are held; the final then refuses the partial block.
  EXPECT_EQ(update(cbc, Bytes(20, 1), 64, &code).size(), 16u);
  EXPECT_EQ(update(cbc, {}, 64, &code).size(), 0u);
  EXPECT_EQ(code, 0u);
  set_u64(sz, 64);
  EXPECT_EQ(st(H::syscall_cipher_final(cbc, 0, 0, out, sz)), BAD_PARAMETERS);
  EXPECT_EQ(st(H::syscall_cipher_update(cbc, 0, 0, 0, sz)), BAD_PARAMETERS);
  // Final with input: update's bytes then the final's.
  ASSERT_EQ(cipher_init(cbc, Bytes(16, 0)), 0u);
  set_u64(sz, 64);
  ASSERT_EQ(st(H::syscall_cipher_final(cbc, put(Bytes(32, 1)), 32, out, sz)), 0u);
  EXPECT_EQ(u64(sz), 32u);
  EXPECT_EQ(get(out, 32),
            ossl_cipher(EVP_sm4_cbc(), Bytes(16, 9), Bytes(16, 0), Bytes(32, 1), true));
  EXPECT_EQ(get(out + 32, 32), Bytes(32, 0xEE));
}

class Gcm : public Ops {
 protected:
  struct Result {
    uint32_t code;
    Bytes out, tag;
  };
  // One GCM operation through 534-538: AAD in the given pieces, payload in the given pieces,
  // the rest with the final.
  Result run(uint32_t algo, uint32_t mode, const Bytes& key, const Bytes& nonce,
             const std::vector<Bytes>& aad, const Bytes& msg, const std::vector<size_t>& pieces,
             const Bytes& tag_in, size_t tag_len = 16) {
    const uint32_t k = secret_key(algo == 0x40000810 ? 0xA0000010 : 0xA0000014, key);
    const uint32_t s = state(algo, mode, k);
    Result r{0, {}, {}};
    // The AAD and payload lengths given at init announce nothing that is checked.
    r.code = st(H::syscall_authenc_init(s, put(nonce), nonce.size(), tag_len * 8, 2, 3));
    if (r.code) return r;
    for (const Bytes& a : aad)
      if ((r.code = st(H::syscall_authenc_update_aad(s, put(a), a.size())))) return r;
    size_t i = 0;
    for (size_t n : pieces) {
      const uintptr_t out = alloc(n + 16), sz = word(n + 16);
      if ((r.code = st(H::syscall_cipher_update(s, put(Bytes(msg.begin() + i, msg.begin() + i + n)),
                                                n, out, sz))))
        return r;
      Bytes o = get(out, u64(sz));
      r.out.insert(r.out.end(), o.begin(), o.end());
      i += n;
    }
    const Bytes rest(msg.begin() + i, msg.end());
    const uintptr_t out = put(Bytes(rest.size() + 32, 0xEE)), sz = word(rest.size() + 32);
    if (mode == 0) {
      const uintptr_t tag = alloc(16), tsz = word(tag_len);
      r.code = st(H::syscall_authenc_enc_final(s, rest.empty() ? 0 : put(rest), rest.size(), out,
                                               sz, tag, tsz));
      if (r.code == 0) r.tag = get(tag, tag_len);
    } else {
      r.code = st(H::syscall_authenc_dec_final(s, rest.empty() ? 0 : put(rest), rest.size(), out,
                                               sz, put(tag_in), tag_in.size()));
      if (r.code) {
        EXPECT_EQ(u64(sz), rest.size() + 32);
        EXPECT_EQ(get(out, rest.size() + 32), Bytes(rest.size() + 32, 0xEE));
      }
    }
    if (r.code == 0) {
      Bytes o = get(out, u64(sz));
      r.out.insert(r.out.end(), o.begin(), o.end());
    }
    EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
    return r;
  }
};

Bytes ossl_gcm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& msg,
               Bytes* tag) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(x, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr);
  EVP_EncryptInit_ex(x, nullptr, nullptr, key.data(), nonce.data());
  int n = 0;
  if (!aad.empty()) EVP_EncryptUpdate(x, nullptr, &n, aad.data(), int(aad.size()));
  Bytes out(msg.size() + 16);
  EVP_EncryptUpdate(x, out.data(), &n, msg.data(), int(msg.size()));
  int m = 0;
  EVP_EncryptFinal_ex(x, out.data() + n, &m);
  out.resize(size_t(n + m));
  tag->resize(16);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(x);
  return out;
}

TEST_F(Gcm, AesGcmEqualsOpenSslForAnySplit) {
  // GCM takes nonces of any length; 60 bytes is the published test cases' long IV.
  for (size_t nonce_len : {12, 16, 1, 60}) {
    for (const std::vector<size_t>& pieces :
         std::vector<std::vector<size_t>>{{}, {1}, {15, 17}, {17, 1, 15}, {1, 1, 1, 20}}) {
      const Bytes key = random(16), nonce = random(nonce_len), a1 = random(7), a2 = random(20);
      const Bytes msg = random(60);
      Bytes aad = a1, tag;
      aad.insert(aad.end(), a2.begin(), a2.end());
      const Bytes want = ossl_gcm(key, nonce, aad, msg, &tag);
      Result enc = run(0x40000810, 0, key, nonce, {a1, a2}, msg, pieces, {});
      ASSERT_EQ(enc.code, 0u);
      EXPECT_EQ(enc.out, want);
      EXPECT_EQ(enc.tag, tag);
      Result dec = run(0x40000810, 1, key, nonce, {a1, a2}, want, pieces, tag);
      ASSERT_EQ(dec.code, 0u);
      EXPECT_EQ(dec.out, msg);
      Bytes bad = tag;
      bad[5] ^= 1;
      EXPECT_EQ(run(0x40000810, 1, key, nonce, {a1, a2}, want, {}, bad).code, MAC_INVALID);
    }
  }
}

TEST_F(Gcm, Sm4GcmRfc8998AndStatuses) {
  // RFC 8998 A.1.
  const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210"), iv = hex("00001234567800000000ABCD");
  const Bytes aad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  const Bytes pt = hex(
      "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFF"
      "FFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  const std::string ct =
      "17f399f08c67d5ee19d0dc9969c4bb7d5fd46fd3756489069157b282bb200735d82710ca5c22f0ccfa7cbf93d4"
      "96ac15a56834cbcf98c397b4024a2691233b8d";
  Result enc = run(0x40000814, 0, key, iv,
                   {Bytes(aad.begin(), aad.begin() + 3), Bytes(aad.begin() + 3, aad.end())}, pt,
                   {17, 15}, {});
  ASSERT_EQ(enc.code, 0u);
  EXPECT_EQ(to_hex(enc.out), ct);
  EXPECT_EQ(to_hex(enc.tag), "83de3541e4c2b58177e065a9bf7b62ec");
  Result dec = run(0x40000814, 1, key, iv, {aad}, enc.out, {1}, enc.tag);
  ASSERT_EQ(dec.code, 0u);
  EXPECT_EQ(dec.out, pt);
  // An empty nonce.
  EXPECT_EQ(run(0x40000814, 0, key, {}, {}, pt, {}, {}).code, BAD_PARAMETERS);

  // AAD after payload, on a non-AE state, before init; too much AAD.
  const uint32_t s = state(0x40000814, 0, secret_key(0xA0000014, key));
  const uintptr_t a = put(aad);
  EXPECT_EQ(st(H::syscall_authenc_update_aad(s, a, aad.size())), BAD_STATE);
  ASSERT_EQ(st(H::syscall_authenc_init(s, put(iv), 12, 128, 0, 0)), 0u);
  const uintptr_t big = alloc(64 * 1024);
  EXPECT_EQ(st(H::syscall_authenc_update_aad(s, big, 64 * 1024)), 0u);
  EXPECT_EQ(st(H::syscall_authenc_update_aad(s, a, 1)), OUT_OF_MEMORY);
  uint32_t code;
  update(s, Bytes(16, 1), 32, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(st(H::syscall_authenc_update_aad(s, a, 1)), BAD_STATE);
  const uint32_t ecb = state(0x10000010, 0, secret_key(0xA0000010, Bytes(16, 1)));
  EXPECT_EQ(st(H::syscall_authenc_update_aad(ecb, a, 1)), BAD_STATE);
}

// SM4-GCM split anywhere equals Mbed TLS's one-shot GCM over SM4 (itself checked against the
// standard's vectors and a reference GCM by the SM4 tests).
TEST_F(Gcm, Sm4GcmAnySplitEqualsOneShot) {
  for (int round = 0; round < 12; round++) {
    const Bytes key = random(16), nonce = random(round % 2 ? 16 : 12), msg = random(rng() % 90);
    const Bytes a1 = random(rng() % 30), a2 = random(rng() % 30);
    Bytes aad = a1;
    aad.insert(aad.end(), a2.begin(), a2.end());
    std::vector<size_t> pieces;
    for (size_t left = msg.size(); left > 0 && rng() % 4;) {
      const size_t n = 1 + rng() % left;
      pieces.push_back(n);
      left -= n;
    }
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    ASSERT_EQ(mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_SM4, key.data(), 128), 0);
    Bytes want(msg.size()), tag(16);
    ASSERT_EQ(
        mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, msg.size(), nonce.data(), nonce.size(),
                                  aad.data(), aad.size(), msg.data(), want.data(), 16, tag.data()),
        0);
    mbedtls_gcm_free(&g);
    Result enc = run(0x40000814, 0, key, nonce, {a1, a2}, msg, pieces, {});
    ASSERT_EQ(enc.code, 0u);
    EXPECT_EQ(enc.out, want);
    EXPECT_EQ(enc.tag, tag);
    Result dec = run(0x40000814, 1, key, nonce, {aad}, want, pieces, tag);
    ASSERT_EQ(dec.code, 0u);
    EXPECT_EQ(dec.out, msg);
  }
}

// The tag length is fixed at init: GlobalPlatform's GCM lengths only (the whole 64-bit
// argument counts), and every final writes or checks exactly that many bytes.
TEST_F(Gcm, TagLengthFixedAtInit) {
  struct InitRow {
    uint64_t bits;
    bool ok;
  };
  std::vector<InitRow> rows;
  for (uint64_t bits : {96, 104, 112, 120, 128}) rows.push_back({bits, true});
  for (uint64_t bits : {0ull, 8ull, 16ull, 32ull, 64ull, 95ull, 100ull, 127ull, 129ull, 136ull,
                        256ull, (1ull << 32) + 128, (1ull << 32) + 96, ~0ull})
    rows.push_back({bits, false});
  const Bytes key = random(16), nonce = random(12), aad = random(9), msg = random(37);
  for (uint32_t algo : {0x40000810u, 0x40000814u}) {
    const uint32_t type = algo == 0x40000810 ? 0xA0000010 : 0xA0000014;
    for (const InitRow& r : rows) {
      for (uint32_t mode : {0u, 1u}) {
        const uint32_t s = state(algo, mode, secret_key(type, key));
        EXPECT_EQ(st(H::syscall_authenc_init(s, put(nonce), 12, r.bits, 0, 0)),
                  r.ok ? 0u : BAD_PARAMETERS)
            << std::hex << algo << " " << std::dec << r.bits;
        // A refused init leaves the state uninitialised.
        if (!r.ok) EXPECT_EQ(st(H::syscall_authenc_update_aad(s, put(aad), 9)), BAD_STATE);
        EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);
      }
    }
    // Each allowed length gives the first bytes of the full tag, whatever the room.
    const Result full = run(algo, 0, key, nonce, {aad}, msg, {}, {});
    ASSERT_EQ(full.code, 0u);
    for (size_t len : {12, 13, 14, 15, 16}) {
      const Bytes want(full.tag.begin(), full.tag.begin() + len);
      const uint32_t s = state(algo, 0, secret_key(type, key));
      ASSERT_EQ(st(H::syscall_authenc_init(s, put(nonce), 12, len * 8, 0, 0)), 0u);
      ASSERT_EQ(st(H::syscall_authenc_update_aad(s, put(aad), 9)), 0u);
      const uintptr_t src = put(msg), out = put(Bytes(64, 0xEE)), sz = word(64);
      const uintptr_t tag = put(Bytes(32, 0xEE));
      // Short rooms: SHORT_BUFFER with the length needed, nothing written or fed (a null tag
      // with a room of 0 asks for the length).
      for (uint64_t room :
           {uint64_t(0), uint64_t(1), uint64_t(4), uint64_t(8), uint64_t(len - 1)}) {
        const uintptr_t tsz = word(room);
        EXPECT_EQ(
            st(H::syscall_authenc_enc_final(s, src, msg.size(), out, sz, room ? tag : 0, tsz)),
            SHORT_BUFFER)
            << len << " " << room;
        EXPECT_EQ(u64(tsz), len);
        EXPECT_EQ(u64(sz), 64u);
        EXPECT_EQ(get(out, 64), Bytes(64, 0xEE));
        EXPECT_EQ(get(tag, 32), Bytes(32, 0xEE));
      }
      // Too little output room: SHORT_BUFFER, nothing fed either.
      const uintptr_t tsz = word(32), small = word(msg.size() - 1);
      EXPECT_EQ(st(H::syscall_authenc_enc_final(s, src, msg.size(), out, small, tag, tsz)),
                SHORT_BUFFER);
      EXPECT_EQ(u64(tsz), 32u);
      EXPECT_EQ(get(tag, 32), Bytes(32, 0xEE));
      // A room of 32: the tag's bytes, the size word set to its length, the rest untouched.
      ASSERT_EQ(st(H::syscall_authenc_enc_final(s, src, msg.size(), out, sz, tag, tsz)), 0u);
      EXPECT_EQ(u64(tsz), len);
      EXPECT_EQ(get(tag, len), want);
      EXPECT_EQ(get(tag + len, 32 - len), Bytes(32 - len, 0xEE));
      EXPECT_EQ(get(out, u64(sz)), full.out);
      EXPECT_EQ(st(H::syscall_cryp_state_free(s)), 0u);

      // Decryption takes exactly that tag; shortened, lengthened or changed ones are refused
      // with MAC_INVALID and no plaintext.
      EXPECT_EQ(run(algo, 1, key, nonce, {aad}, full.out, {}, want, len).out, msg);
      std::vector<Bytes> bad = {Bytes(want.begin(), want.end() - 1),
                                Bytes(want.begin(), want.begin() + 4),
                                Bytes(want.begin(), want.begin() + 1), want, full.tag};
      bad[3][len - 1] ^= 0x80;
      if (len == 16) bad[4].push_back(0);
      for (const Bytes& b : bad)
        EXPECT_EQ(run(algo, 1, key, nonce, {aad}, full.out, {}, b, len).code, MAC_INVALID)
            << len << " " << b.size();
    }
  }
  // A null tag with a room is a bad pointer.
  const uint32_t s = state(0x40000814, 0, secret_key(0xA0000014, key));
  ASSERT_EQ(st(H::syscall_authenc_init(s, put(nonce), 12, 128, 0, 0)), 0u);
  const uintptr_t out = alloc(64), sz = word(64);
  EXPECT_EQ(st(H::syscall_authenc_enc_final(s, put(msg), msg.size(), out, sz, 0, word(16))),
            BAD_PARAMETERS);
}

// The library's allocations fail with the kernel heap's.
long lib_fail_after = -1;
void* failing_calloc(size_t n, size_t size) {
  if (lib_fail_after == 0) return nullptr;
  if (lib_fail_after > 0) --lib_fail_after;
  return std::calloc(n, size);
}

// An allocation failing at each step of a whole GCM operation and of a digest: statuses,
// never a stop, nothing leaked, and the session still usable afterwards.
TEST_F(Gcm, AllocationFailuresAreStatuses) {
  mbedtls_platform_set_calloc_free(failing_calloc, std::free);
  bool completed = false;
  for (long n = 0; n < 200 && !completed; n++) {
    fake_session::reset();
    lib::testing::alloc_fail_after = n;
    lib_fail_after = n;
    const uintptr_t h = word(0);
    uint32_t c = st(H::syscall_cryp_obj_alloc(0xA0000014, 128, h));
    tee_raw_sys::utee_attribute at{put(Bytes(16, 1)), 16, 0xC0000000, 0};
    Bytes raw(sizeof(at));
    memcpy(raw.data(), &at, sizeof(at));
    if (c == 0) c = st(H::syscall_cryp_obj_populate(uint32_t(u64(h)), put(raw), 1));
    const uintptr_t sa = word(0);
    if (c == 0) c = st(H::syscall_cryp_state_alloc(0x40000814, 0, u64(h), 0, sa));
    const uint32_t s = uint32_t(u64(sa));
    if (c == 0) c = st(H::syscall_authenc_init(s, put(Bytes(12, 2)), 12, 128, 0, 0));
    if (c == 0) c = st(H::syscall_authenc_update_aad(s, put(Bytes(20, 3)), 20));
    const uintptr_t out = alloc(64), sz = word(64), tag = alloc(16), tsz = word(16);
    if (c == 0) c = st(H::syscall_cipher_update(s, put(Bytes(20, 4)), 20, out, sz));
    set_u64(sz, 64);
    if (c == 0) c = st(H::syscall_authenc_enc_final(s, put(Bytes(20, 5)), 20, out, sz, tag, tsz));
    const uintptr_t ds = word(0);
    if (c == 0) c = st(H::syscall_cryp_state_alloc(0x50000007, 5, 0, 0, ds));
    if (c == 0) c = st(H::syscall_hash_init(uint32_t(u64(ds))));
    lib::testing::alloc_fail_after = -1;
    lib_fail_after = -1;
    EXPECT_TRUE(c == 0 || c == OUT_OF_MEMORY || c == BAD_PARAMETERS || c == NOT_IMPLEMENTED)
        << n << " " << std::hex << c;
    completed = c == 0;
  }
  mbedtls_platform_set_calloc_free(std::calloc, std::free);
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tee_kernel::test
