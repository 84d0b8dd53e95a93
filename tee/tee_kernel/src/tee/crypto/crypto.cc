// The symmetric back end over Mbed TLS.
#include <new>

#include "lib/alloc.h"
#include "mbedtls/gcm.h"
#include "tee_kernel/crypto_backend.h"
#include "tee_kernel/secret.h"

namespace tee_kernel {

// The carry buffer can hold payload bytes of an unfinished block and aad the caller's data, so
// both are wiped before the memory is given back. The library frees its own key schedule.
CipherCtx::~CipherCtx() {
  mbedtls_cipher_free(&ctx);
  secure_wipe(carry, sizeof(carry));
  if (!aad.is_empty()) secure_wipe(aad.data(), aad.size());
}

// Ownership moves with the pointer: the context held so far is freed first, then the source is set
// to Others and null so that only one side ever frees it.
CrypCtx& CrypCtx::operator=(CrypCtx&& o) noexcept {
  if (this != &o) {
    reset();
    kind_ = o.kind_;
    p_ = o.p_;
    o.kind_ = Kind::Others;
    o.p_ = nullptr;
  }
  return *this;
}

// Frees the context according to kind_, which must match the real type behind p_, as the casts are
// unchecked. The contexts live in memory from lib::try_alloc, so cleanup and deallocation are two
// separate steps, in that order. Calling it again does nothing.
void CrypCtx::reset() {
  switch (kind_) {
    case Kind::CipherCtx: {
      auto* c = static_cast<CipherCtx*>(p_);
      c->~CipherCtx();
      lib::dealloc(c, alignof(CipherCtx));
      break;
    }
    case Kind::HashCtx:
    case Kind::HmacCtx: {
      auto* c = static_cast<mbedtls_md_context_t*>(p_);
      mbedtls_md_free(c);  // wipes the HMAC pads
      lib::dealloc(c, alignof(mbedtls_md_context_t));
      break;
    }
    case Kind::AsyCtx: {
      auto* c = static_cast<mbedtls_pk_context*>(p_);
      mbedtls_pk_free(c);
      lib::dealloc(c, alignof(mbedtls_pk_context));
      break;
    }
    case Kind::Others:
      break;
  }
  kind_ = Kind::Others;
  p_ = nullptr;
}

// Returns null when memory runs out. The caller owns the result until it is handed to
// CrypCtx::take_cipher, whose reset undoes both the construction and the allocation.
CipherCtx* new_cipher_ctx() {
  void* p = lib::try_alloc(sizeof(CipherCtx), alignof(CipherCtx));
  return p ? ::new (p) CipherCtx() : nullptr;
}

mbedtls_md_context_t* new_md_ctx() {
  auto* p = static_cast<mbedtls_md_context_t*>(
      lib::try_alloc(sizeof(mbedtls_md_context_t), alignof(mbedtls_md_context_t)));
  // Initialising at once makes the context valid for mbedtls_md_free even if a later setup step
  // fails.
  if (p) mbedtls_md_init(p);
  return p;
}

namespace crypto {

namespace {

// The order matters: md_index turns an algorithm number into a position here, for digests and for
// HMACs alike. For example 0x50000004 less 0x50000001 is 3, which selects SHA-256.
constexpr mbedtls_md_type_t MD_TYPES[7] = {MBEDTLS_MD_MD5,    MBEDTLS_MD_SHA1,   MBEDTLS_MD_SHA224,
                                           MBEDTLS_MD_SHA256, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA512,
                                           MBEDTLS_MD_SM3};

// An md context holder that frees its context unless released.
struct MdOwner {
  // The allocation happens when the holder is created, so p can be null and users must test it
  // first.
  mbedtls_md_context_t* p = new_md_ctx();
  ~MdOwner() {
    if (p) CrypCtx::take_hash(p).reset();
  }
  // Clears p, so the destructor will not free a context that now belongs to the caller.
  mbedtls_md_context_t* release() {
    auto* r = p;
    p = nullptr;
    return r;
  }
};
// The same guard for a cipher context, except that it adopts an existing pointer instead of
// allocating one.
struct CipherOwner {
  CipherCtx* p;
  ~CipherOwner() {
    if (p) CrypCtx::take_cipher(p).reset();
  }
  CipherCtx* release() {
    auto* r = p;
    p = nullptr;
    return r;
  }
};

// Links one algorithm number to the cipher and mode the library is asked for. The key length is
// not part of the row, as it comes from the key itself.
struct CipherRow {
  uint32_t algo;
  mbedtls_cipher_id_t id;
  mbedtls_cipher_mode_t mode;
};
constexpr CipherRow CIPHERS[] = {
    {0x10000010, MBEDTLS_CIPHER_ID_AES, MBEDTLS_MODE_ECB},
    {0x10000110, MBEDTLS_CIPHER_ID_AES, MBEDTLS_MODE_CBC},
    {0x10000210, MBEDTLS_CIPHER_ID_AES, MBEDTLS_MODE_CTR},
    {0x10000410, MBEDTLS_CIPHER_ID_AES, MBEDTLS_MODE_XTS},
    {0x10000011, MBEDTLS_CIPHER_ID_DES, MBEDTLS_MODE_ECB},
    {0x10000111, MBEDTLS_CIPHER_ID_DES, MBEDTLS_MODE_CBC},
    {0x10000013, MBEDTLS_CIPHER_ID_3DES, MBEDTLS_MODE_ECB},
    {0x10000113, MBEDTLS_CIPHER_ID_3DES, MBEDTLS_MODE_CBC},
    {0x10000014, MBEDTLS_CIPHER_ID_SM4, MBEDTLS_MODE_ECB},
    {0x10000114, MBEDTLS_CIPHER_ID_SM4, MBEDTLS_MODE_CBC},
    {0x10000214, MBEDTLS_CIPHER_ID_SM4, MBEDTLS_MODE_CTR},
    {0xF0000414, MBEDTLS_CIPHER_ID_SM4, MBEDTLS_MODE_XTS},
};
// GCM has a table of its own so that crypto_cipher_init refuses these numbers and
// crypto_authenc_init refuses the plain ones.
constexpr CipherRow GCMS[] = {{0x40000810, MBEDTLS_CIPHER_ID_AES, MBEDTLS_MODE_GCM},
                              {0x40000814, MBEDTLS_CIPHER_ID_SM4, MBEDTLS_MODE_GCM}};

// Returns a pointer into the constant table, valid for the whole run, or null when the number is
// absent.
template <size_t N>
const CipherRow* find_row(const CipherRow (&rows)[N], uint32_t algo) {
  for (const CipherRow& r : rows)
    if (r.algo == algo) return &r;
  return nullptr;
}

// DES and triple DES work on 8-byte blocks; the other ciphers in the tables, AES and SM4, use 16.
// The IV length check depends on this.
size_t block_of(mbedtls_cipher_id_t id) {
  return (id == MBEDTLS_CIPHER_ID_DES || id == MBEDTLS_CIPHER_ID_3DES) ? 8 : 16;
}

TeeResult<size_t> md_index(uint32_t algo, uint32_t base) {
  // The subtraction is unsigned, so a number below the base wraps to a huge value and the single
  // comparison rejects both ends.
  const uint32_t i = algo - base;
  if (i >= 7) return lib::Err(TeeError::NotImplemented);
  return size_t(i);
}

TeeResult<mbedtls_operation_t> direction(uint32_t mode) {
  if (mode == 0) return MBEDTLS_ENCRYPT;
  if (mode == 1) return MBEDTLS_DECRYPT;
  return lib::Err(TeeError::BadParameters);
}

// A new cipher context for the row, keyed; BadParameters when the library refuses it.
TeeResult<CipherCtx*> keyed_cipher(const CipherRow& row, Bytes key, mbedtls_operation_t op) {
  // The library finds a cipher by its key length in bits, so a 16-byte AES key asks for 128. A
  // length it does not know gives null, which serves as the key length check.
  const mbedtls_cipher_info_t* info =
      mbedtls_cipher_info_from_values(row.id, int(key.size() * 8), row.mode);
  // Mbed TLS files two-key triple DES under the DES cipher id.
  if (info == nullptr && row.id == MBEDTLS_CIPHER_ID_3DES && key.size() == 16)
    info = mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_DES, 128, row.mode);
  if (info == nullptr) return lib::Err(TeeError::BadParameters);
  // From here the holder owns the context, so each early return below frees it.
  CipherOwner c{new_cipher_ctx()};
  if (c.p == nullptr) return lib::Err(TeeError::OutOfMemory);
  if (mbedtls_cipher_setup(&c.p->ctx, info) != 0) return lib::Err(TeeError::BadParameters);
  if (mbedtls_cipher_setkey(&c.p->ctx, key.data(), int(key.size() * 8), op) != 0)
    return lib::Err(TeeError::BadParameters);
  return c.release();
}

// GCM: the nonce and the collected additional data start the computation before the first
// payload byte. The GCM layer is started directly: the cipher layer keeps at most 16 bytes of
// nonce, and GCM takes nonces of any length (a 12-byte one is only the usual case).
TeeResult<void> gcm_start_payload(CipherCtx& c) {
  // Both gcm_update and gcm_flush call this, so it must act only once; a second start would throw
  // away the running computation.
  if (c.payload_started) return lib::Ok();
  // The context was set up with a GCM row, so the library's inner context is a GCM one and the
  // cast holds. Callers must have checked the gcm flag.
  auto* gcm = static_cast<mbedtls_gcm_context*>(c.ctx.cipher_ctx);
  const int mode = c.ctx.operation == MBEDTLS_ENCRYPT ? MBEDTLS_GCM_ENCRYPT : MBEDTLS_GCM_DECRYPT;
  if (mbedtls_gcm_starts(gcm, mode, c.nonce.data(), c.nonce.size(), c.aad.data(), c.aad.size()) !=
      0)
    return lib::Err(TeeError::BadParameters);
  // The library has absorbed the additional data by now, so our copy is wiped and dropped.
  if (!c.aad.is_empty()) secure_wipe(c.aad.data(), c.aad.size());
  c.aad = lib::Vec<uint8_t>();
  c.payload_started = true;
  return lib::Ok();
}

TeeResult<size_t> lib_update(CipherCtx& c, const uint8_t* in, size_t n, uint8_t* out) {
  size_t olen = 0;
  // A flush with nothing carried and an update shorter than a block both arrive with zero bytes,
  // and these skip the library call.
  if (n == 0) return size_t(0);
  if (mbedtls_cipher_update(&c.ctx, in, n, out, &olen) != 0)
    return lib::Err(TeeError::BadParameters);
  return olen;
}

// GCM payload: whole blocks go to the library, an incomplete block is carried.
TeeResult<size_t> gcm_update(CipherCtx& c, Bytes in, uint8_t* out) {
  TRY(gcm_start_payload(c));
  size_t written = 0, i = 0;
  // A carried partial block is completed first, since payload bytes must reach the library in
  // order. With 5 bytes carried and 30 given, 11 fill the block and 19 remain.
  if (c.carry_len > 0) {
    while (c.carry_len < 16 && i < in.size()) c.carry[c.carry_len++] = in[i++];
    // The input was too short to fill the block, so it is all in the carry and there is no output
    // yet.
    if (c.carry_len < 16) return size_t(0);
    written += TRY(lib_update(c, c.carry, 16, out));
    c.carry_len = 0;
  }
  // Rounds down to full blocks: of the 19 bytes left in that example 16 go through now, and the
  // last 3 are carried. The call then reports 32 bytes written.
  const size_t whole = (in.size() - i) / 16 * 16;
  written += TRY(lib_update(c, in.data() + i, whole, out + written));
  i += whole;
  while (i < in.size()) c.carry[c.carry_len++] = in[i++];
  return written;
}

// Feeds the final short block, at most 15 bytes, and must come last before the tag. Starting the
// payload here too covers a message without payload, whose tag still depends on the nonce and
// additional data.
TeeResult<size_t> gcm_flush(CipherCtx& c, uint8_t* out) {
  TRY(gcm_start_payload(c));
  const size_t n = TRY(lib_update(c, c.carry, c.carry_len, out));
  secure_wipe(c.carry, sizeof(c.carry));
  c.carry_len = 0;
  return n;
}

// The bytes an update of n input bytes produces: whole blocks of what is buffered plus the
// input, less the block a padded decryption holds back for the final call; stream modes
// produce what they take.
size_t update_output(const CipherCtx& c, size_t n) {
  // This has to agree with what the library and gcm_update really write, as cipher_update_locked
  // relies on it for the room check.
  const size_t block = mbedtls_cipher_get_block_size(&c.ctx);
  if (c.gcm) return (c.carry_len + n) / 16 * 16;
  switch (mbedtls_cipher_get_cipher_mode(&c.ctx)) {
    case MBEDTLS_MODE_ECB:
      // In ECB mode the library takes exactly one block per update, so the answer does not depend
      // on n.
      return block;
    case MBEDTLS_MODE_CBC: {
      const size_t total = c.ctx.unprocessed_len + n;
      size_t keep = total % block;
      const bool decrypt = c.ctx.operation == MBEDTLS_DECRYPT;
      // The final block of a padded decryption contains the padding, and only the final call can
      // strip it. So 32 bytes into an empty AES context yield 16 here, while 20 bytes also yield
      // 16 and leave 4 waiting.
      if (keep == 0 && decrypt && c.ctx.add_padding != nullptr && total >= block) keep = block;
      return total - keep;
    }
    default:
      return n;
  }
}

// The caller must already hold the state's lock. That lets crypto_cipher_update and gcm_last share
// this code without locking twice.
TeeResult<size_t> cipher_update_locked(TeeCrypState& s, Bytes in, Out out) {
  CipherCtx* c = s.ctx.cipher();
  if (c == nullptr) return lib::Err(TeeError::BadParameters);
  // Exactly the bytes produced must fit: nothing is fed to the cipher otherwise.
  if (out.size() < update_output(*c, in.size())) return lib::Err(TeeError::ShortBuffer);
  // GCM goes first, ahead of the empty check, so even an empty update starts the payload and
  // closes the additional data.
  if (c->gcm) return gcm_update(*c, in, out.data());
  if (in.empty()) return size_t(0);
  size_t olen = 0;
  if (mbedtls_cipher_update(&c->ctx, in.data(), in.size(), out.data(), &olen) != 0)
    return lib::Err(TeeError::BadParameters);
  return olen;
}

// Takes the context of the expected kind out of the state (Others stays behind).
template <class F>
auto with_state(const TeeCrypStateRef& st, F&& f) {
  // The guard lives until f has returned, so a whole operation, checks included, runs under one
  // lock.
  auto g = st->lock();
  return f(*g);
}

}  // namespace

// Gives the output length in bytes of a digest or MAC algorithm, or 0 for an unknown number. It
// knows more numbers than the init functions accept: 0x50000008 has size 28 here, yet md_index
// refuses it.
size_t hash_size(uint32_t algo) {
  switch (algo) {
    case 0x50000001:
    case 0x30000001:
    case 0x30000110:
    case 0x30000510:
    case 0x30000610:
      return 16;
    case 0x50000002:
    case 0x30000002:
      return 20;
    case 0x50000003:
    case 0x30000003:
    case 0x50000008:
    case 0x30000008:
      return 28;
    case 0x50000004:
    case 0x30000004:
    case 0x50000007:
    case 0x30000007:
    case 0x50000009:
    case 0x30000009:
      return 32;
    case 0x50000005:
    case 0x30000005:
    case 0x5000000A:
    case 0x3000000A:
      return 48;
    case 0x50000006:
    case 0x30000006:
    case 0x5000000B:
    case 0x3000000B:
      return 64;
    case 0x30000111:
    case 0x30000113:
    case 0x30000511:
    case 0x30000513:
    case 0xF0000613:
      return 8;
    default:
      return 0;
  }
}

// Searches both tables, so GCM algorithms report 16 as well. 0 means that neither table has the
// number.
size_t cipher_block_size(uint32_t algo) {
  const CipherRow* r = find_row(CIPHERS, algo);
  if (r == nullptr) r = find_row(GCMS, algo);
  return r ? block_of(r->id) : 0;
}

TeeResult<void> crypto_hash_init(const TeeCrypStateRef& st) {
  return with_state(st, [](TeeCrypState& s) -> TeeResult<void> {
    const size_t i = TRY(md_index(s.algo, 0x50000001));
    MdOwner md;
    if (md.p == nullptr) return lib::Err(TeeError::OutOfMemory);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MD_TYPES[i]);
    // The 0 passed to setup asks for a plain digest without HMAC buffers.
    if (info == nullptr || mbedtls_md_setup(md.p, info, 0) != 0 || mbedtls_md_starts(md.p) != 0)
      return lib::Err(TeeError::BadParameters);
    // The state changes only after every step has succeeded, so a failed init leaves the earlier
    // context in place. On success the assignment frees that earlier context.
    s.ctx = CrypCtx::take_hash(md.release());
    s.state = CrypState::Initialized;
    return lib::Ok();
  });
}

