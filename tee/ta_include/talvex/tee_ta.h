/* talvex trusted applications: the TEE system calls as a C program makes them.
 *
 * A trusted application is an ordinary static x86-64 program (musl-gcc -static) that reaches
 * the TEE through system calls numbered from 500. Each call takes up to eight 64-bit
 * arguments (rdi, rsi, rdx, r10, r8, r9, then r12 and r13) and returns 0 or a GlobalPlatform
 * status code (TEE_ERROR_*), never a Linux errno. Handles (objects, operation states,
 * enumerators, sessions) are 32-bit numbers the kernel hands out; 0 is no handle. Records
 * passed by address use the layouts below (x86-64 System V). This header needs only the
 * compiler's freestanding headers, so it also serves programs built without a C library.
 * See docs/TA.md. */
#ifndef TALVEX_TEE_TA_H
#define TALVEX_TEE_TA_H

#include <stddef.h>
#include <stdint.h>

typedef uint32_t TEE_Result;

/* ---- status codes ---- */
#define TEE_SUCCESS 0x00000000u
#define TEE_ERROR_CORRUPT_OBJECT 0xF0100001u
#define TEE_ERROR_STORAGE_NOT_AVAILABLE 0xF0100003u
#define TEE_ERROR_GENERIC 0xFFFF0000u
#define TEE_ERROR_ACCESS_DENIED 0xFFFF0001u
#define TEE_ERROR_CANCEL 0xFFFF0002u
#define TEE_ERROR_ACCESS_CONFLICT 0xFFFF0003u
#define TEE_ERROR_EXCESS_DATA 0xFFFF0004u
#define TEE_ERROR_BAD_FORMAT 0xFFFF0005u
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#define TEE_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEE_ERROR_NOT_IMPLEMENTED 0xFFFF0009u
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEE_ERROR_NO_DATA 0xFFFF000Bu
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEE_ERROR_BUSY 0xFFFF000Du
#define TEE_ERROR_COMMUNICATION 0xFFFF000Eu
#define TEE_ERROR_SECURITY 0xFFFF000Fu
#define TEE_ERROR_SHORT_BUFFER 0xFFFF0010u
#define TEE_ERROR_OVERFLOW 0xFFFF300Fu
#define TEE_ERROR_STORAGE_NO_SPACE 0xFFFF3041u
#define TEE_ERROR_MAC_INVALID 0xFFFF3071u
#define TEE_ERROR_SIGNATURE_INVALID 0xFFFF3072u
#define TEE_ERROR_TIME_NOT_SET 0xFFFF5000u
#define TEE_ERROR_TIME_NEEDS_RESET 0xFFFF5001u
/* talvex's own status: a cipher state allocated without its key (or with a second one where
   one is taken). */
#define TALVEX_ERROR_KEY_COUNT 0x80000001u

