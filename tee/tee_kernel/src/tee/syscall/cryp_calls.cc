// The object, operation-state, digest, MAC, cipher and authenticated-encryption calls.
// Output is built in a kernel buffer of the size produced and only the produced bytes go
// back; a failing call writes nothing to user memory.
#include "klogger/klogger.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/cryp_state.h"
#include "tee_kernel/crypto_backend.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/tee_svc_storage.h"
#include "tee_kernel/user_access.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_kernel::syscall {

namespace ua = user_access;
using crypto::Bytes;

namespace {

// The size of the stack buffer that receives a tag in syscall_authenc_enc_final, where the slice
// handed to the back end is as long as the state's tag_len. A tag length fixed at init must
// therefore not exceed this value.
constexpr size_t MAX_TAG = 16;

lib::Option<ua::KernelBuf> none_buf() { return lib::None; }

// The user bytes at [addr, addr + len) when both are non-zero, else none.
TeeResult<lib::Option<ua::KernelBuf>> optional_in(uint64_t addr, uint64_t len) {
  // Either value being zero means no input, not an error: a null address with a length of 32 gives
  // none, and the handlers go on as if the caller had sent an empty buffer.
  if (addr == 0 || len == 0) return none_buf();
  return lib::Some(TRY(ua::bb_memdup_user(addr, len)));
}
// None turns into an empty slice, so callers can test empty() or size() without unwrapping. The
// slice points into b's memory, so b has to outlive it.
Bytes bytes_of(const lib::Option<ua::KernelBuf>& b) {
  return b.is_some() ? Bytes(b->data(), b->size()) : Bytes();
}

// The caller's size word and the `window` bytes at `dst` the call may write (its room, up to
// the most the operation can produce) must take a write before the state is touched: a
// refused range leaves the caller's memory and the state as they were.
TeeResult<void> check_out(uint64_t size_uaddr, uint64_t dst, size_t window) {
  TRY(ua::check_user_range(size_uaddr, sizeof(uint64_t), true));
  return ua::check_user_range(dst, window, true);
}

// The produced size replaces the room in the size word, and an empty result leaves dst alone.
// Callers run check_out on the same ranges first, because by the time there is something to write
// the operation state has already moved on.
TeeResult<void> write_out(uint64_t size_uaddr, uint64_t dst, Bytes produced) {
  TRY(ua::copy_to_user_u64(size_uaddr, produced.size()));
  if (!produced.empty()) TRY(ua::copy_to_user(dst, produced));
  return lib::Ok();
}

// The secret bytes of an initialised key object, appended to `key`.
TeeResult<void> append_key(const TeeObjRef& obj, SecretBuf& key) {
  // The lock is held until the bytes are copied, since k below is a view of the object's own key
  // storage.
  auto g = obj->lock();
  if (!g->is_initialized() || g->attr.is_empty() ||
      g->attr[0].kind() != TeeCryptObj::Kind::ObjSecret)
    return lib::Err(TeeError::BadState);
  lib::Slice<const uint8_t> k = g->attr[0].obj_secret().key();
  // Both parts go into a new buffer and key is replaced as the last step, so a failed allocation
  // leaves key as it was. With 16 bytes already in key and 16 in the object, joined has 32 bytes
  // and the object's bytes start at offset 16.
  SecretBuf joined = TRY(SecretBuf::try_zeroed(key.len() + k.size()));
  for (size_t i = 0; i < key.len(); i++) joined.data()[i] = key.data()[i];
  for (size_t i = 0; i < k.size(); i++) joined.data()[key.len() + i] = k[i];
  key = std::move(joined);
  return lib::Ok();
}

// The key bytes of a state's bound objects (the second appended for two-key states).
TeeResult<SecretBuf> state_key(const TeeCrypStateRef& st, bool both) {
  // The object references are taken under the state's lock, which ends with the block below,
  // before append_key locks an object. The state's lock and an object's lock are thus not held
  // together, and a state with one object bound as both keys does not lock it twice at once.
  lib::Option<TeeObjRef> k1, k2;
  {
    auto g = st->lock();
    if (g->key1_obj.is_none()) return lib::Err(TeeError::BadParameters);
    k1 = TeeObjRef(*g->key1_obj);
    // A missing second key is not an error even when both are asked for: the result is then the
    // first key alone.
    if (both && g->key2_obj.is_some()) k2 = TeeObjRef(*g->key2_obj);
  }
  SecretBuf key;
  // The order matters: the back end gets one run of bytes with the first key in front, so swapping
  // these calls would swap the two keys.
  TRY(append_key(*k1, key));
  if (k2.is_some()) TRY(append_key(*k2, key));
  return key;
}

// Algorithms that hash_path and the AAD update refuse by exact value, whatever algo_class says of
// them.
bool is_special(uint32_t algo) {
  switch (algo) {
    case 0x80000046:
    case 0xF0000414:
    case 0xF0000830:
    case 0xF0110230:
    case 0xF0111930:
    case 0x60000045:
      return true;
    default:
      return false;
  }
}

enum class HashPath { Digest, Mac };
// Chooses between the digest and MAC back-end calls, which the hash system calls share. The exact
// values are tested before the class, so 0xF0000613 is a MAC without its class being asked;
// anything outside classes 5 and 3 is refused, a cipher state passed to a hash call included.
TeeResult<HashPath> hash_path(uint32_t algo) {
  if (is_special(algo)) return lib::Err(TeeError::BadParameters);
  if (algo == 0xF0000613) return HashPath::Mac;
  if (algo_class(algo) == 5) return HashPath::Digest;
  if (algo_class(algo) == 3) return HashPath::Mac;
  return lib::Err(TeeError::BadParameters);
}

// A copy of the fields the handlers decide on, taken in one go under the state's lock by view().
// The lock is released on return, so handlers hold none when they pass the state to the back end.
struct StateView {
  uint32_t algo;
  bool initialized;
  size_t tag_len;  // GCM: the tag length in bytes fixed at init, else 0
};
TeeResult<StateView> view(const TeeCrypStateRef& st) {
  auto g = st->lock();
  // A state without a cipher context gives null here, and so a tag_len of 0. The authenticated
  // final calls read that 0 as a state they cannot serve.
  const CipherCtx* c = g->ctx.cipher();
  return StateView{g->algo, g->state == CrypState::Initialized,
                   c != nullptr && c->gcm ? c->tag_len : 0};
}

TeeResult<ua::KernelBuf> out_buf(size_t len) { return ua::bb_alloc(len); }

// A digest or MAC fed from user memory one CHUNK at a time, so a long input costs one
// piece of kernel memory.
TeeResult<void> update_in_pieces(const TeeCrypStateRef& st, bool digest, uint64_t addr,
                                 uint64_t len) {
  // The buffer is the smaller of len and CHUNK. An input of CHUNK + 5 bytes takes two turns with
  // the same buffer, the first with n = CHUNK and the second with n = 5. Both callers handle a
  // zero length themselves and do not come here with one.
  ua::KernelBuf piece = TRY(ua::bb_alloc(len < ua::CHUNK ? size_t(len) : ua::CHUNK));
  for (uint64_t done = 0; done < len;) {
    const size_t n = len - done < piece.size() ? size_t(len - done) : piece.size();
    // A copy that fails here leaves the earlier pieces already fed to the state, which is why the
    // callers check the whole user range before the first piece.
    TRY(ua::copy_from_user(piece.as_slice(), addr + done, n));
    const Bytes b(piece.data(), n);
    TRY(digest ? crypto::crypto_hash_update(st, b) : crypto::crypto_mac_update(st, b));
    done += n;
  }
  return lib::Ok();
}

// Cipher update on a state: the call layer's checks, then the back end into `out`.
TeeResult<size_t> cipher_update(const TeeCrypStateRef& st, Bytes in, lib::Slice<uint8_t> out,
                                uint64_t dst_size) {
  const StateView v = TRY(view(st));
  // Callers with input rely on this test, and syscall_cipher_update has no other of its own.
  if (!v.initialized) return lib::Err(TeeError::BadState);
  // dst_size is the room the caller claimed, not the size of out. With 32 bytes in and room for 20
  // the call ends here, before the state takes any input. Past this line out holds at least
  // in.size() bytes, because the handlers size it as the smaller of the room and the input plus
  // some blocks.
  if (dst_size < in.size()) return lib::Err(TeeError::ShortBuffer);
  return crypto::crypto_cipher_update(st, in, out);
}

// Used only for sizing output buffers: an algorithm for which the back end reports a block size of
// 0 is given 16 bytes of extra room.
size_t block_of_state(uint32_t algo) {
  const size_t b = crypto::cipher_block_size(algo);
  return b ? b : 16;
}

// The comparison is made in 64 bits before narrowing, so a huge size word from the caller cannot
// wrap or drive a kernel allocation. A claimed room of 2^40 with b = 116 gives 116.
size_t min_size(uint64_t a, size_t b) { return a < b ? size_t(a) : b; }

// A persistent object's usage lives in the record its handles share, so the field in the handle's
// own info must not be read for it.
TeeResult<uint32_t> usage_of(const tee_obj& o) {
  if (o.is_persistent()) return pobj_usage(o);
  return o.info.objectUsage;
}

}  // namespace