TeeResult<void> crypto_hash_update(const TeeCrypStateRef& st, Bytes data) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    mbedtls_md_context_t* c = s.ctx.hash();
    if (c == nullptr || mbedtls_md_update(c, data.data(), data.size()) != 0)
      return lib::Err(TeeError::BadParameters);
    return lib::Ok();
  });
}

TeeResult<size_t> crypto_hash_final(const TeeCrypStateRef& st, Out out) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<size_t> {
    // The context leaves the state before any check, so a final that fails, for instance on a
    // short output, ends the hash too. Callers should size the output beforehand and must init
    // again afterwards.
    CrypCtx taken = std::move(s.ctx);
    mbedtls_md_context_t* c = taken.hash();
    if (c == nullptr) return lib::Err(TeeError::BadParameters);
    const size_t n = mbedtls_md_get_size(c->md_info);
    if (out.size() < n || mbedtls_md_finish(c, out.data()) != 0)
      return lib::Err(TeeError::BadParameters);
    return n;
  });
}

TeeResult<void> crypto_mac_init(const TeeCrypStateRef& st, Bytes key) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    const size_t i = TRY(md_index(s.algo, 0x30000001));
    MdOwner md;
    if (md.p == nullptr) return lib::Err(TeeError::OutOfMemory);
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MD_TYPES[i]);
    // The 1 passed to setup makes the library allocate the HMAC pads, which mbedtls_md_hmac_starts
    // then fills from the key.
    if (info == nullptr || mbedtls_md_setup(md.p, info, 1) != 0 ||
        mbedtls_md_hmac_starts(md.p, key.data(), key.size()) != 0)
      return lib::Err(TeeError::NotImplemented);
    s.ctx = CrypCtx::take_hmac(md.release());
    s.state = CrypState::Initialized;
    return lib::Ok();
  });
}

