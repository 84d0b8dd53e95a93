// The library context an operation state keeps between calls: a tagged union over Mbed TLS's
// cipher, message-digest and public-key contexts. The owner frees the context it holds (and
// wipes the cipher's carried bytes and collected additional data).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/vec.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"

namespace tee_kernel {

// A cipher context; for GCM also the bytes carried between payload pieces (so any split
// gives standard GCM) and the additional data collected until the first payload byte.
struct CipherCtx {
  mbedtls_cipher_context_t ctx;
  bool gcm = false;
  bool payload_started = false;
  uint8_t carry[16] = {};
  size_t carry_len = 0;
  lib::Vec<uint8_t> aad;
  // GCM: the nonce, kept until the payload starts.
  lib::Vec<uint8_t> nonce;
  // GCM: the tag length in bytes fixed at init; every final writes or checks exactly this many.
  size_t tag_len = 0;

  CipherCtx() { mbedtls_cipher_init(&ctx); }
  ~CipherCtx();
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

class CrypCtx {
 public:
  enum class Kind : uint8_t { CipherCtx, HashCtx, AsyCtx, HmacCtx, Others };

  CrypCtx() = default;
  CrypCtx(CrypCtx&& o) noexcept : kind_(o.kind_), p_(o.p_) {
    o.kind_ = Kind::Others;
    o.p_ = nullptr;
  }
  CrypCtx& operator=(CrypCtx&& o) noexcept;
  CrypCtx(const CrypCtx&) = delete;
  CrypCtx& operator=(const CrypCtx&) = delete;
  ~CrypCtx() { reset(); }

  // Contexts are heap blocks owned by the variant; null when none can be had.
  static CrypCtx take_cipher(CipherCtx* c) { return CrypCtx(Kind::CipherCtx, c); }
  static CrypCtx take_hash(mbedtls_md_context_t* c) { return CrypCtx(Kind::HashCtx, c); }
  static CrypCtx take_hmac(mbedtls_md_context_t* c) { return CrypCtx(Kind::HmacCtx, c); }
  static CrypCtx take_asy(mbedtls_pk_context* c) { return CrypCtx(Kind::AsyCtx, c); }

  Kind kind() const { return kind_; }
  CipherCtx* cipher() { return kind_ == Kind::CipherCtx ? static_cast<CipherCtx*>(p_) : nullptr; }
  mbedtls_md_context_t* hash() {
    return kind_ == Kind::HashCtx ? static_cast<mbedtls_md_context_t*>(p_) : nullptr;
  }
  mbedtls_md_context_t* hmac() {
    return kind_ == Kind::HmacCtx ? static_cast<mbedtls_md_context_t*>(p_) : nullptr;
  }
  mbedtls_pk_context* asy() {
    return kind_ == Kind::AsyCtx ? static_cast<mbedtls_pk_context*>(p_) : nullptr;
  }
  // Frees the context held; the variant becomes Others.
  void reset();

 private:
  CrypCtx(Kind k, void* p) : kind_(p ? k : Kind::Others), p_(p) {}
  Kind kind_ = Kind::Others;
  void* p_ = nullptr;
};

// Allocation helpers for the contexts (null when the heap is short).
CipherCtx* new_cipher_ctx();
mbedtls_md_context_t* new_md_ctx();

enum class CrypState : uint32_t { Initialized = 0, Uninitialized = 1 };

enum class CipherPaddingMode : uint32_t {
  Pkcs7 = 0,
  IsoIec78164 = 1,
  AnsiX923 = 2,
  Zeros = 3,
  None = 4
};

}  // namespace tee_kernel