// ---- objects -------------------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_cryp_obj_alloc(uint32_t obj_type, uint64_t max_key_size,
                                                    uint64_t obj) {
  // The object stays a local until tee_obj_add, so a refused type, size or handle slot leaves
  // nothing to undo.
  tee_obj o;
  TRY(tee_obj_set_type(o, obj_type, max_key_size));
  // No object is made for a handle slot that cannot take the handle.
  TRY(ua::check_user_range(obj, sizeof(uint32_t), true));
  const uint32_t h = TRY(tee_obj_add(std::move(o)));
  return ua::copy_to_user_struct(obj, h);
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_close(uint64_t obj) {
  TeeObjRef o = TRY(tee_obj_get(obj));
  // A busy object is reported as if the handle did not exist. The guard is a temporary that ends
  // with this condition, so the object is unlocked again when tee_obj_close runs.
  if (o->lock()->busy) return lib::Err(TeeError::ItemNotFound);
  return tee_obj_close(obj);
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_get_info(uint64_t obj, uint64_t info) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  tee_raw_sys::utee_object_info out{};
  {
    auto g = ref->lock();
    // Another handle of a shared object may have changed its stream.
    tee_svc_storage_refresh_size(*g);
    const tee_raw_sys::TEE_ObjectInfo& i = g->info;
    // The fourth value is a placeholder for the usage, filled in below from usage_of, because the
    // info field is not the right source for a persistent object. Data size and position are cut
    // to 32 bits.
    out = {i.objectType,         i.objectSize,
           i.maxObjectSize,      0,
           uint32_t(i.dataSize), uint32_t(i.dataPosition),
           i.handleFlags};
    out.obj_usage = TRY(usage_of(*g));
  }
  return ua::copy_to_user_struct(info, out);
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_restrict_usage(uint64_t obj, uint32_t usage) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_persistent()) {
    // The mask can only take bits away: 0x7 restricted with 0x5 leaves 0x5, and a later call with
    // 0x7 still leaves 0x5.
    g->info.objectUsage &= usage;
    return lib::Ok();
  }
  if (g->pobj.is_none()) return lib::Err(TeeError::BadState);
  TeePobjRef p = *g->pobj;
  uint32_t flags;
  {
    ksync::RwLockRead<tee_pobj> r(*p);
    flags = r->flags;
  }
  // Reading, storing and publishing the new usage run under one usage lock. Without it two handles
  // could start from the same old value, and the later write would bring back a bit the other had
  // cleared.
  return with_pobj_usage_lock(flags, [&]() -> TeeResult<void> {
    uint32_t now;
    {
      // This read lock has to end with its block: the write lock on the same record further down
      // could not be taken while it is held.
      ksync::RwLockRead<tee_pobj> r(*p);
      now = r->obj_info_usage & usage;
    }
    // Storage is written before the shared record, so a failed write returns with the record still
    // holding the old usage.
    TRY(tee_svc_storage_write_usage(*g, now));
    ksync::RwLockWrite<tee_pobj> w(*p);
    w->obj_info_usage = now;
    return lib::Ok();
  });
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_get_attr(uint64_t obj, uint32_t attr_id,
                                                       uint64_t buffer, uint64_t size) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_initialized()) return lib::Err(TeeError::BadParameters);
  uint64_t len = 0;
  TRY(ua::copy_from_user_u64(len, size));
  // Public attributes are readable whatever the usage; the others need the extractable bit, taken
  // from the shared record when the object is persistent.
  if ((attr_id & TEE_ATTR_FLAG_PUBLIC) == 0) {
    const uint32_t u = TRY(usage_of(*g));
    if ((u & TEE_USAGE_EXTRACTABLE) == 0) return lib::Err(TeeError::BadParameters);
  }
  const tee_cryp_obj_type_props* props = tee_svc_find_type_props(g->info.objectType);
  if (props == nullptr || g->attr.is_empty()) return lib::Err(TeeError::BadState);
  // An attribute's index in the type's table is also its bit in have_attrs: an id found at index 2
  // is present when bit 0x4 is set. An id unknown to the type and one that was not set give the
  // same status.
  int idx = -1;
  for (int i = 0; i < props->num_type_attrs; i++)
    if (props->type_attrs[i].attr_id == attr_id) idx = i;
  if (idx < 0 || (g->have_attrs & (1u << idx)) == 0) return lib::Err(TeeError::ItemNotFound);
  CryptoAttrRef f = TRY(get_attr_by_id(g->attr[0], attr_id));
  // The size word is written even on a short buffer: both ranges are checked first.
  TRY(ua::check_user_range(size, sizeof(uint64_t), true));
  if (len != 0) TRY(ua::check_user_range(buffer, size_t(len), true));
  return f.to_user(buffer, size_t(len), size);
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_populate(uint64_t obj, uint64_t attrs,
                                                       uint64_t count) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  // An object is filled once; a transient one has to go through syscall_cryp_obj_reset before it
  // can be filled again.
  if (g->is_persistent() || g->is_initialized()) return lib::Err(TeeError::BadParameters);
  const tee_cryp_obj_type_props* props = tee_svc_find_type_props(g->info.objectType);
  if (props == nullptr) return lib::Err(TeeError::NotImplemented);
  // The limit comes before the allocation, so the caller's count cannot ask for an arbitrary
  // amount of kernel memory.
  if (count > MAX_ATTRS_PER_CALL) return lib::Err(TeeError::BadParameters);
  auto recs = lib::Vec<TEE_Attribute>::try_with_capacity(count);
  if (recs.is_err() || recs->try_resize(count, TEE_Attribute{}).is_err())
    return lib::Err(TeeError::OutOfMemory);
  // The attribute records are copied in once, so the check and the populate step below see the
  // same records even if the caller changes its memory meanwhile.
  TRY(copy_in_attrs(attrs, count, recs->as_slice()));
  if (tee_svc_cryp_check_attr(attr_usage::ATTR_USAGE_POPULATE, *props, recs->as_slice()))
    return lib::Err(TeeError::ItemNotFound);
  TRY(tee_svc_cryp_obj_populate_type(*g, *props, recs->as_slice()));
  // Set last: if populating fails, the object is still marked uninitialised and the calls that
  // need a key refuse it.
  g->info.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_reset(uint64_t obj) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (g->is_persistent()) return lib::Err(TeeError::BadParameters);
  if (tee_svc_find_type_props(g->info.objectType) != nullptr && !g->attr.is_empty())
    clear_key_material(g->attr[0]);
  // The type and maximum size are kept, so the same handle can be populated again without a new
  // allocation. Usage goes back to the default, which also lifts earlier restrictions, as the key
  // they protected has been cleared.
  g->info.objectSize = 0;
  g->info.objectUsage = TEE_USAGE_DEFAULT;
  g->info.handleFlags &= ~TEE_HANDLE_FLAG_INITIALIZED;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_cryp_obj_copy(uint64_t dst, uint64_t src) {
  // One object as both sides would lock its mutex twice.
  if (dst == src) return lib::Err(TeeError::BadParameters);
  TeeObjRef dref = TRY(tee_obj_get(dst));
  auto d = dref->lock();
  TeeObjRef sref = TRY(tee_obj_get(src));
  auto s = sref->lock();
  if (!s->is_initialized()) return lib::Err(TeeError::BadParameters);
  if (d->is_persistent() || d->is_initialized()) return lib::Err(TeeError::BadParameters);
  TRY(tee_obj_attr_copy_from(*d, *s));
  // Read through usage_of so that a copy of a persistent key carries the restrictions held in its
  // record. It comes before the initialised flag is set, so a failure here leaves the destination
  // uninitialised.
  const uint32_t usage = TRY(usage_of(*s));
  d->info.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
  d->info.objectSize = s->info.objectSize;
  d->info.objectUsage = usage;
  return lib::Ok();
}