TeeResult<void> crypto_mac_update(const TeeCrypStateRef& st, Bytes data) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    // Digest and HMAC contexts share one C type but are stored under different kinds, which is why
    // this asks for hmac() and not hash().
    mbedtls_md_context_t* c = s.ctx.hmac();
    if (c == nullptr || mbedtls_md_hmac_update(c, data.data(), data.size()) != 0)
      return lib::Err(TeeError::BadParameters);
    return lib::Ok();
  });
}

TeeResult<size_t> crypto_mac_final(const TeeCrypStateRef& st, Out out) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<size_t> {
    // As with the digest, the keyed context is taken out of the state first, so a MAC can be
    // finished only once per init.
    CrypCtx taken = std::move(s.ctx);
    mbedtls_md_context_t* c = taken.hmac();
    if (c == nullptr) return lib::Err(TeeError::BadParameters);
    const size_t n = mbedtls_md_get_size(c->md_info);
    if (out.size() < n || mbedtls_md_hmac_finish(c, out.data()) != 0)
      return lib::Err(TeeError::BadParameters);
    return n;
  });
}

// Sets up a plain cipher in a fixed order: key, IV, padding, then reset. The result of the padding
// call is ignored because the library accepts PKCS7 for CBC only, and other modes have no use for
// it.
TeeResult<void> crypto_cipher_init(const TeeCrypStateRef& st, Bytes key, lib::Option<Bytes> iv,
                                   CipherPaddingMode padding) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    const mbedtls_operation_t op = TRY(direction(s.mode));
    const CipherRow* row = find_row(CIPHERS, s.algo);
    if (row == nullptr) return lib::Err(TeeError::NotImplemented);
    // Chaining modes never start from a default IV: one of the block size is required.
    if (row->mode != MBEDTLS_MODE_ECB && (iv.is_none() || iv->size() != block_of(row->id)))
      return lib::Err(TeeError::BadParameters);
    CipherOwner c{TRY(keyed_cipher(*row, key, op))};
    // Only ECB can get here without an IV, as the check above has turned away the other modes.
    if (iv.is_some() && mbedtls_cipher_set_iv(&c.p->ctx, iv->data(), iv->size()) != 0)
      return lib::Err(TeeError::BadParameters);
    (void)mbedtls_cipher_set_padding_mode(&c.p->ctx, padding == CipherPaddingMode::Pkcs7
                                                         ? MBEDTLS_PADDING_PKCS7
                                                         : MBEDTLS_PADDING_NONE);
    // Clears any buffered input, so the first update starts on a block boundary.
    if (mbedtls_cipher_reset(&c.p->ctx) != 0) return lib::Err(TeeError::BadParameters);
    s.ctx = CrypCtx::take_cipher(c.release());
    s.state = CrypState::Initialized;
    return lib::Ok();
  });
}

