// SM2 (GB/T 32918 parts 2, 4 and 5) over Mbed TLS's big numbers, curve arithmetic and ASN.1.
// Every temporary that held a secret (k, values derived from d, x2 || y2, the key stream,
// the plaintext before its check) is wiped before it is released: Mbed TLS's big-number frees
// wipe their limbs, and the byte buffers here are wiped by hand.
#include "sm-crypto/sm2.h"

#include "mbedtls/asn1.h"
#include "mbedtls/asn1write.h"
#include "mbedtls/platform.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/rsa.h"

// The library's constant-time helpers come without C++ linkage guards.
extern "C" {
#include "mbedtls/constant_time.h"
}

#define SM2_CHK(f)        \
  do {                    \
    const int chk_ = (f); \
    if (chk_ != 0) {      \
      return chk_;        \
    }                     \
  } while (0)

namespace {

constexpr size_t kL = MBEDTLS_SM2_COORD_SIZE;
// Rejected random candidates after which the scalar draw gives up.
constexpr int kMaxRandRejects = 30;

// Owners that release Mbed TLS objects on every return path.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

struct Point {
  mbedtls_ecp_point v;
  Point() { mbedtls_ecp_point_init(&v); }
  ~Point() { mbedtls_ecp_point_free(&v); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
};

struct MdCtx {
  mbedtls_md_context_t v;
  MdCtx() { mbedtls_md_init(&v); }
  ~MdCtx() { mbedtls_md_free(&v); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
};

// A heap buffer from the library's allocator, wiped before it is returned.
struct WipedBuf {
  unsigned char* p = nullptr;
  size_t n = 0;
  WipedBuf() = default;
  WipedBuf(const WipedBuf&) = delete;
  WipedBuf& operator=(const WipedBuf&) = delete;
  ~WipedBuf() {
    if (p != nullptr) {
      mbedtls_platform_zeroize(p, n);
      mbedtls_free(p);
    }
  }
  bool alloc(size_t size) {
    n = size;
    p = static_cast<unsigned char*>(mbedtls_calloc(1, size == 0 ? 1 : size));
    return p != nullptr;
  }
};

// A stack array wiped when it goes out of scope.
template <size_t N>
struct WipedArray {
  unsigned char b[N] = {};
  ~WipedArray() { mbedtls_platform_zeroize(b, N); }
};

// The md context for md, set up for plain hashing.
int setup_md(mbedtls_md_context_t* ctx, mbedtls_md_type_t md, const mbedtls_md_info_t** info) {
  *info = mbedtls_md_info_from_type(md);
  if (*info == nullptr) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  return mbedtls_md_setup(ctx, *info, 0);
}

// 1 when every byte is zero; reads all of them whatever their values.
bool all_zero(const unsigned char* p, size_t n) {
  unsigned char acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

// Z = x2 || y2, each coordinate as L big-endian bytes with its leading zeros.
int point_bytes(const mbedtls_ecp_point* p, unsigned char* z) {
  SM2_CHK(mbedtls_mpi_write_binary(&p->X, z, kL));
  return mbedtls_mpi_write_binary(&p->Y, z + kL, kL);
}

// Hash(x2 || M || y2).
int hash_c3(mbedtls_md_context_t* md, const unsigned char* z, const unsigned char* m, size_t n,
            unsigned char* out) {
  SM2_CHK(mbedtls_md_starts(md));
  SM2_CHK(mbedtls_md_update(md, z, kL));
  SM2_CHK(mbedtls_md_update(md, m, n));
  SM2_CHK(mbedtls_md_update(md, z + kL, kL));
  return mbedtls_md_finish(md, out);
}

}  // namespace

extern "C" {

void mbedtls_sm2_init(mbedtls_sm2_context* ctx) { mbedtls_ecp_keypair_init(ctx); }

void mbedtls_sm2_free(mbedtls_sm2_context* ctx) {
  if (ctx == nullptr) return;
  mbedtls_ecp_keypair_free(ctx);
}

int sm2_get_rand(const mbedtls_sm2_context* ctx, mbedtls_mpi* k, mbedtls_sm2_rng_t f_rng,
                 void* p_rng) {
  if (ctx == nullptr || k == nullptr || f_rng == nullptr) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  const mbedtls_mpi* n = &ctx->grp.N;
  const size_t nbits = ctx->grp.nbits;
  const size_t nbytes = (nbits + 7) / 8;
  for (int rejects = 0; rejects < kMaxRandRejects; rejects++) {
    SM2_CHK(mbedtls_mpi_fill_random(k, nbytes, f_rng, p_rng));
    SM2_CHK(mbedtls_mpi_shift_r(k, 8 * nbytes - nbits));
    if (mbedtls_mpi_cmp_int(k, 1) >= 0 && mbedtls_mpi_cmp_mpi(k, n) < 0) return 0;
  }
  return MBEDTLS_ERR_SM2_RANDOM_FAILED;
}

int mbedtls_sm2_sign_wrap(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                          const unsigned char* digest, unsigned char* sig, size_t* slen,
                          mbedtls_sm2_sig_writer_t writer, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
  if (ctx == nullptr || info == nullptr || digest == nullptr || sig == nullptr || slen == nullptr ||
      writer == nullptr || f_rng == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  mbedtls_ecp_group* grp = &ctx->grp;
  const mbedtls_mpi* n = &grp->N;
  Mpi e, k, r, s, t, u, b;
  Point kg;
  SM2_CHK(mbedtls_mpi_read_binary(&e.v, digest, mbedtls_md_get_size(info)));

  for (;;) {
    // A3, A4: k random, (x1, y1) = k * G.
    SM2_CHK(sm2_get_rand(ctx, &k.v, f_rng, p_rng));
    SM2_CHK(mbedtls_ecp_mul(grp, &kg.v, &k.v, &grp->G, f_rng, p_rng));
    // A5: r = (e + x1) mod n; r = 0 or r + k = n draw a new k.
    SM2_CHK(mbedtls_mpi_add_mpi(&r.v, &e.v, &kg.v.X));
    SM2_CHK(mbedtls_mpi_mod_mpi(&r.v, &r.v, n));
    if (mbedtls_mpi_cmp_int(&r.v, 0) == 0) continue;
    SM2_CHK(mbedtls_mpi_add_mpi(&t.v, &r.v, &k.v));
    if (mbedtls_mpi_cmp_mpi(&t.v, n) == 0) continue;
    // A6: s = (1 + d)^-1 * (k - r * d) mod n. The inversion runs on (1 + d) * b for a
    // random b, so that its timing says nothing about d.
    SM2_CHK(sm2_get_rand(ctx, &b.v, f_rng, p_rng));
    SM2_CHK(mbedtls_mpi_add_int(&t.v, &ctx->d, 1));
    SM2_CHK(mbedtls_mpi_mul_mpi(&t.v, &t.v, &b.v));
    SM2_CHK(mbedtls_mpi_mod_mpi(&t.v, &t.v, n));
    SM2_CHK(mbedtls_mpi_inv_mod(&t.v, &t.v, n));
    SM2_CHK(mbedtls_mpi_mul_mpi(&t.v, &t.v, &b.v));
    SM2_CHK(mbedtls_mpi_mod_mpi(&t.v, &t.v, n));
    SM2_CHK(mbedtls_mpi_mul_mpi(&u.v, &r.v, &ctx->d));
    SM2_CHK(mbedtls_mpi_sub_mpi(&u.v, &k.v, &u.v));
    SM2_CHK(mbedtls_mpi_mod_mpi(&u.v, &u.v, n));
    SM2_CHK(mbedtls_mpi_mul_mpi(&s.v, &t.v, &u.v));
    SM2_CHK(mbedtls_mpi_mod_mpi(&s.v, &s.v, n));
    if (mbedtls_mpi_cmp_int(&s.v, 0) == 0) continue;
    break;
  }
  // A7.
  return writer(ctx, &r.v, &s.v, sig, slen);
}

int sm2_signature_to_asn1(const mbedtls_sm2_context* ctx, const mbedtls_mpi* r,
                          const mbedtls_mpi* s, unsigned char* sig, size_t* slen) {
  (void)ctx;
  if (r == nullptr || s == nullptr || sig == nullptr || slen == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  unsigned char buf[MBEDTLS_SM2_DER_MAX];
  unsigned char* p = buf + sizeof(buf);
  size_t len = 0;
  int ret;
  MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, buf, s));
  MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_mpi(&p, buf, r));
  MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&p, buf, len));
  MBEDTLS_ASN1_CHK_ADD(
      len, mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
  __builtin_memcpy(sig, p, len);
  *slen = len;
  return 0;
}

int mbedtls_sm2_sign_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                          const unsigned char* digest, unsigned char* sig, size_t* slen,
                          mbedtls_sm2_rng_t f_rng, void* p_rng) {
  return mbedtls_sm2_sign_wrap(ctx, md, digest, sig, slen, sm2_signature_to_asn1, f_rng, p_rng);
}

int mbedtls_sm2_verify_internal(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                                const mbedtls_mpi* r, const mbedtls_mpi* s,
                                const unsigned char* digest, size_t dlen) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
  if (ctx == nullptr || r == nullptr || s == nullptr || info == nullptr ||
      (digest == nullptr && dlen != 0)) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  // B1, B2 take the digest as given.
  if (dlen != mbedtls_md_get_size(info)) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  mbedtls_ecp_group* grp = &ctx->grp;
  const mbedtls_mpi* n = &grp->N;
  // A public point off the curve never reaches the arithmetic.
  SM2_CHK(mbedtls_ecp_check_pubkey(grp, &ctx->Q));
  // B3 (with B1, B2 for r and s): both in 1 to n - 1.
  if (mbedtls_mpi_cmp_int(r, 1) < 0 || mbedtls_mpi_cmp_mpi(r, n) >= 0 ||
      mbedtls_mpi_cmp_int(s, 1) < 0 || mbedtls_mpi_cmp_mpi(s, n) >= 0) {
    return MBEDTLS_ERR_SM2_BAD_SIGNATURE;
  }
  // B5: t = (r + s) mod n, not 0.
  Mpi t, e, rr;
  Point sum;
  SM2_CHK(mbedtls_mpi_add_mpi(&t.v, r, s));
  SM2_CHK(mbedtls_mpi_mod_mpi(&t.v, &t.v, n));
  if (mbedtls_mpi_cmp_int(&t.v, 0) == 0) return MBEDTLS_ERR_SM2_BAD_SIGNATURE_SUM;
  // B6: (x1', y1') = s * G + t * Q.
  SM2_CHK(mbedtls_ecp_muladd(grp, &sum.v, s, &grp->G, &t.v, &ctx->Q));
  if (mbedtls_ecp_is_zero(&sum.v)) return MBEDTLS_ERR_SM2_VERIFY_FAILED;
  // B7: R = (e + x1') mod n must equal r.
  SM2_CHK(mbedtls_mpi_read_binary(&e.v, digest, dlen));
  SM2_CHK(mbedtls_mpi_add_mpi(&rr.v, &e.v, &sum.v.X));
  SM2_CHK(mbedtls_mpi_mod_mpi(&rr.v, &rr.v, n));
  return mbedtls_mpi_cmp_mpi(&rr.v, r) == 0 ? 0 : MBEDTLS_ERR_SM2_VERIFY_FAILED;
}

