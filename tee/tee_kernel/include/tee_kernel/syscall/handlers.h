// The kernel's TEE handler set. A TEE call is bound by declaring its handler here (one block
// per family under a comment naming it) and defining it in the family's source; rows whose
// handler is not declared answer TEE_ERROR_NOT_SUPPORTED. Handlers take the parameter types
// of the call (u32 for "low 32" arguments, i32 for "signed 32", u64 otherwise) and give
// TeeResult<void>.
#pragma once

#include "tee_kernel/syscall/dispatch.h"

namespace tee_kernel::syscall {

// Gives each bound TEE call a static entry point, so no handler keeps state in an instance: the TA
// and session contexts are reached through the accessors in tee_ctx.h. Arguments arrive as plain
// integers and the result carries only success or a TeeError, so data a handler produces has to
// leave through memory the caller named. Objects and operation states are allocated by one call
// and named by later ones, which fixes the order: allocate, use, then free or close.
struct TeeHandlers {
  // TA requests, sessions with other TAs, properties, time, cancellation and logging
  // (tee_core_handlers.cc).
  static TeeResult<void> sys_tee_scn_log(uint64_t buf, uint64_t len);
  // Not marked noreturn, so the compiler treats it as a call that can come back with a result.
  static TeeResult<void> sys_tee_scn_panic(uint32_t panic_code);
  // All seven arguments share one type, so the compiler cannot catch a swapped pair; the
  // definition must keep this order.
  static TeeResult<void> sys_tee_scn_get_property(uint64_t prop_set, uint64_t index, uint64_t name,
                                                  uint64_t name_len, uint64_t buf, uint64_t blen,
                                                  uint64_t prop_type);
  static TeeResult<void> sys_tee_scn_get_property_name_to_index(uint64_t prop_set, uint64_t name,
                                                                uint64_t name_len, uint64_t index);
  // A 16-byte TEE_UUID does not fit in one 64-bit argument, so a destination given as a UUID can
  // only be passed by address.
  static TeeResult<void> sys_tee_scn_open_ta_session(uint64_t dest, uint64_t session_out);
  static TeeResult<void> sys_tee_scn_close_ta_session(uint64_t session);
  static TeeResult<void> sys_tee_scn_invoke_ta_command(uint64_t session, uint64_t cmd_id,
                                                       uint64_t params);
  static TeeResult<void> sys_tee_scn_get_cancellation_flag(uint64_t cancel);
  // GlobalPlatform's mask and unmask calls report the previous state so that a TA can restore it;
  // as the result has no value, only `old_mask` can carry it out.
  static TeeResult<void> sys_tee_scn_unmask_cancellation(uint64_t old_mask);
  static TeeResult<void> sys_tee_scn_mask_cancellation(uint64_t old_mask);
  static TeeResult<void> sys_tee_scn_wait(uint32_t milliseconds_delay);
  static TeeResult<void> sys_tee_scn_get_time(uint64_t cat, uint64_t teetime);
  static TeeResult<void> sys_tee_scn_set_ta_time(uint64_t mytime);

  // Objects, operation states, digest, MAC, cipher and authenticated-encryption calls.
  static TeeResult<void> syscall_cryp_state_alloc(uint32_t algo, uint64_t mode, uint64_t key1,
                                                  uint64_t key2, uint64_t state);
  // `state` is 32 bits wide here and in the hash, cipher and authenc calls, but 64 in the
  // asymmetric ones. Narrowing keeps the low half: 0x100000005 becomes 5.
  static TeeResult<void> syscall_cryp_state_free(uint32_t state);
  // Takes no key: `state` is the only link to the keys given to syscall_cryp_state_alloc.
  static TeeResult<void> syscall_hash_init(uint32_t state);
  static TeeResult<void> syscall_hash_update(uint32_t state, uint64_t chunk, uint64_t chunk_len);
  static TeeResult<void> syscall_hash_final(uint32_t state, uint64_t chunk, uint64_t chunk_len,
                                            uint64_t hash, uint64_t hash_len);
  static TeeResult<void> syscall_cipher_init(uint32_t state, uint64_t iv, uint64_t iv_len);
  static TeeResult<void> syscall_cipher_update(uint32_t state, uint64_t src, uint64_t src_len,
                                               uint64_t dst, uint64_t dst_len);
  static TeeResult<void> syscall_cipher_final(uint32_t state, uint64_t src, uint64_t src_len,
                                              uint64_t dst, uint64_t dst_len);
  static TeeResult<void> syscall_cryp_obj_get_info(uint64_t obj, uint64_t info);
  // GlobalPlatform defines restriction as an intersection, so bits are cleared and never added:
  // usage 0x3 applied to an object holding 0x5 leaves 0x1.
  static TeeResult<void> syscall_cryp_obj_restrict_usage(uint64_t obj, uint32_t usage);
  static TeeResult<void> syscall_cryp_obj_get_attr(uint64_t obj, uint32_t attr_id, uint64_t buffer,
                                                   uint64_t size);
  static TeeResult<void> syscall_cryp_obj_alloc(uint32_t obj_type, uint64_t max_key_size,
                                                uint64_t obj);
  static TeeResult<void> syscall_cryp_obj_close(uint64_t obj);
  static TeeResult<void> syscall_cryp_obj_reset(uint64_t obj);
  // GlobalPlatform requires an uninitialised object here, so one already filled has to go through
  // syscall_cryp_obj_reset first.
  static TeeResult<void> syscall_cryp_obj_populate(uint64_t obj, uint64_t attrs, uint64_t count);
  // The destination comes first, the reverse of the cipher calls; both are plain integers, so a
  // swap still compiles.
  static TeeResult<void> syscall_cryp_obj_copy(uint64_t dst, uint64_t src);
  // The lengths are given up front because a mode such as CCM encodes the tag, AAD and payload
  // lengths in its first block, before any data is processed.
  static TeeResult<void> syscall_authenc_init(uint32_t state, uint64_t nonce, uint64_t nonce_len,
                                              uint64_t tag_len, uint64_t aad_len,
                                              uint64_t payload_len);
  static TeeResult<void> syscall_authenc_update_aad(uint32_t state, uint64_t aad, uint64_t aad_len);
  static TeeResult<void> syscall_authenc_enc_final(uint32_t state, uint64_t src, uint64_t src_len,
                                                   uint64_t dst, uint64_t dst_len, uint64_t tag,
                                                   uint64_t tag_len);
  // Has the same signature as syscall_authenc_enc_final, so exchanging the two compiles, yet here
  // `tag` is an input to check rather than an output.
  static TeeResult<void> syscall_authenc_dec_final(uint32_t state, uint64_t src, uint64_t src_len,
                                                   uint64_t dst, uint64_t dst_len, uint64_t tag,
                                                   uint64_t tag_len);