TeeResult<size_t> crypto_cipher_update(const TeeCrypStateRef& st, Bytes in, Out out) {
  return with_state(st, [&](TeeCrypState& s) { return cipher_update_locked(s, in, out); });
}

TeeResult<size_t> crypto_cipher_final(const TeeCrypStateRef& st, Out out) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<size_t> {
    CipherCtx* c = s.ctx.cipher();
    if (c == nullptr) return lib::Err(TeeError::BadParameters);
    if (c->gcm) {
      // Tested before the flush, so a caller with too little room can retry with the carried bytes
      // intact.
      if (out.size() < c->carry_len) return lib::Err(TeeError::ShortBuffer);
      return gcm_flush(*c, out.data());
    }
    // The library writes a whole block even where padding makes the result shorter: the
    // last block goes through a buffer of its own, and only the bytes produced must fit.
    uint8_t last[MBEDTLS_MAX_BLOCK_LENGTH];
    size_t olen = 0;
    if (mbedtls_cipher_finish(&c->ctx, last, &olen) != 0) {
      // The buffer may hold decrypted bytes, so it is wiped on each way out, failures included.
      secure_wipe(last, sizeof(last));
      return lib::Err(TeeError::BadParameters);
    }
    // Compares with the true length: a 16-byte block ending in 5 bytes of padding needs room for
    // only 11.
    if (out.size() < olen) {
      secure_wipe(last, sizeof(last));
      return lib::Err(TeeError::ShortBuffer);
    }
    for (size_t i = 0; i < olen; i++) out[i] = last[i];
    secure_wipe(last, sizeof(last));
    return olen;
  });
}

