// SM3 and SM4 against the standards' examples, RFC 8998's SM4-GCM/CCM vectors and OpenSSL's
// libcrypto as a black-box oracle, through the direct API and Mbed TLS's md/cipher layers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include "mbedtls/cipher.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "sm-crypto/sm3.h"
#include "sm-crypto/sm4.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Two digits make one byte, in either letter case, and a leftover odd digit is dropped: "abc"
// gives the single byte 0xab. An empty string gives an empty vector.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}
// Writes the high nibble first and in lower case, so 0x5E becomes "5e". Expected strings must be
// lower case too, or be folded before they are compared.
std::string to_hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// The fixed seed makes the inputs repeat from run to run. The tests share this one generator, so
// running a subset, reordering tests or adding a draw changes the data that later tests see.
std::mt19937 rng(0x5eed);
Bytes random_bytes(size_t n) {
  Bytes b(n);
  // Keeps the low 8 bits of a 32-bit draw, so n bytes advance the generator by n steps.
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Reference digest for the SM3 tests. The helpers check with EXPECT rather than ASSERT because
// they return a value, and ASSERT works only in functions returning void; after a failure they
// carry on and still return a buffer.
Bytes openssl_sm3(const Bytes& m) {
  Bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sm3(), nullptr), 1);
  return out;
}

// Reference encryption for ECB, CBC and CTR. Pass an empty iv for ECB, which becomes a null
// pointer. For ECB and CBC the input must be whole 16-byte blocks, since padding is off; CTR takes
// other lengths as well.
Bytes openssl_sm4(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
  // Must follow the init call, which sets up the cipher. With padding left on, a whole-block ECB
  // or CBC input would gain 16 more bytes and no longer match the unpadded output under test.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  // The final call writes after the n bytes already produced, and the result is cut to n + m. With
  // padding off it fails for ECB or CBC if a partial block is left over.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  return out;
}

// One-shot digest of the raw characters of msg, not of hex text, so "abc" is hashed as three
// bytes.
std::string sm3_hex(const std::string& msg) {
  unsigned char out[32];
  EXPECT_EQ(mbedtls_sm3_ret(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out),
            0);
  return to_hex(out, 32);
}