/* ---- system-call numbers ---- */
enum {
  TEE_SCN_RETURN = 500,
  TEE_SCN_LOG = 501,
  TEE_SCN_PANIC = 502,
  TEE_SCN_GET_PROPERTY = 503,
  TEE_SCN_GET_PROPERTY_NAME_TO_INDEX = 504,
  TEE_SCN_OPEN_TA_SESSION = 505,
  TEE_SCN_CLOSE_TA_SESSION = 506,
  TEE_SCN_INVOKE_TA_COMMAND = 507,
  TEE_SCN_CHECK_ACCESS_RIGHTS = 508, /* answers TEE_ERROR_NOT_SUPPORTED */
  TEE_SCN_GET_CANCELLATION_FLAG = 509,
  TEE_SCN_UNMASK_CANCELLATION = 510,
  TEE_SCN_MASK_CANCELLATION = 511,
  TEE_SCN_WAIT = 512,
  TEE_SCN_GET_TIME = 513,
  TEE_SCN_SET_TA_TIME = 514,
  TEE_SCN_CRYP_STATE_ALLOC = 515,
  TEE_SCN_CRYP_STATE_COPY = 516, /* answers TEE_ERROR_NOT_SUPPORTED */
  TEE_SCN_CRYP_STATE_FREE = 517,
  TEE_SCN_HASH_INIT = 518,
  TEE_SCN_HASH_UPDATE = 519,
  TEE_SCN_HASH_FINAL = 520,
  TEE_SCN_CIPHER_INIT = 521,
  TEE_SCN_CIPHER_UPDATE = 522,
  TEE_SCN_CIPHER_FINAL = 523,
  TEE_SCN_CRYP_OBJ_GET_INFO = 524,
  TEE_SCN_CRYP_OBJ_RESTRICT_USAGE = 525,
  TEE_SCN_CRYP_OBJ_GET_ATTR = 526,
  TEE_SCN_CRYP_OBJ_ALLOC = 527,
  TEE_SCN_CRYP_OBJ_CLOSE = 528,
  TEE_SCN_CRYP_OBJ_RESET = 529,
  TEE_SCN_CRYP_OBJ_POPULATE = 530,
  TEE_SCN_CRYP_OBJ_COPY = 531,
  TEE_SCN_CRYP_DERIVE_KEY = 532, /* answers TEE_ERROR_NOT_SUPPORTED */
  TEE_SCN_CRYP_RANDOM_NUMBER_GENERATE = 533,
  TEE_SCN_AUTHENC_INIT = 534,
  TEE_SCN_AUTHENC_UPDATE_AAD = 535,
  TEE_SCN_AUTHENC_UPDATE_PAYLOAD = 536,
  TEE_SCN_AUTHENC_ENC_FINAL = 537,
  TEE_SCN_AUTHENC_DEC_FINAL = 538,
  TEE_SCN_ASYMM_OPERATE = 539,
  TEE_SCN_ASYMM_VERIFY = 540,
  TEE_SCN_STORAGE_OBJ_OPEN = 541,
  TEE_SCN_STORAGE_OBJ_CREATE = 542,
  TEE_SCN_STORAGE_OBJ_DEL = 543,
  TEE_SCN_STORAGE_OBJ_RENAME = 544,
  TEE_SCN_STORAGE_ALLOC_ENUM = 545,
  TEE_SCN_STORAGE_FREE_ENUM = 546,
  TEE_SCN_STORAGE_RESET_ENUM = 547,
  TEE_SCN_STORAGE_START_ENUM = 548,
  TEE_SCN_STORAGE_NEXT_ENUM = 549,
  TEE_SCN_STORAGE_OBJ_READ = 550,
  TEE_SCN_STORAGE_OBJ_WRITE = 551,
  TEE_SCN_STORAGE_OBJ_TRUNC = 552,
  TEE_SCN_STORAGE_OBJ_SEEK = 553,
  TEE_SCN_CRYP_OBJ_GENERATE_KEY = 554,
};