// Accepts 96, 104, 112, 120 and 128 bits. The multiple of 8 matters because init stores the length
// in whole bytes.
bool authenc_tag_bits_allowed(uint32_t algo, uint64_t bits) {
  if (find_row(GCMS, algo) == nullptr) return false;
  return bits >= 96 && bits <= 128 && bits % 8 == 0;
}

// Prepares a GCM operation but only stores the nonce. The computation starts with the first
// payload or the final call, which leaves room for additional data to arrive in several pieces.
TeeResult<void> crypto_authenc_init(const TeeCrypStateRef& st, Bytes key, Bytes nonce,
                                    uint64_t tag_bits) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    const mbedtls_operation_t op = TRY(direction(s.mode));
    const CipherRow* row = find_row(GCMS, s.algo);
    if (row == nullptr) return lib::Err(TeeError::NotImplemented);
    if (!authenc_tag_bits_allowed(s.algo, tag_bits)) return lib::Err(TeeError::BadParameters);
    CipherOwner c{TRY(keyed_cipher(*row, key, op))};
    c.p->gcm = true;
    // A 96-bit tag becomes 12 bytes here. Both final calls measure the caller's tag against this
    // value.
    c.p->tag_len = size_t(tag_bits / 8);
    if (nonce.empty() || mbedtls_cipher_reset(&c.p->ctx) != 0)
      return lib::Err(TeeError::BadParameters);
    if (c.p->nonce.try_extend_from_slice(nonce).is_err()) return lib::Err(TeeError::OutOfMemory);
    s.ctx = CrypCtx::take_cipher(c.release());
    s.state = CrypState::Initialized;
    return lib::Ok();
  });
}