TEST(Sm3, StandardExamples) {
  EXPECT_EQ(sm3_hex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string m;
  // 16 times 4 characters is 64 bytes, exactly one SM3 block, so the padding has to go into a
  // second block.
  for (int i = 0; i < 16; i++) m += "abcd";
  EXPECT_EQ(sm3_hex(m), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3, PaddingBoundariesAndPiecesMatchOpenssl) {
  // Padding takes at least 9 bytes: one marker byte and an 8-byte length. 55 + 9 = 64 still fits
  // one block while 56 spills into a second; 119 + 9 = 128 fits two blocks while 120 needs a
  // third.
  std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000};
  for (int i = 0; i < 20; i++) lengths.push_back(rng() % 3000);
  for (size_t len : lengths) {
    const Bytes msg = random_bytes(len);
    const std::string want = to_hex(openssl_sm3(msg));
    unsigned char out[32];
    mbedtls_sm3_ret(msg.data(), msg.size(), out);
    EXPECT_EQ(to_hex(out, 32), want) << "one shot, length " << len;

    // The same message in random pieces, 0-byte pieces included.
    mbedtls_sm3_context ctx;
    mbedtls_sm3_init(&ctx);
    mbedtls_sm3_starts_ret(&ctx);
    size_t off = 0;
    // For length 0 the loop body never runs, so finish directly follows starts. A 0-byte piece
    // leaves off unchanged and the loop simply draws again.
    while (off < len) {
      // Pieces reach 149 bytes, capped at what is left, so one update can end inside a 64-byte
      // block, complete a buffered one or span several.
      const size_t piece = std::min<size_t>(len - off, rng() % 3 == 0 ? 0 : rng() % 150);
      EXPECT_EQ(mbedtls_sm3_update_ret(&ctx, msg.data() + off, piece), 0);
      off += piece;
    }
    mbedtls_sm3_finish_ret(&ctx, out);
    EXPECT_EQ(to_hex(out, 32), want) << "pieces, length " << len;
    mbedtls_sm3_free(&ctx);
    const mbedtls_sm3_context zero{};
    // The context is a local variable, so its bytes can still be read after the free call, which
    // must leave all of them zero.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "context wiped";
  }
}

TEST(Sm3, MdLayerDigestHmacAndHkdfMatchOpenssl) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SM3);
  ASSERT_NE(info, nullptr);
  // Pins the numeric value of the enumerator, so inserting another digest type ahead of it shows
  // up here.
  EXPECT_EQ(static_cast<int>(MBEDTLS_MD_SM3), 10);
  // Compares pointers: lookup by type and lookup by name must return the very same record, not
  // just equal ones.
  EXPECT_EQ(info, mbedtls_md_info_from_string("SM3"));
  EXPECT_STREQ(mbedtls_md_get_name(info), "SM3");
  EXPECT_EQ(mbedtls_md_get_size(info), 32);

  const Bytes msg = random_bytes(300);
  Bytes out(32);
  ASSERT_EQ(mbedtls_md(info, msg.data(), msg.size(), out.data()), 0);
  EXPECT_EQ(out, openssl_sm3(msg));

  // Cloning a context part-way gives the same digest.
  mbedtls_md_context_t a, b;
  mbedtls_md_init(&a);
  mbedtls_md_init(&b);
  ASSERT_EQ(mbedtls_md_setup(&a, info, 0), 0);
  // The target of a clone has to be set up with the same digest first. The final 0 asks for a
  // plain digest without HMAC buffers.
  ASSERT_EQ(mbedtls_md_setup(&b, info, 0), 0);
  mbedtls_md_starts(&a);
  // 100 bytes are one full block of 64 plus 36 still buffered, so the clone must carry both the
  // running hash state and the partial block. The other 200 bytes go to b alone.
  mbedtls_md_update(&a, msg.data(), 100);
  ASSERT_EQ(mbedtls_md_clone(&b, &a), 0);
  mbedtls_md_update(&b, msg.data() + 100, 200);
  mbedtls_md_finish(&b, out.data());
  EXPECT_EQ(out, openssl_sm3(msg));
  mbedtls_md_free(&a);
  mbedtls_md_free(&b);

  // HMAC treats keys by the 64-byte block size: 16 is shorter and gets zero-filled, 64 fits
  // exactly, and 100 is longer and is first hashed down to 32 bytes.
  for (size_t key_len : {16, 64, 100}) {
    const Bytes key = random_bytes(key_len);
    ASSERT_EQ(mbedtls_md_hmac(info, key.data(), key.size(), msg.data(), msg.size(), out.data()), 0);
    Bytes want(32);
    size_t want_len = 0;
    // EVP_Q_mac returns the output pointer, or null on failure, hence the comparison with nullptr
    // rather than a status.
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SM3", nullptr, key.data(), key.size(),
                        msg.data(), msg.size(), want.data(), want.size(), &want_len),
              nullptr);
    EXPECT_EQ(out, want) << "key of " << key_len << " bytes";
  }

  const Bytes ikm = random_bytes(42), salt = random_bytes(13), label = random_bytes(10);
  // 77 = 2 * 32 + 13, so the expand step needs three rounds and the last one is cut short.
  Bytes okm(77), want(77);
  ASSERT_EQ(mbedtls_hkdf(info, salt.data(), salt.size(), ikm.data(), ikm.size(), label.data(),
                         label.size(), okm.data(), okm.size()),
            0);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // A writable array, because the parameter constructor takes a non-const char pointer. The size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SM3";
  // The parameters store pointers, not copies, so digest, ikm, salt and label must stay alive
  // until the derive call returns. The end marker terminates the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<unsigned char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string("salt", const_cast<unsigned char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<unsigned char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_KDF_derive(kctx, want.data(), want.size(), params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(okm, want);
}

// Serves as both key and plaintext in the standard's example, which is why the test below copies
// it into the data block.
const Bytes kStdKey = hex("0123456789abcdeffedcba9876543210");