/* ---- records ---- */
typedef struct {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEE_UUID;

typedef struct {
  uint32_t seconds;
  uint32_t millis;
} TEE_Time;

/* One attribute: a buffer (a = address, b = length) or, when bit 29 of the id is set
   (TEE_ATTR_FLAG_VALUE), two 32-bit values in a and b. */
struct utee_attribute {
  uint64_t a;
  uint64_t b;
  uint32_t attribute_id;
  uint32_t padding;
};
#define TEE_ATTR_FLAG_VALUE 0x20000000u

struct utee_object_info {
  uint32_t obj_type;
  uint32_t obj_size;
  uint32_t max_obj_size;
  uint32_t obj_usage;
  uint32_t data_size;
  uint32_t data_pos;
  uint32_t handle_flags;
};

/* Parameters of a command to another TA: four slots, two words each, their types packed
   four bits per slot in `types`. */
struct utee_params {
  uint64_t types;
  uint64_t vals[8];
};

/* ---- names the calls take ---- */
#define TEE_MODE_ENCRYPT 0u
#define TEE_MODE_DECRYPT 1u
#define TEE_MODE_SIGN 2u
#define TEE_MODE_VERIFY 3u
#define TEE_MODE_MAC 4u
#define TEE_MODE_DIGEST 5u
#define TEE_MODE_DERIVE 6u

#define TEE_STORAGE_PRIVATE 0x00000001u
#define TEE_DATA_FLAG_ACCESS_READ 0x00000001u
#define TEE_DATA_FLAG_ACCESS_WRITE 0x00000002u
#define TEE_DATA_FLAG_ACCESS_WRITE_META 0x00000004u
#define TEE_DATA_FLAG_SHARE_READ 0x00000010u
#define TEE_DATA_FLAG_SHARE_WRITE 0x00000020u
#define TEE_DATA_FLAG_OVERWRITE 0x00000400u
#define TEE_OBJECT_ID_MAX_LEN 64u
#define TEE_DATA_SEEK_SET 0
#define TEE_DATA_SEEK_CUR 1
#define TEE_DATA_SEEK_END 2

/* A few object types, attributes and algorithms (GlobalPlatform's values). */
#define TEE_TYPE_AES 0xA0000010u
#define TEE_TYPE_HMAC_SHA256 0xA0000004u /* not built: allocation answers NOT_SUPPORTED */
#define TEE_TYPE_SM4 0xA0000014u
#define TEE_TYPE_RSA_PUBLIC_KEY 0xA0000030u
#define TEE_TYPE_RSA_KEYPAIR 0xA1000030u
#define TEE_TYPE_ECDSA_PUBLIC_KEY 0xA0000041u
#define TEE_TYPE_ECDSA_KEYPAIR 0xA1000041u
#define TEE_TYPE_SM2_DSA_PUBLIC_KEY 0xA0000045u
#define TEE_TYPE_SM2_DSA_KEYPAIR 0xA1000045u
#define TEE_TYPE_SM2_PKE_PUBLIC_KEY 0xA0000047u
#define TEE_TYPE_SM2_PKE_KEYPAIR 0xA1000047u
/* Attributes: what tee_cryp_obj_populate takes and tee_cryp_obj_get_attr gives back (the
   public ones, with 0xD in the top four bits, of any key; the others only of an object whose
   usage is extractable), and the parameters of tee_cryp_obj_generate_key. A big number is
   its big-endian bytes (a = address, b = length); TEE_ATTR_ECC_CURVE is a value attribute
   (a = the curve, b = 0).
   RSA: generation takes the public exponent (optional, 65537 by default); the public key
   is the modulus and the public exponent.
   ECDSA: generation needs TEE_ATTR_ECC_CURVE (without it: TEE_ERROR_ITEM_NOT_FOUND), the
   size in bits must be the curve's; the public key is X, Y and the curve.
   SM2: generation takes no attribute (the curve is TEE_ECC_CURVE_SM2, 256 bits); the public
   key is X and Y. */
#define TEE_ATTR_SECRET_VALUE 0xC0000000u
#define TEE_ATTR_RSA_MODULUS 0xD0000130u
#define TEE_ATTR_RSA_PUBLIC_EXPONENT 0xD0000230u
#define TEE_ATTR_RSA_PRIVATE_EXPONENT 0xC0000330u
#define TEE_ATTR_RSA_PRIME1 0xC0000430u
#define TEE_ATTR_RSA_PRIME2 0xC0000530u
#define TEE_ATTR_RSA_EXPONENT1 0xC0000630u
#define TEE_ATTR_RSA_EXPONENT2 0xC0000730u
#define TEE_ATTR_RSA_COEFFICIENT 0xC0000830u
#define TEE_ATTR_ECC_PUBLIC_VALUE_X 0xD0000141u
#define TEE_ATTR_ECC_PUBLIC_VALUE_Y 0xD0000241u
#define TEE_ATTR_ECC_PRIVATE_VALUE 0xC0000341u
#define TEE_ATTR_ECC_CURVE 0xF0000441u
/* Curves, the value of TEE_ATTR_ECC_CURVE. */
#define TEE_ECC_CURVE_NIST_P192 0x00000001u
#define TEE_ECC_CURVE_NIST_P224 0x00000002u
#define TEE_ECC_CURVE_NIST_P256 0x00000003u
#define TEE_ECC_CURVE_NIST_P384 0x00000004u
#define TEE_ECC_CURVE_NIST_P521 0x00000005u
#define TEE_ECC_CURVE_SM2 0x00000400u
#define TEE_ALG_AES_CBC_NOPAD 0x10000110u
#define TEE_ALG_AES_GCM 0x40000810u
#define TEE_ALG_SM4_CBC_NOPAD 0x10000114u
#define TEE_ALG_SM4_GCM 0x40000814u
#define TEE_ALG_SHA256 0x50000004u
#define TEE_ALG_SM3 0x50000007u
#define TEE_ALG_HMAC_SM3 0x30000007u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA256 0x70004830u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256 0x70414930u
#define TEE_ALG_RSAES_PKCS1_V1_5 0x60000130u
#define TEE_ALG_ECDSA_P256 0x70003042u
#define TEE_ALG_SM2_DSA_SM3 0x70006045u
#define TEE_ALG_SM2_PKE 0x80000046u

/* ---- the system call ---- */
/* Any system call with eight arguments, its whole 64-bit answer (Linux calls answer a count
   or a negated errno here; TEE calls a status). */
static inline int64_t tee_raw_syscall(long n, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
  register uint64_t r10 __asm__("r10") = a3;
  register uint64_t r8 __asm__("r8") = a4;
  register uint64_t r9 __asm__("r9") = a5;
  register uint64_t r12 __asm__("r12") = a6;
  register uint64_t r13 __asm__("r13") = a7;
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r), "+r"(r10), "+r"(r8), "+r"(r9), "+r"(r12), "+r"(r13)
                   : "a"(n), "D"(a0), "S"(a1), "d"(a2)
                   : "rcx", "r11", "memory");
  return r;
}
/* A TEE call: its status. */
static inline TEE_Result tee_syscall(long n, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
  return (TEE_Result)tee_raw_syscall(n, a0, a1, a2, a3, a4, a5, a6, a7);
}
#define TEE_U(x) ((uint64_t)(uintptr_t)(x))