  // Key generation, asymmetric operations and random numbers (asym_calls.cc).
  static TeeResult<void> syscall_obj_generate_key(uint64_t obj, uint64_t key_size,
                                                  uint64_t usr_params, uint64_t param_count);
  static TeeResult<void> syscall_asymm_operate(uint64_t state, uint64_t params, uint64_t num_params,
                                               uint64_t src, uint64_t src_len, uint64_t dst,
                                               uint64_t dst_len);
  // Has no output buffer: the verdict on the signature can only be the returned status.
  static TeeResult<void> syscall_asymm_verify(uint64_t state, uint64_t params, uint64_t num_params,
                                              uint64_t data, uint64_t data_len, uint64_t sig,
                                              uint64_t sig_len);
  static TeeResult<void> syscall_cryp_random_number_generate(uint64_t buf, uint64_t len);

  // Persistent objects: open, create, delete, rename, enumerators and data streams
  // (storage_calls.cc).
  static TeeResult<void> syscall_storage_obj_open(uint64_t storage_id, uint64_t object_id,
                                                  uint64_t object_id_len, uint64_t flags,
                                                  uint64_t obj);
  static TeeResult<void> syscall_storage_obj_create(uint64_t storage_id, uint64_t object_id,
                                                    uint64_t object_id_len, uint64_t flags,
                                                    uint64_t attr, uint64_t data, uint64_t len,
                                                    uint64_t obj);
  // Takes an object handle, not an id, so the object must be opened or created first.
  static TeeResult<void> syscall_storage_obj_del(uint64_t obj);
  static TeeResult<void> syscall_storage_obj_rename(uint64_t obj, uint64_t object_id,
                                                    uint64_t object_id_len);
  static TeeResult<void> syscall_storage_alloc_enum(uint64_t obj_enum);
  static TeeResult<void> syscall_storage_free_enum(uint64_t obj_enum);
  static TeeResult<void> syscall_storage_reset_enum(uint64_t obj_enum);
  // The storage is chosen here and syscall_storage_next_enum does not name it again, so an
  // enumerator must be started before it is stepped.
  static TeeResult<void> syscall_storage_start_enum(uint64_t obj_enum, uint64_t storage_id);
  static TeeResult<void> syscall_storage_next_enum(uint64_t obj_enum, uint64_t info,
                                                   uint64_t obj_id, uint64_t len);
  // Unlike the write call it has a `count`, since a read near the end of the stream can give fewer
  // bytes than asked for.
  static TeeResult<void> syscall_storage_obj_read(uint64_t obj, uint64_t data, uint64_t len,
                                                  uint64_t count);
  static TeeResult<void> syscall_storage_obj_write(uint64_t obj, uint64_t data, uint64_t len);
  static TeeResult<void> syscall_storage_obj_trunc(uint64_t obj, uint64_t len);
  // `offset` is signed so that a seek can go backwards: the 64-bit word 0xFFFFFFFFFFFFFFF0 is -16.
  static TeeResult<void> syscall_storage_obj_seek(uint64_t obj, int64_t offset, uint64_t whence);
};

// The kernel's dispatcher over TeeHandlers.
TeeResult<void> handle_tee_syscall(Sysno member, UserContext& frame);

}  // namespace tee_kernel::syscall