TEST(Sm4, StandardExamples) {
  mbedtls_sm4_context ctx;
  mbedtls_sm4_init(&ctx);
  ASSERT_EQ(mbedtls_sm4_setkey_enc(&ctx, kStdKey.data(), 128), 0);
  unsigned char block[16];
  memcpy(block, kStdKey.data(), 16);
  // Input and output are the same buffer, so this also checks that a block can be encrypted in
  // place.
  mbedtls_sm4_crypt_ecb(&ctx, MBEDTLS_SM4_ENCRYPT, block, block);
  EXPECT_EQ(to_hex(block, 16), "681edf34d206965e86b3e94f536e4246");
  // Starts again from the plaintext: the expected value is for one million encryptions in total,
  // not for a million on top of the one above.
  memcpy(block, kStdKey.data(), 16);
  for (int i = 0; i < 1000000; i++) mbedtls_sm4_crypt_ecb(&ctx, MBEDTLS_SM4_ENCRYPT, block, block);
  EXPECT_EQ(to_hex(block, 16), "595298c7c6fd271f0402f804c33d3f66");

  // Reuses the context, replacing its encryption round keys with the decryption ones.
  ASSERT_EQ(mbedtls_sm4_setkey_dec(&ctx, kStdKey.data(), 128), 0);
  const Bytes ct = hex("681edf34d206965e86b3e94f536e4246");
  mbedtls_sm4_crypt_ecb(&ctx, MBEDTLS_SM4_DECRYPT, ct.data(), block);
  EXPECT_EQ(to_hex(block, 16), to_hex(kStdKey));
  mbedtls_sm4_free(&ctx);
  const mbedtls_sm4_context zero{};
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "round keys wiped";
}

TEST(Sm4, ModesMatchOpensslAndRoundTrip) {
  for (int i = 0; i < 20; i++) {
    const Bytes key = random_bytes(16), iv = random_bytes(16);
    // 1 to 20 whole blocks, 16 to 320 bytes, because ECB and CBC are run here without padding.
    const Bytes pt = random_bytes(16 * (1 + rng() % 20));
    // Two contexts, since a context holds the round keys for one direction and both directions are
    // needed in the same pass.
    mbedtls_sm4_context enc, dec;
    mbedtls_sm4_init(&enc);
    mbedtls_sm4_init(&dec);
    ASSERT_EQ(mbedtls_sm4_setkey_enc(&enc, key.data(), 128), 0);
    ASSERT_EQ(mbedtls_sm4_setkey_dec(&dec, key.data(), 128), 0);

    Bytes ct(pt.size()), back(pt.size());
    for (size_t off = 0; off < pt.size(); off += 16) {
      mbedtls_sm4_crypt_ecb(&enc, MBEDTLS_SM4_ENCRYPT, pt.data() + off, ct.data() + off);
      mbedtls_sm4_crypt_ecb(&dec, MBEDTLS_SM4_DECRYPT, ct.data() + off, back.data() + off);
    }
    EXPECT_EQ(ct, openssl_sm4(EVP_sm4_ecb(), key, {}, pt));
    EXPECT_EQ(back, pt);

    // CBC, decrypted in place.
    Bytes v = iv;
    ASSERT_EQ(
        mbedtls_sm4_crypt_cbc(&enc, MBEDTLS_SM4_ENCRYPT, pt.size(), v.data(), pt.data(), ct.data()),
        0);
    EXPECT_EQ(ct, openssl_sm4(EVP_sm4_cbc(), key, iv, pt));
    // Leaving the last ciphertext block in the IV lets a following call continue the same chain.
    EXPECT_EQ(Bytes(ct.end() - 16, ct.end()), v) << "IV holds the last ciphertext block";
    v = iv;
    back = ct;
    // With one buffer for input and output, a ciphertext block must be kept before it is
    // overwritten, as it is XORed into the next plaintext block.
    mbedtls_sm4_crypt_cbc(&dec, MBEDTLS_SM4_DECRYPT, back.size(), v.data(), back.data(),
                          back.data());
    EXPECT_EQ(back, pt);

    // CTR of any length; decryption is the same operation with the encryption schedule.
    const Bytes msg = random_bytes(rng() % 200);
    Bytes out(msg.size()), nonce = iv, stream(16);
    // Offset 0 means that no keystream is left over, so the first byte produces a new block and
    // the initial contents of stream do not matter.
    size_t nc = 0;
    mbedtls_sm4_crypt_ctr(&enc, msg.size(), &nc, nonce.data(), stream.data(), msg.data(),
                          out.data());
    EXPECT_EQ(out, openssl_sm4(EVP_sm4_ctr(), key, iv, msg));
    mbedtls_sm4_free(&enc);
    mbedtls_sm4_free(&dec);
  }
}