// ---- operation states ----------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_cryp_state_alloc(uint32_t algo, uint64_t mode, uint64_t key1,
                                                      uint64_t key2, uint64_t state) {
  // The value is not used: the read shows that the id's slot is readable, and the check below that
  // it can be written, before a state is made.
  uint32_t probe = 0;
  TRY(ua::copy_from_user_struct(probe, state));
  // Tested on the whole 64-bit register, before the narrowing below: 2^32 + 1 is refused here and
  // not taken for mode 1.
  if (mode > 6) return lib::Err(TeeError::BadParameters);
  TRY(ua::check_user_range(state, sizeof(uint32_t), true));
  const uint32_t id = TRY(tee_cryp_state_alloc(algo, uint32_t(mode), key1, key2));
  return ua::copy_to_user_struct(state, id);
}

TeeResult<void> TeeHandlers::syscall_cryp_state_free(uint32_t state) {
  return tee_cryp_state_free(state);
}

// ---- digests and MACs ----------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_hash_init(uint32_t state) {
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  if (TRY(hash_path(v.algo)) == HashPath::Digest) return crypto::crypto_hash_init(st);
  // A MAC takes its key afresh from the state's first key object at each init; a digest state
  // needs no key object at all.
  SecretBuf key = TRY(state_key(st, false));
  return crypto::crypto_mac_init(st, key.as_slice());
}