int mbedtls_sm2_verify_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* digest, size_t dlen, const unsigned char* sig,
                            size_t slen) {
  if (sig == nullptr && slen != 0) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  auto* p = const_cast<unsigned char*>(sig);
  const unsigned char* end = sig + slen;
  size_t len = 0;
  int ret = mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
  if (ret != 0) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  if (p + len != end) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
  Mpi r, s;
  if ((ret = mbedtls_asn1_get_mpi(&p, end, &r.v)) != 0 ||
      (ret = mbedtls_asn1_get_mpi(&p, end, &s.v)) != 0) {
    return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  }
  SM2_CHK(mbedtls_sm2_verify_internal(ctx, md, &r.v, &s.v, digest, dlen));
  return p != end ? MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH : 0;
}

int mbedtls_sm2_pbkdf2(mbedtls_md_context_t* md_ctx, const unsigned char* z, size_t zlen,
                       uint32_t klen, unsigned char* out) {
  if (klen == 0) return 0;
  if (md_ctx == nullptr || md_ctx->md_info == nullptr || (z == nullptr && zlen != 0) ||
      out == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  const size_t h = mbedtls_md_get_size(md_ctx->md_info);
  WipedArray<MBEDTLS_MD_MAX_SIZE> block;
  unsigned char ct[4] = {0, 0, 0, 1};
  size_t done = 0;
  while (done < klen) {
    SM2_CHK(mbedtls_md_starts(md_ctx));
    SM2_CHK(mbedtls_md_update(md_ctx, z, zlen));
    SM2_CHK(mbedtls_md_update(md_ctx, ct, sizeof(ct)));
    SM2_CHK(mbedtls_md_finish(md_ctx, block.b));
    const size_t take = klen - done < h ? klen - done : h;
    __builtin_memcpy(out + done, block.b, take);
    done += take;
    // ct + 1, carried through all four bytes.
    for (int i = 3; i >= 0 && ++ct[i] == 0; i--) {
    }
  }
  return 0;
}

int mbedtls_sm2_encrypt_wrap(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_encoder_t encoder,
                             mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (ctx == nullptr || (input == nullptr && ilen != 0) || output == nullptr || olen == nullptr ||
      encoder == nullptr || f_rng == nullptr || ilen > UINT32_MAX) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  // A1: the digest, and room for C3 || C2.
  MdCtx mdc;
  const mbedtls_md_info_t* info;
  SM2_CHK(setup_md(&mdc.v, md, &info));
  const size_t h = mbedtls_md_get_size(info);
  WipedBuf c3c2;
  if (!c3c2.alloc(h + ilen)) return MBEDTLS_ERR_SM2_ALLOC_FAILED;
  unsigned char* c3 = c3c2.p;
  unsigned char* c2 = c3c2.p + h;

  mbedtls_ecp_group* grp = &ctx->grp;
  Mpi k;
  Point c1, p2;
  WipedArray<2 * kL> z;
  for (;;) {
    // A2, A3: k random, C1 = k * G.
    SM2_CHK(sm2_get_rand(ctx, &k.v, f_rng, p_rng));
    SM2_CHK(mbedtls_ecp_mul(grp, &c1.v, &k.v, &grp->G, f_rng, p_rng));
    // A4 (h = 1 for this curve, S = h * Q is Q itself), A5: (x2, y2) = k * Q. The
    // multiplication refuses a Q off the curve.
    SM2_CHK(mbedtls_ecp_mul(grp, &p2.v, &k.v, &ctx->Q, f_rng, p_rng));
    SM2_CHK(point_bytes(&p2.v, z.b));
    // A5: t = KDF(x2 || y2, klen); an all-zero t draws a new k.
    SM2_CHK(mbedtls_sm2_pbkdf2(&mdc.v, z.b, sizeof(z.b), static_cast<uint32_t>(ilen), c2));
    if (ilen == 0 || !all_zero(c2, ilen)) break;
  }
  // A6: C2 = M xor t; A7: C3 = Hash(x2 || M || y2).
  for (size_t i = 0; i < ilen; i++) c2[i] ^= input[i];
  SM2_CHK(hash_c3(&mdc.v, z.b, input, ilen, c3));
  // A8.
  return encoder(info, &c1.v.X, &c1.v.Y, c3c2.p, h + ilen, output, olen, osize);
}

int mbedtls_sm2_encrypt_data_to_raw(const mbedtls_md_info_t* md_info, const mbedtls_mpi* x1,
                                    const mbedtls_mpi* y1, const unsigned char* c3c2, size_t len,
                                    unsigned char* out, size_t* olen, size_t osize) {
  (void)md_info;
  if (x1 == nullptr || y1 == nullptr || c3c2 == nullptr || out == nullptr || olen == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  const size_t total = 1 + 2 * kL + len;
  if (osize < total) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  out[0] = 0x04;
  SM2_CHK(mbedtls_mpi_write_binary(x1, out + 1, kL));
  SM2_CHK(mbedtls_mpi_write_binary(y1, out + 1 + kL, kL));
  __builtin_memcpy(out + 1 + 2 * kL, c3c2, len);
  *olen = total;
  return 0;
}

int sm2_encrypt_data_to_asn1(const mbedtls_md_info_t* md_info, const mbedtls_mpi* x1,
                             const mbedtls_mpi* y1, const unsigned char* c3c2, size_t len,
                             unsigned char* out, size_t* olen, size_t osize) {
  if (md_info == nullptr || x1 == nullptr || y1 == nullptr || c3c2 == nullptr || out == nullptr ||
      olen == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  const size_t h = mbedtls_md_get_size(md_info);
  if (len <= h) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;  // empty C2
  // The encoding holds plaintext bytes: the work area is wiped afterwards.
  WipedArray<MBEDTLS_SM2_DER_MAX> buf;
  unsigned char* p = buf.b + sizeof(buf.b);
  size_t n = 0;
  int ret;
  MBEDTLS_ASN1_CHK_ADD(n, mbedtls_asn1_write_octet_string(&p, buf.b, c3c2 + h, len - h));
  MBEDTLS_ASN1_CHK_ADD(n, mbedtls_asn1_write_octet_string(&p, buf.b, c3c2, h));
  MBEDTLS_ASN1_CHK_ADD(n, mbedtls_asn1_write_mpi(&p, buf.b, y1));
  MBEDTLS_ASN1_CHK_ADD(n, mbedtls_asn1_write_mpi(&p, buf.b, x1));
  MBEDTLS_ASN1_CHK_ADD(n, mbedtls_asn1_write_len(&p, buf.b, n));
  MBEDTLS_ASN1_CHK_ADD(
      n, mbedtls_asn1_write_tag(&p, buf.b, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
  if (n > osize) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  __builtin_memcpy(out, p, n);
  *olen = n;
  return 0;
}

int mbedtls_sm2_encrypt_raw(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* input, size_t ilen, unsigned char* output,
                            size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  // The caller provides 1 + 2L + h + ilen bytes.
  const size_t need = 1 + 2 * kL + mbedtls_md_get_size(mbedtls_md_info_from_type(md)) + ilen;
  return mbedtls_sm2_encrypt_wrap(ctx, md, input, ilen, output, olen, need,
                                  mbedtls_sm2_encrypt_data_to_raw, f_rng, p_rng);
}

int mbedtls_sm2_encrypt_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  return mbedtls_sm2_encrypt_wrap(ctx, md, input, ilen, output, olen, osize,
                                  sm2_encrypt_data_to_asn1, f_rng, p_rng);
}

int mbedtls_sm2_decrypt_internal(mbedtls_sm2_context* ctx, mbedtls_md_context_t* md_ctx,
                                 const mbedtls_ecp_point* c1, const unsigned char* c3, size_t c3len,
                                 const unsigned char* c2, size_t c2len, unsigned char* output,
                                 size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (ctx == nullptr || md_ctx == nullptr || md_ctx->md_info == nullptr || c1 == nullptr ||
      c3 == nullptr || (c2 == nullptr && c2len != 0) || (output == nullptr && c2len != 0) ||
      olen == nullptr || c2len > UINT32_MAX) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  *olen = 0;
  // Nothing reaches the output before C3 has matched; any failure leaves it wiped.
  const int ret = [&]() -> int {
    const size_t h = mbedtls_md_get_size(md_ctx->md_info);
    // B1 ... B3 ask for C3 of the digest's size and C1 on the curve (h = 1: S = C1).
    if (c3len != h) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
    mbedtls_ecp_group* grp = &ctx->grp;
    SM2_CHK(mbedtls_ecp_check_pubkey(grp, c1));
    // B3: (x2, y2) = d * C1.
    Point p2;
    SM2_CHK(mbedtls_ecp_mul(grp, &p2.v, &ctx->d, c1, f_rng, p_rng));
    // B4: t = KDF(x2 || y2, klen), not all zero. The work buffer holds Z, then t, which
    // becomes M in place.
    WipedBuf work;
    if (!work.alloc(2 * kL + c2len)) return MBEDTLS_ERR_SM2_ALLOC_FAILED;
    unsigned char* z = work.p;
    unsigned char* m = work.p + 2 * kL;
    SM2_CHK(point_bytes(&p2.v, z));
    SM2_CHK(mbedtls_sm2_pbkdf2(md_ctx, z, 2 * kL, static_cast<uint32_t>(c2len), m));
    if (c2len != 0 && all_zero(m, c2len)) return MBEDTLS_ERR_SM2_KDF_ZERO;
    // B5: M = C2 xor t; B6: u = Hash(x2 || M || y2) must equal C3 (compared in constant time).
    for (size_t i = 0; i < c2len; i++) m[i] ^= c2[i];
    WipedArray<MBEDTLS_MD_MAX_SIZE> u;
    SM2_CHK(hash_c3(md_ctx, z, m, c2len, u.b));
    if (mbedtls_ct_memcmp(u.b, c3, h) != 0) return MBEDTLS_ERR_SM2_HASH_MISMATCH;
    // B7.
    if (c2len != 0) __builtin_memcpy(output, m, c2len);
    *olen = c2len;
    return 0;
  }();
  if (ret != 0 && c2len != 0) mbedtls_platform_zeroize(output, c2len);
  return ret;
}

int mbedtls_sm2_decrypt_raw(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                            const unsigned char* input, size_t ilen, unsigned char* output,
                            size_t* olen, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (ctx == nullptr || input == nullptr || olen == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  MdCtx mdc;
  const mbedtls_md_info_t* info;
  SM2_CHK(setup_md(&mdc.v, md, &info));
  const size_t h = mbedtls_md_get_size(info);
  if (ilen <= 1 + 2 * kL + h) return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  Point c1;
  SM2_CHK(mbedtls_ecp_point_read_binary(&ctx->grp, &c1.v, input, 1 + 2 * kL));
  const unsigned char* c3 = input + 1 + 2 * kL;
  return mbedtls_sm2_decrypt_internal(ctx, &mdc.v, &c1.v, c3, h, c3 + h, ilen - (1 + 2 * kL + h),
                                      output, olen, f_rng, p_rng);
}

int mbedtls_sm2_decrypt_asn1(mbedtls_sm2_context* ctx, mbedtls_md_type_t md,
                             const unsigned char* input, size_t ilen, unsigned char* output,
                             size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (ctx == nullptr || (input == nullptr && ilen != 0) || olen == nullptr) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  MdCtx mdc;
  const mbedtls_md_info_t* info;
  SM2_CHK(setup_md(&mdc.v, md, &info));
  auto* p = const_cast<unsigned char*>(input);
  const unsigned char* end = input + ilen;
  size_t len = 0;
  int ret = mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
  if (ret != 0) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  if (p + len != end) return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
  Point c1;
  size_t c3len = 0, c2len = 0;
  if ((ret = mbedtls_asn1_get_mpi(&p, end, &c1.v.X)) != 0 ||
      (ret = mbedtls_asn1_get_mpi(&p, end, &c1.v.Y)) != 0 ||
      (ret = mbedtls_mpi_lset(&c1.v.Z, 1)) != 0) {
    return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  }
  if ((ret = mbedtls_asn1_get_tag(&p, end, &c3len, MBEDTLS_ASN1_OCTET_STRING)) != 0) {
    return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  }
  const unsigned char* c3 = p;
  p += c3len;
  if ((ret = mbedtls_asn1_get_tag(&p, end, &c2len, MBEDTLS_ASN1_OCTET_STRING)) != 0) {
    return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
  }
  const unsigned char* c2 = p;
  p += c2len;
  // Bytes after C2 inside the SEQUENCE refuse the ciphertext before anything is decrypted.
  if (p != end) return MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH;
  // C2 is bounded by the input, not by the output: it must fit the capacity.
  if (c2len > osize) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  return mbedtls_sm2_decrypt_internal(ctx, &mdc.v, &c1.v, c3, c3len, c2, c2len, output, olen, f_rng,
                                      p_rng);
}

// Public-key layer.

void* sm2_alloc_wrap(void) {
  auto* ctx = static_cast<mbedtls_sm2_context*>(mbedtls_calloc(1, sizeof(mbedtls_sm2_context)));
  if (ctx != nullptr) mbedtls_sm2_init(ctx);
  return ctx;
}

void sm2_free_wrap(void* ctx) {
  if (ctx == nullptr) return;
  mbedtls_sm2_free(static_cast<mbedtls_sm2_context*>(ctx));
  mbedtls_platform_zeroize(ctx, sizeof(mbedtls_sm2_context));
  mbedtls_free(ctx);
}

int sm2_can_do(mbedtls_pk_type_t type) { return type == MBEDTLS_PK_SM2; }

int sm2_sign_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                  unsigned char* sig, size_t* sig_len, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (sig_len == nullptr || hash_len != mbedtls_md_get_size(mbedtls_md_info_from_type(md_alg))) {
    return MBEDTLS_ERR_SM2_BAD_INPUT_DATA;
  }
  return mbedtls_sm2_sign_asn1(static_cast<mbedtls_sm2_context*>(ctx), md_alg, hash, sig, sig_len,
                               f_rng, p_rng);
}

int sm2_verify_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                    const unsigned char* sig, size_t sig_len) {
  if (hash_len != mbedtls_md_get_size(mbedtls_md_info_from_type(md_alg)) || sig_len == 0) {
    return MBEDTLS_ERR_ECP_VERIFY_FAILED;
  }
  return mbedtls_sm2_verify_asn1(static_cast<mbedtls_sm2_context*>(ctx), md_alg, hash, hash_len,
                                 sig, sig_len);
}

int sm2_encrypt_wrap(void* ctx, const unsigned char* input, size_t ilen, unsigned char* output,
                     size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  // Room for the raw length; the DER encoding is checked against osize again.
  if (osize < MBEDTLS_SM2_RAW_OVERHEAD || osize - MBEDTLS_SM2_RAW_OVERHEAD < ilen) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  return mbedtls_sm2_encrypt_asn1(static_cast<mbedtls_sm2_context*>(ctx), MBEDTLS_MD_SM3, input,
                                  ilen, output, olen, osize, f_rng, p_rng);
}

int sm2_decrypt_wrap(void* ctx, const unsigned char* input, size_t ilen, unsigned char* output,
                     size_t* olen, size_t osize, mbedtls_sm2_rng_t f_rng, void* p_rng) {
  if (ilen < MBEDTLS_SM2_RAW_OVERHEAD || ilen - MBEDTLS_SM2_RAW_OVERHEAD > osize) {
    return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
  }
  return mbedtls_sm2_decrypt_asn1(static_cast<mbedtls_sm2_context*>(ctx), MBEDTLS_MD_SM3, input,
                                  ilen, output, olen, osize, f_rng, p_rng);
}

}  // extern "C"