TEST(Sm4, CtrPiecesCarryTheOffsetAndTheCounterWraps) {
  const Bytes key = random_bytes(16), iv = random_bytes(16), msg = random_bytes(40);
  mbedtls_sm4_context ctx;
  mbedtls_sm4_init(&ctx);
  mbedtls_sm4_setkey_enc(&ctx, key.data(), 128);
  Bytes whole(40), pieces(40), nonce = iv, stream(16);
  size_t nc = 0;
  mbedtls_sm4_crypt_ctr(&ctx, 40, &nc, nonce.data(), stream.data(), msg.data(), whole.data());
  // The first call moved the counter and the offset on, so both are put back before the message is
  // encrypted again in pieces.
  nonce = iv;
  nc = 0;
  size_t off = 0;
  // The offset goes 7, 7, 11, 8. The 20-byte piece uses the 9 keystream bytes left from the first
  // block and 11 of the second; the 13-byte piece uses the remaining 5 and 8 of the third. Losing
  // nc or stream between calls would break the match.
  for (size_t piece : {7, 0, 20, 13}) {
    mbedtls_sm4_crypt_ctr(&ctx, piece, &nc, nonce.data(), stream.data(), msg.data() + off,
                          pieces.data() + off);
    off += piece;
  }
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(nc, 40u % 16);

  // An all-ones counter block is followed by all zeros.
  nonce.assign(16, 0xFF);
  nc = 0;
  Bytes out(32);
  mbedtls_sm4_crypt_ctr(&ctx, 32, &nc, nonce.data(), stream.data(), msg.data(), out.data());
  // Two blocks were consumed, so the counter went from all ones to all zeros and then to 1. The
  // carry has to run through all 16 bytes.
  EXPECT_EQ(nonce, Bytes(16, 0x00) = hex("00000000000000000000000000000001"));
  Bytes b0(16, 0xFF), b1(16, 0x00), ks0(16), ks1(16);
  // Rebuilds the keystream independently by encrypting the two expected counter blocks with ECB;
  // CTR output is the message XORed with it.
  mbedtls_sm4_crypt_ecb(&ctx, MBEDTLS_SM4_ENCRYPT, b0.data(), ks0.data());
  mbedtls_sm4_crypt_ecb(&ctx, MBEDTLS_SM4_ENCRYPT, b1.data(), ks1.data());
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(out[i], msg[i] ^ ks0[i]);
    EXPECT_EQ(out[16 + i], msg[16 + i] ^ ks1[i]);
  }
  mbedtls_sm4_free(&ctx);
}

TEST(Sm4, BadKeyAndLengthStatuses) {
  mbedtls_sm4_context ctx;
  mbedtls_sm4_init(&ctx);
  // 32 bytes, so the 192-bit and 256-bit calls are backed by enough key material and are refused
  // for their length alone.
  const Bytes key = random_bytes(32);
  ASSERT_EQ(mbedtls_sm4_setkey_enc(&ctx, key.data(), 128), 0);
  // Taken after a valid key is set, so the later comparison shows that a refused key leaves usable
  // round keys in place.
  const mbedtls_sm4_context before = ctx;
  for (unsigned bits : {0u, 192u, 256u}) {
    EXPECT_EQ(mbedtls_sm4_setkey_enc(&ctx, key.data(), bits), -0x6D);
    EXPECT_EQ(mbedtls_sm4_setkey_dec(&ctx, key.data(), bits), -0x6D);
  }
  EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0) << "round keys unchanged";

  Bytes iv = random_bytes(16), buf(32, 0xAA);
  const Bytes iv0 = iv, buf0 = buf;
  // One byte either side of a block. Both directions must refuse the length before touching the IV
  // or the data, and the 32-byte buffer is large enough for 17.
  for (size_t len : {15, 17}) {
    EXPECT_EQ(mbedtls_sm4_crypt_cbc(&ctx, 1, len, iv.data(), buf.data(), buf.data()), -0x5F);
    EXPECT_EQ(mbedtls_sm4_crypt_cbc(&ctx, 0, len, iv.data(), buf.data(), buf.data()), -0x5F);
  }
  // Zero is a multiple of 16, so it succeeds and does nothing. The two checks that follow cover
  // this call and the refused ones together.
  EXPECT_EQ(mbedtls_sm4_crypt_cbc(&ctx, 1, 0, iv.data(), buf.data(), buf.data()), 0);
  EXPECT_EQ(iv, iv0);
  EXPECT_EQ(buf, buf0);
  mbedtls_sm4_free(&ctx);
}