TeeResult<void> TeeHandlers::syscall_hash_update(uint32_t state, uint64_t chunk,
                                                 uint64_t chunk_len) {
  // An empty chunk is a valid update that changes nothing (its pointer may be null).
  if (chunk_len == 0) {
    TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
    const StateView v = TRY(view(st));
    if (!v.initialized) return lib::Err(TeeError::BadState);
    // The path itself is not needed, only the refusal: an empty chunk sent to a state that is
    // neither digest nor MAC still fails.
    TRY(hash_path(v.algo));
    return lib::Ok();
  }
  if (chunk == 0) return lib::Err(TeeError::BadParameters);
  // The whole range is checked up front so that an unreadable tail is found before any of the
  // chunk has been fed.
  TRY(ua::check_user_range(chunk, chunk_len, false));
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  if (!v.initialized) return lib::Err(TeeError::BadState);
  const bool digest = TRY(hash_path(v.algo)) == HashPath::Digest;
  return update_in_pieces(st, digest, chunk, chunk_len);
}

TeeResult<void> TeeHandlers::syscall_hash_final(uint32_t state, uint64_t chunk, uint64_t chunk_len,
                                                uint64_t hash, uint64_t hash_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, hash_len));
  const bool has_last = chunk != 0 && chunk_len != 0;
  if (has_last) TRY(ua::check_user_range(chunk, chunk_len, false));
  if (hash == 0 || size == 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  if (!v.initialized) return lib::Err(TeeError::BadState);
  const HashPath path = TRY(hash_path(v.algo));
  const size_t n = crypto::hash_size(v.algo);
  if (n == 0) return lib::Err(TeeError::NotSupported);
  // Tested before the last chunk is fed, so the caller can repeat the call with a larger buffer
  // and the same chunk.
  if (size < n) return lib::Err(TeeError::ShortBuffer);
  // The window is n, not the claimed room: with a 32-byte result and a size word of 4096, just 32
  // bytes at hash have to be writable.
  TRY(check_out(hash_len, hash, n));
  const bool digest = path == HashPath::Digest;
  if (has_last) TRY(update_in_pieces(st, digest, chunk, chunk_len));
  uint8_t out[64];
  const size_t got = digest ? TRY(crypto::crypto_hash_final(st, {out, sizeof(out)}))
                            : TRY(crypto::crypto_mac_final(st, {out, sizeof(out)}));
  // The result is kept so that the wipe below runs whether or not the copy to the caller worked.
  auto r = write_out(hash_len, hash, Bytes(out, got));
  secure_wipe(out, sizeof(out));
  return r;
}