/* ---- one wrapper per call ---- */
static inline TEE_Result tee_log(const char* s, size_t len) {
  return tee_syscall(TEE_SCN_LOG, TEE_U(s), len, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_panic(uint32_t code) {
  return tee_syscall(TEE_SCN_PANIC, code, 0, 0, 0, 0, 0, 0, 0);
}
/* Property set: 0xFFFFFFFF the current TA, 0xFFFFFFFE the current client, 0xFFFFFFFD the
   TEE implementation. `len` points at the buffer's size, which the call sets. */
static inline TEE_Result tee_get_property(uint32_t set, uint32_t index, void* name,
                                          uint32_t* name_len, void* buf, uint32_t* len) {
  return tee_syscall(TEE_SCN_GET_PROPERTY, set, index, TEE_U(name), TEE_U(name_len), TEE_U(buf),
                     TEE_U(len), 0, 0);
}
static inline TEE_Result tee_get_property_name_to_index(uint32_t set, const char* name,
                                                        size_t name_len, uint32_t* index) {
  return tee_syscall(TEE_SCN_GET_PROPERTY_NAME_TO_INDEX, set, TEE_U(name), name_len,
                     TEE_U(index), 0, 0, 0, 0);
}
static inline TEE_Result tee_open_ta_session(const TEE_UUID* dest, uint32_t* session) {
  return tee_syscall(TEE_SCN_OPEN_TA_SESSION, TEE_U(dest), 0, 0, TEE_U(session), 0, 0, 0, 0);
}
static inline TEE_Result tee_close_ta_session(uint32_t session) {
  return tee_syscall(TEE_SCN_CLOSE_TA_SESSION, session, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_invoke_ta_command(uint32_t session, uint32_t cmd,
                                               struct utee_params* params) {
  return tee_syscall(TEE_SCN_INVOKE_TA_COMMAND, session, 0, cmd, TEE_U(params), 0, 0, 0, 0);
}
static inline TEE_Result tee_get_cancellation_flag(uint32_t* flag) {
  return tee_syscall(TEE_SCN_GET_CANCELLATION_FLAG, TEE_U(flag), 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_unmask_cancellation(uint32_t* old_mask) {
  return tee_syscall(TEE_SCN_UNMASK_CANCELLATION, TEE_U(old_mask), 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_mask_cancellation(uint32_t* old_mask) {
  return tee_syscall(TEE_SCN_MASK_CANCELLATION, TEE_U(old_mask), 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_wait(uint32_t ms) {
  return tee_syscall(TEE_SCN_WAIT, ms, 0, 0, 0, 0, 0, 0, 0);
}
/* Category: 0 system time, 1 TA persistent time, 2 REE time. */
static inline TEE_Result tee_get_time(uint32_t category, TEE_Time* t) {
  return tee_syscall(TEE_SCN_GET_TIME, category, TEE_U(t), 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_set_ta_time(const TEE_Time* t) {
  return tee_syscall(TEE_SCN_SET_TA_TIME, 0, TEE_U(t), 0, 0, 0, 0, 0, 0);
}

static inline TEE_Result tee_cryp_state_alloc(uint32_t algo, uint32_t mode, uint32_t key1,
                                              uint32_t key2, uint32_t* state) {
  return tee_syscall(TEE_SCN_CRYP_STATE_ALLOC, algo, mode, key1, key2, TEE_U(state), 0, 0, 0);
}
static inline TEE_Result tee_cryp_state_free(uint32_t state) {
  return tee_syscall(TEE_SCN_CRYP_STATE_FREE, state, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_hash_init(uint32_t state) {
  return tee_syscall(TEE_SCN_HASH_INIT, state, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_hash_update(uint32_t state, const void* chunk, size_t len) {
  return tee_syscall(TEE_SCN_HASH_UPDATE, state, TEE_U(chunk), len, 0, 0, 0, 0, 0);
}
/* `len` holds the room at `hash` and is set to the bytes produced. */
static inline TEE_Result tee_hash_final(uint32_t state, const void* chunk, size_t chunk_len,
                                        void* hash, uint64_t* len) {
  return tee_syscall(TEE_SCN_HASH_FINAL, state, TEE_U(chunk), chunk_len, TEE_U(hash), TEE_U(len),
                     0, 0, 0);
}
static inline TEE_Result tee_cipher_init(uint32_t state, const void* iv, size_t iv_len) {
  return tee_syscall(TEE_SCN_CIPHER_INIT, state, TEE_U(iv), iv_len, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cipher_update(uint32_t state, const void* src, size_t src_len,
                                           void* dst, uint64_t* dst_len) {
  return tee_syscall(TEE_SCN_CIPHER_UPDATE, state, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), 0, 0, 0);
}
static inline TEE_Result tee_cipher_final(uint32_t state, const void* src, size_t src_len,
                                          void* dst, uint64_t* dst_len) {
  return tee_syscall(TEE_SCN_CIPHER_FINAL, state, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_get_info(uint32_t obj, struct utee_object_info* info) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_GET_INFO, obj, TEE_U(info), 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_restrict_usage(uint32_t obj, uint32_t usage) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_RESTRICT_USAGE, obj, usage, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_get_attr(uint32_t obj, uint32_t attr_id, void* buf,
                                               uint64_t* len) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_GET_ATTR, obj, attr_id, TEE_U(buf), TEE_U(len), 0, 0, 0,
                     0);
}
static inline TEE_Result tee_cryp_obj_alloc(uint32_t type, uint32_t max_bits, uint32_t* obj) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_ALLOC, type, max_bits, TEE_U(obj), 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_close(uint32_t obj) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_CLOSE, obj, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_reset(uint32_t obj) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_RESET, obj, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_populate(uint32_t obj, const struct utee_attribute* attrs,
                                               size_t count) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_POPULATE, obj, TEE_U(attrs), count, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_copy(uint32_t dst, uint32_t src) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_COPY, dst, src, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_cryp_obj_generate_key(uint32_t obj, uint32_t bits,
                                                   const struct utee_attribute* params,
                                                   size_t count) {
  return tee_syscall(TEE_SCN_CRYP_OBJ_GENERATE_KEY, obj, bits, TEE_U(params), count, 0, 0, 0, 0);
}
static inline TEE_Result tee_random(void* buf, size_t len) {
  return tee_syscall(TEE_SCN_CRYP_RANDOM_NUMBER_GENERATE, TEE_U(buf), len, 0, 0, 0, 0, 0, 0);
}
/* Authenticated encryption (AES-GCM, SM4-GCM; see docs/TA.md): init, the additional data,
   payload pieces, one final. Init takes the nonce (any length from 1 byte; 12 is usual, and
   one key must never see one nonce twice) and fixes the tag length for the operation:
   `tag_bits` 128, 120, 112, 104 or 96, anything else TEE_ERROR_BAD_PARAMETERS. `aad_len`
   and `payload_len` are not needed (GCM announces nothing) and are not checked. */
static inline TEE_Result tee_authenc_init(uint32_t state, const void* nonce, size_t nonce_len,
                                          size_t tag_bits, size_t aad_len, size_t payload_len) {
  return tee_syscall(TEE_SCN_AUTHENC_INIT, state, TEE_U(nonce), nonce_len, tag_bits, aad_len,
                     payload_len, 0, 0);
}
/* Data authenticated but not encrypted; all of it before the first payload byte
   (afterwards TEE_ERROR_BAD_STATE), in one call or several. */
static inline TEE_Result tee_authenc_update_aad(uint32_t state, const void* aad, size_t len) {
  return tee_syscall(TEE_SCN_AUTHENC_UPDATE_AAD, state, TEE_U(aad), len, 0, 0, 0, 0, 0);
}
/* A piece of the payload; `dst_len` holds the room and is set to the bytes produced, which
   may be fewer than given (an incomplete 16-byte block waits for the next piece or the
   final). Plaintext that decryption produces here is not authenticated until the decryption
   final has succeeded. */
static inline TEE_Result tee_authenc_update_payload(uint32_t state, const void* src,
                                                    size_t src_len, void* dst,
                                                    uint64_t* dst_len) {
  return tee_syscall(TEE_SCN_AUTHENC_UPDATE_PAYLOAD, state, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), 0, 0, 0);
}
/* The rest of the payload and the tag. `tag_len` holds the room at `tag` and is set to the
   tag's length (the one fixed at init); a room smaller than that answers
   TEE_ERROR_SHORT_BUFFER with the length needed in `tag_len` (a room of 0 asks for it; `tag`
   may then be NULL), and the final can be made again with more room. */
static inline TEE_Result tee_authenc_enc_final(uint32_t state, const void* src, size_t src_len,
                                               void* dst, uint64_t* dst_len, void* tag,
                                               uint64_t* tag_len) {
  return tee_syscall(TEE_SCN_AUTHENC_ENC_FINAL, state, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), TEE_U(tag), TEE_U(tag_len), 0);
}
/* The rest of the payload and the tag to check. A tag of another length than the one fixed
   at init, or one that does not match, answers TEE_ERROR_MAC_INVALID: nothing is written to
   `dst` or `dst_len`, and what the payload updates gave out must be dropped. */
static inline TEE_Result tee_authenc_dec_final(uint32_t state, const void* src, size_t src_len,
                                               void* dst, uint64_t* dst_len, const void* tag,
                                               size_t tag_len) {
  return tee_syscall(TEE_SCN_AUTHENC_DEC_FINAL, state, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), TEE_U(tag), tag_len, 0);
}
/* Encrypt, decrypt or sign (by the state's mode); `dst_len` holds the room and is set to the
   bytes produced. Encrypting or decrypting into too little room answers
   TEE_ERROR_SHORT_BUFFER with the size needed in `dst_len` (a room of 0 asks for it). */
static inline TEE_Result tee_asymm_operate(uint32_t state, const void* src, size_t src_len,
                                           void* dst, uint64_t* dst_len) {
  return tee_syscall(TEE_SCN_ASYMM_OPERATE, state, 0, 0, TEE_U(src), src_len, TEE_U(dst),
                     TEE_U(dst_len), 0);
}
/* The signature is only read. */
static inline TEE_Result tee_asymm_verify(uint32_t state, const void* digest, size_t digest_len,
                                          const void* sig, size_t sig_len) {
  return tee_syscall(TEE_SCN_ASYMM_VERIFY, state, 0, 0, TEE_U(digest), digest_len, TEE_U(sig),
                     sig_len, 0);
}

static inline TEE_Result tee_storage_open(uint32_t storage, const void* id, size_t id_len,
                                          uint32_t flags, uint32_t* obj) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_OPEN, storage, TEE_U(id), id_len, flags, TEE_U(obj), 0,
                     0, 0);
}
/* `attrs` is a key object whose attributes the new object takes, or 0; `obj` may be null
   (the object is then closed at once). */
static inline TEE_Result tee_storage_create(uint32_t storage, const void* id, size_t id_len,
                                            uint32_t flags, uint32_t attrs, const void* data,
                                            size_t data_len, uint32_t* obj) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_CREATE, storage, TEE_U(id), id_len, flags, attrs,
                     TEE_U(data), data_len, TEE_U(obj));
}
static inline TEE_Result tee_storage_delete(uint32_t obj) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_DEL, obj, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_rename(uint32_t obj, const void* id, size_t id_len) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_RENAME, obj, TEE_U(id), id_len, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_alloc_enum(uint32_t* e) {
  return tee_syscall(TEE_SCN_STORAGE_ALLOC_ENUM, TEE_U(e), 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_free_enum(uint32_t e) {
  return tee_syscall(TEE_SCN_STORAGE_FREE_ENUM, e, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_reset_enum(uint32_t e) {
  return tee_syscall(TEE_SCN_STORAGE_RESET_ENUM, e, 0, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_start_enum(uint32_t e, uint32_t storage) {
  return tee_syscall(TEE_SCN_STORAGE_START_ENUM, e, storage, 0, 0, 0, 0, 0, 0);
}
/* *id_len is the room at id on the way in (up to TEE_OBJECT_ID_MAX_LEN) and the id's length on
   the way out; too little room answers TEE_ERROR_SHORT_BUFFER with the length needed, and the
   listing stays at that object. */
static inline TEE_Result tee_storage_next_enum(uint32_t e, struct utee_object_info* info,
                                               void* id, uint64_t* id_len) {
  return tee_syscall(TEE_SCN_STORAGE_NEXT_ENUM, e, TEE_U(info), TEE_U(id), TEE_U(id_len), 0, 0,
                     0, 0);
}
static inline TEE_Result tee_storage_read(uint32_t obj, void* buf, size_t len, uint64_t* count) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_READ, obj, TEE_U(buf), len, TEE_U(count), 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_write(uint32_t obj, const void* buf, size_t len) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_WRITE, obj, TEE_U(buf), len, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_truncate(uint32_t obj, size_t len) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_TRUNC, obj, len, 0, 0, 0, 0, 0, 0);
}
static inline TEE_Result tee_storage_seek(uint32_t obj, int64_t offset, int whence) {
  return tee_syscall(TEE_SCN_STORAGE_OBJ_SEEK, obj, (uint64_t)offset, (uint64_t)whence, 0, 0, 0,
                     0, 0);
}

#endif