TEST(Sm4, CipherLayerLookups) {
  EXPECT_EQ(static_cast<int>(MBEDTLS_CIPHER_ID_SM4), 10);
  // Expected fields of one lookup record. The type is held as a plain number so that the
  // enumerator's value is checked, not just its name.
  struct Row {
    mbedtls_cipher_mode_t mode;
    int type;
    const char* name;
    unsigned iv;
  };
  const Row rows[] = {{MBEDTLS_MODE_ECB, 80, "SM4-128-ECB", 16},
                      {MBEDTLS_MODE_CBC, 81, "SM4-128-CBC", 16},
                      {MBEDTLS_MODE_CTR, 82, "SM4-128-CTR", 16},
                      {MBEDTLS_MODE_GCM, 83, "SM4-128-GCM", 12},
                      {MBEDTLS_MODE_CCM, 84, "SM4-128-CCM", 12}};
  for (const auto& r : rows) {
    const mbedtls_cipher_info_t* info =
        mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, r.mode);
    ASSERT_NE(info, nullptr) << r.name;
    EXPECT_EQ(static_cast<int>(info->type), r.type);
    EXPECT_STREQ(info->name, r.name);
    EXPECT_EQ(info->iv_size, r.iv);
    EXPECT_EQ(info->block_size, 16u);
    // Lookup by type and by name must give the same record as lookup by cipher, key size and mode.
    EXPECT_EQ(info, mbedtls_cipher_info_from_type(static_cast<mbedtls_cipher_type_t>(r.type)));
    EXPECT_EQ(info, mbedtls_cipher_info_from_string(r.name));
    // SM4 is registered with 128-bit keys, so asking for 256 must find nothing instead of falling
    // back to the 128-bit record.
    EXPECT_EQ(mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 256, r.mode), nullptr);
  }
  EXPECT_EQ(mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, MBEDTLS_MODE_XTS), nullptr);
}

// Runs one complete operation through the generic layer: setup binds the cipher record, which
// setkey then needs, and the crypt call handles the IV and the data. The buffer has a spare block
// and is cut to the length reported.
Bytes cipher_layer(mbedtls_cipher_type_t type, mbedtls_operation_t op, const Bytes& key,
                   const Bytes& iv, const Bytes& in) {
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  EXPECT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type)), 0);
  EXPECT_EQ(mbedtls_cipher_setkey(&ctx, key.data(), 128, op), 0);
  Bytes out(in.size() + 16);
  size_t n = 0;
  EXPECT_EQ(mbedtls_cipher_crypt(&ctx, iv.data(), iv.size(), in.data(), in.size(), out.data(), &n),
            0);
  out.resize(n);
  mbedtls_cipher_free(&ctx);
  return out;
}

TEST(Sm4, CipherLayerModesMatchOpenssl) {
  const Bytes key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(64);
  // Vector equality includes the length. The OpenSSL helper has padding off, so the layer must
  // return exactly 64 bytes here.
  EXPECT_EQ(cipher_layer(MBEDTLS_CIPHER_SM4_128_CBC, MBEDTLS_ENCRYPT, key, iv, pt),
            openssl_sm4(EVP_sm4_cbc(), key, iv, pt));
  // 59 bytes are three full blocks and 11 bytes, which checks that CTR returns a partial last
  // block at its true length.
  EXPECT_EQ(cipher_layer(MBEDTLS_CIPHER_SM4_128_CTR, MBEDTLS_ENCRYPT, key, iv,
                         Bytes(pt.begin(), pt.end() - 5)),
            openssl_sm4(EVP_sm4_ctr(), key, iv, Bytes(pt.begin(), pt.end() - 5)));
  const Bytes ct = openssl_sm4(EVP_sm4_ecb(), key, {}, pt);
  // ECB through the layer (one block per call) with the IV that its record asks for.
  Bytes enc, dec;
  for (size_t off = 0; off < pt.size(); off += 16) {
    const Bytes blk(pt.begin() + off, pt.begin() + off + 16);
    const Bytes e = cipher_layer(MBEDTLS_CIPHER_SM4_128_ECB, MBEDTLS_ENCRYPT, key, iv, blk);
    enc.insert(enc.end(), e.begin(), e.end());
    // Decrypts the layer's own output e, so dec checks the round trip while enc is checked against
    // OpenSSL.
    const Bytes d = cipher_layer(MBEDTLS_CIPHER_SM4_128_ECB, MBEDTLS_DECRYPT, key, iv, e);
    dec.insert(dec.end(), d.begin(), d.end());
  }
  EXPECT_EQ(enc, ct);
  EXPECT_EQ(dec, pt);

  // SM4-ECB's IV size is 16: only an IV of exactly 16 bytes is accepted.
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  ASSERT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_SM4_128_ECB)),
            0);
  EXPECT_NE(mbedtls_cipher_set_iv(&ctx, iv.data(), 12), 0);
  EXPECT_EQ(mbedtls_cipher_set_iv(&ctx, iv.data(), 16), 0);
  // The record is for 128-bit keys, so a 256-bit length must be refused even though the context is
  // otherwise ready.
  EXPECT_NE(mbedtls_cipher_setkey(&ctx, key.data(), 256, MBEDTLS_ENCRYPT), 0);
  mbedtls_cipher_free(&ctx);
}