// ---- ciphers -------------------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_cipher_init(uint32_t state, uint64_t iv, uint64_t iv_len) {
  auto ivb = TRY(optional_in(iv, iv_len));
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  // Both key objects are used here, unlike in the MAC and authenticated inits, so a two-key cipher
  // gets its keys joined in one buffer.
  SecretBuf key = TRY(state_key(st, true));
  lib::Option<Bytes> ivs;
  // Set only when the caller gave an IV, so the back end can tell a missing IV from one that is
  // present. ivb owns the bytes and must live until the init call returns.
  if (ivb.is_some()) ivs = bytes_of(ivb);
  return crypto::crypto_cipher_init(st, key.as_slice(), ivs, CipherPaddingMode::None);
}

TeeResult<void> TeeHandlers::syscall_cipher_update(uint32_t state, uint64_t src, uint64_t src_len,
                                                   uint64_t dst, uint64_t dst_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, dst_len));
  auto in = TRY(optional_in(src, src_len));
  if (dst == 0 || size == 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  const Bytes b = bytes_of(in);
  // One block more than the input is allowed for, within the caller's room: 20 bytes in, a 16-byte
  // block and a room of 4096 give 36, while a room of 24 gives 24.
  ua::KernelBuf out = TRY(out_buf(min_size(size, b.size() + block_of_state(v.algo))));
  TRY(check_out(dst_len, dst, out.size()));
  const size_t n = TRY(cipher_update(st, b, out.as_slice(), size));
  return write_out(dst_len, dst, Bytes(out.data(), n));
}