TeeResult<void> crypto_authenc_update_aad(const TeeCrypStateRef& st, Bytes aad) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<void> {
    CipherCtx* c = s.ctx.cipher();
    if (c == nullptr || !c->gcm) return lib::Err(TeeError::BadParameters);
    // GCM processes all additional data ahead of the payload, so none can be added once the
    // payload has begun.
    if (c->payload_started) return lib::Err(TeeError::BadState);
    // Written as a subtraction so that a huge size cannot wrap the sum. It relies on the stored
    // data never exceeding MAX_AAD, which this same check maintains.
    if (aad.size() > MAX_AAD - c->aad.size()) return lib::Err(TeeError::OutOfMemory);
    // Grown into a fresh block so no copy of the data is left behind unwiped.
    auto grown = lib::Vec<uint8_t>::try_with_capacity(c->aad.size() + aad.size());
    if (grown.is_err()) return lib::Err(TeeError::OutOfMemory);
    (void)grown->try_extend_from_slice(c->aad.as_slice());
    (void)grown->try_extend_from_slice(aad);
    // The old block is wiped only after its bytes have been copied to the new one, and before the
    // assignment lets go of it.
    if (!c->aad.is_empty()) secure_wipe(c->aad.data(), c->aad.size());
    c->aad = std::move(*grown);
    return lib::Ok();
  });
}