// Expected ciphertext and tag as hex text. Key, nonce, associated data and plaintext are shared by
// both modes and live in the test.
struct AeadVector {
  mbedtls_cipher_type_t type;
  const char* ct;
  const char* tag;
};

TEST(Sm4, GcmAndCcmRfc8998Vectors) {
  const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes nonce = hex("00001234567800000000ABCD");
  const Bytes aad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  const Bytes pt =
      hex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFF"
          "FFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  const AeadVector vectors[] = {
      {MBEDTLS_CIPHER_SM4_128_GCM,
       "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93"
       "D496AC15A56834CBCF98C397B4024A2691233B8D",
       "83DE3541E4C2B58177E065A9BF7B62EC"},
      {MBEDTLS_CIPHER_SM4_128_CCM,
       "48AF93501FA62ADBCD414CCE6034D895DDA1BF8F132F042098661572E7483094FD12E518CE062C98ACEE28D9"
       "5DF4416BED31A2F04476C18BB40C84A74B97DC5B",
       "16842D4FA186F56AB33256971FA110F4"},
  };
  for (const auto& v : vectors) {
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    ASSERT_EQ(mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(v.type)), 0);
    ASSERT_EQ(mbedtls_cipher_setkey(&ctx, key.data(), 128, MBEDTLS_ENCRYPT), 0);
    Bytes out(pt.size() + 16);
    size_t n = 0;
    ASSERT_EQ(
        mbedtls_cipher_auth_encrypt_ext(&ctx, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                        pt.data(), pt.size(), out.data(), out.size(), &n, 16),
        0);
    // The tag is appended to the ciphertext in the same buffer, so 64 bytes of plaintext give 64 +
    // 16 = 80.
    ASSERT_EQ(n, pt.size() + 16);
    std::string want = std::string(v.ct) + v.tag;
    // The vectors are written in upper case while to_hex emits lower case.
    for (auto& c : want) c = static_cast<char>(tolower(c));
    EXPECT_EQ(to_hex(out), want);

    // The same context is keyed again for the other direction; no new setup is needed.
    ASSERT_EQ(mbedtls_cipher_setkey(&ctx, key.data(), 128, MBEDTLS_DECRYPT), 0);
    Bytes back(pt.size());
    // Takes ciphertext and tag together as one 80-byte input and writes 64 bytes of plaintext.
    ASSERT_EQ(
        mbedtls_cipher_auth_decrypt_ext(&ctx, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                        out.data(), out.size(), back.data(), back.size(), &n, 16),
        0);
    EXPECT_EQ(back, pt);
    out[3] ^= 1;  // a changed ciphertext fails the tag check
    // Byte 3 lies in the ciphertext and all other inputs are unchanged, so the flipped bit alone
    // must cause the authentication error, in GCM and CCM alike.
    EXPECT_EQ(
        mbedtls_cipher_auth_decrypt_ext(&ctx, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                        out.data(), out.size(), back.data(), back.size(), &n, 16),
        MBEDTLS_ERR_CIPHER_AUTH_FAILED);
    mbedtls_cipher_free(&ctx);
  }
}

}  // namespace