TeeResult<void> TeeHandlers::syscall_cipher_final(uint32_t state, uint64_t src, uint64_t src_len,
                                                  uint64_t dst, uint64_t dst_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, dst_len));
  auto in = TRY(optional_in(src, src_len));
  if (dst == 0 || size == 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  // Needed here as well as in cipher_update, which is skipped when there is no last input.
  if (!v.initialized) return lib::Err(TeeError::BadState);
  const Bytes b = bytes_of(in);
  const size_t block = block_of_state(v.algo);
  // Two extra blocks, because this buffer takes the output of the update and of the final step one
  // after the other.
  ua::KernelBuf out = TRY(out_buf(min_size(size, b.size() + 2 * block)));
  TRY(check_out(dst_len, dst, out.size()));
  size_t n = 0;
  if (!b.empty()) n = TRY(cipher_update(st, b, out.as_slice(), size));
  // The final output goes directly behind the n bytes of the update, and nothing reaches the
  // caller until both have succeeded. If the update gives 16 bytes and the final step 16, one
  // write of 32 follows.
  const size_t m =
      TRY(crypto::crypto_cipher_final(st, lib::Slice<uint8_t>(out.data() + n, out.size() - n)));
  return write_out(dst_len, dst, Bytes(out.data(), n + m));
}

// ---- authenticated encryption --------------------------------------------------------------

// The tag length (bits) is fixed for the operation; the AAD and payload lengths announce
// nothing GCM needs and are not checked.
TeeResult<void> TeeHandlers::syscall_authenc_init(uint32_t state, uint64_t nonce,
                                                  uint64_t nonce_len, uint64_t tag_bits, uint64_t,
                                                  uint64_t) {
  ua::KernelBuf n = TRY(ua::bb_memdup_user(nonce, nonce_len));
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  // One key only: a second key object bound to the state is ignored.
  SecretBuf key = TRY(state_key(st, false));
  // The tag length goes in as bits, while view() later reports it in bytes: 128 here corresponds
  // to a tag_len of 16 in the final calls.
  return crypto::crypto_authenc_init(st, key.as_slice(), Bytes(n.data(), n.size()), tag_bits);
}

TeeResult<void> TeeHandlers::syscall_authenc_update_aad(uint32_t state, uint64_t aad,
                                                        uint64_t aad_len) {
  // Tested before the copy, so the limit also bounds the kernel memory one call can take.
  if (aad_len > crypto::MAX_AAD) return lib::Err(TeeError::OutOfMemory);
  ua::KernelBuf a = TRY(ua::bb_memdup_user(aad, aad_len));
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  // Class 4 is the class accepted for additional data. The two exact tests keep out values that
  // other calls also treat apart from their class.
  if (!v.initialized || is_special(v.algo) || v.algo == 0xF0000613 || algo_class(v.algo) != 4)
    return lib::Err(TeeError::BadState);
  return crypto::crypto_authenc_update_aad(st, Bytes(a.data(), a.size()));
}