namespace {

// The last input and the carried bytes through GCM into `out`; the room for all of them is
// checked before anything is fed, so a short room leaves the operation as it was.
TeeResult<size_t> gcm_last(TeeCrypState& s, CipherCtx& c, Bytes in, Out out) {
  // The two-part test avoids adding the lengths, which could overflow. With 5 bytes carried and 30
  // given, 35 bytes of room are needed.
  if (out.size() < c.carry_len || out.size() - c.carry_len < in.size())
    return lib::Err(TeeError::ShortBuffer);
  size_t n = 0;
  // Writes the full blocks, 32 bytes in that example; the flush then puts the last 3 right behind
  // them.
  if (!in.empty()) n = TRY(cipher_update_locked(s, in, out));
  n += TRY(gcm_flush(c, out.data() + n));
  return n;
}

}  // namespace

TeeResult<size_t> crypto_authenc_enc_final(const TeeCrypStateRef& st, Bytes in, Out out, Out tag) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<size_t> {
    CipherCtx* c = s.ctx.cipher();
    if (c == nullptr || !c->gcm) return lib::Err(TeeError::BadParameters);
    // Checked ahead of the payload, so a tag buffer that is too small does not use up the
    // operation.
    if (tag.size() < c->tag_len) return lib::Err(TeeError::ShortBuffer);
    const size_t n = TRY(gcm_last(s, *c, in, out));
    // The tag covers the whole message, so it can be taken only after gcm_last has fed the carried
    // bytes. Just tag_len bytes are requested, even if the buffer is larger.
    if (mbedtls_cipher_write_tag(&c->ctx, tag.data(), c->tag_len) != 0)
      return lib::Err(TeeError::BadParameters);
    return n;
  });
}

TeeResult<size_t> crypto_authenc_dec_final(const TeeCrypStateRef& st, Bytes in, Out out,
                                           Bytes tag) {
  return with_state(st, [&](TeeCrypState& s) -> TeeResult<size_t> {
    CipherCtx* c = s.ctx.cipher();
    if (c == nullptr || !c->gcm) return lib::Err(TeeError::BadParameters);
    // A shortened (or lengthened) tag is no tag of this operation: checking only its prefix
    // would let a forger guess 4 bytes instead of the whole tag.
    if (tag.size() != c->tag_len) return lib::Err(TeeError::MacInvalid);
    // The plaintext is already in the caller's buffer at this point, although the tag has not been
    // compared yet.
    const size_t n = TRY(gcm_last(s, *c, in, out));
    if (mbedtls_cipher_check_tag(&c->ctx, tag.data(), tag.size()) != 0) {
      // Clears the whole output, not just n bytes, so a mismatch leaves no plaintext from this
      // call. Output of earlier updates is out of reach here, so callers must not act on it until
      // this call succeeds.
      secure_wipe(out.data(), out.size());
      return lib::Err(TeeError::MacInvalid);
    }
    return n;
  });
}

}  // namespace crypto
}  // namespace tee_kernel