TeeResult<void> TeeHandlers::syscall_authenc_enc_final(uint32_t state, uint64_t src,
                                                       uint64_t src_len, uint64_t dst,
                                                       uint64_t dst_len, uint64_t tag,
                                                       uint64_t tag_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, dst_len));
  auto in = TRY(optional_in(src, src_len));
  if (dst == 0 || size == 0) return lib::Err(TeeError::BadParameters);
  uint64_t tsize = 0;
  TRY(ua::copy_from_user_u64(tsize, tag_len));
  // A tag room of 0 asks for the tag's length (the tag address may then be 0).
  if (tag == 0 && tsize != 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  if (!v.initialized) return lib::Err(TeeError::BadState);
  if (v.tag_len == 0) return lib::Err(TeeError::BadParameters);  // not an AE operation
  // The tag is as long as init fixed it: less room answers with the length needed, before
  // anything is fed, so the caller can finish with a larger buffer.
  if (tsize < v.tag_len) {
    // With a 16-byte tag and room for 12, the tag's size word becomes 16 and the call fails. The
    // state has not been fed and the data size word is unchanged.
    TRY(ua::copy_to_user_u64(tag_len, v.tag_len));
    return lib::Err(TeeError::ShortBuffer);
  }
  const Bytes b = bytes_of(in);
  ua::KernelBuf out = TRY(out_buf(min_size(size, b.size() + 32)));
  // Data and tag destinations are both checked before the final step, since a refusal after it
  // would come when the operation is already finished.
  TRY(check_out(dst_len, dst, out.size()));
  TRY(check_out(tag_len, tag, v.tag_len));
  uint8_t t[MAX_TAG];
  const size_t n = TRY(crypto::crypto_authenc_enc_final(st, b, out.as_slice(), {t, v.tag_len}));
  TRY(write_out(dst_len, dst, Bytes(out.data(), n)));
  // The size word receives the real tag length, so a room of 16 for a 12-byte tag comes back as
  // 12.
  return write_out(tag_len, tag, Bytes(t, v.tag_len));
}

TeeResult<void> TeeHandlers::syscall_authenc_dec_final(uint32_t state, uint64_t src,
                                                       uint64_t src_len, uint64_t dst,
                                                       uint64_t dst_len, uint64_t tag,
                                                       uint64_t tag_len) {
  uint64_t size = 0;
  TRY(ua::copy_from_user_u64(size, dst_len));
  auto in = TRY(optional_in(src, src_len));
  if (dst == 0 || size == 0) return lib::Err(TeeError::BadParameters);
  // Unlike in the encrypting call, tag_len is the length itself and not the address of a size
  // word.
  if (tag == 0 || tag_len == 0) return lib::Err(TeeError::BadParameters);
  TeeCrypStateRef st = TRY(tee_cryp_state_get(state));
  const StateView v = TRY(view(st));
  if (!v.initialized) return lib::Err(TeeError::BadState);
  if (v.tag_len == 0) return lib::Err(TeeError::BadParameters);  // not an AE operation
  // Only a tag of exactly the length fixed at init can match; another length is refused
  // without being copied, before any plaintext is made.
  if (tag_len != v.tag_len) return lib::Err(TeeError::MacInvalid);
  ua::KernelBuf t = TRY(ua::bb_memdup_user(tag, tag_len));
  const Bytes b = bytes_of(in);
  ua::KernelBuf out = TRY(out_buf(min_size(size, b.size() + 32)));
  TRY(check_out(dst_len, dst, out.size()));
  // An error from the back end returns from here, ahead of write_out, so no plaintext from a
  // failed final step reaches the caller.
  const size_t n =
      TRY(crypto::crypto_authenc_dec_final(st, b, out.as_slice(), Bytes(t.data(), t.size())));
  auto r = write_out(dst_len, dst, Bytes(out.data(), n));
  // The kernel copy of the plaintext is wiped over the whole buffer, not just the n bytes
  // produced, and also when the copy to the caller failed.
  secure_wipe(out.data(), out.size());
  return r;
}

}  // namespace tee_kernel::syscall
