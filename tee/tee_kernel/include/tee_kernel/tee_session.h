// The TEE's state of a trusted application: the TA context of a process (its UUID text and
// the sessions it opened to other applications) and the session context of a thread (the
// tables behind the handles TEE calls give out, cancellation state, client identity).
//
// Handles a user sees: an object handle is its key + 1 (0 is never valid; a lookup of
// handle 0 wraps to the largest key and is not found); enumerator and operation-state
// handles are the key itself (states looked up by the low 32 bits).
#pragma once

#include <cstdint>

#include "kcore/task.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/ordered_map.h"
#include "tee_kernel/handle_records.h"
#include "tee_kernel/handle_table.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/uuid.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

// A session this application opened to another one.
struct SessionIdentity {
  UuidText uuid;
  uint32_t session_id;
};

struct TeeTaCtx {
  // Sessions are registered on a trusted application's request: at most this many.
  static constexpr size_t MAX_OPEN_SESSIONS = 1024;

  UuidText uuid = nil_uuid_text();
  lib::OrderedMap<uint32_t, SessionIdentity> open_sessions;
  uint32_t session_handle = 0;
  // Read and written only by the self-tests of the accessors (the images share objects).
  uint32_t for_test_only = 0;

  // A copy of the session registered under `handle`; ItemNotFound when unknown.
  TeeResult<SessionIdentity> get_session(uint32_t handle) const;
  // Registers a session under the next handle (replacing an entry of that key); the
  // counter wraps at 2^32. OutOfMemory when the map cannot grow or holds
  // MAX_OPEN_SESSIONS entries.
  TeeResult<uint32_t> add_session(const SessionIdentity& s);
  // Drops the session registered under `handle`; ItemNotFound when unknown.
  TeeResult<SessionIdentity> remove_session(uint32_t handle);
};

using TeeObjRef = lib::Arc<ksync::Mutex<tee_obj>>;
using TeeStorageEnumRef = lib::Arc<ksync::Mutex<tee_storage_enum>>;
using TeeCrypStateRef = lib::Arc<ksync::Mutex<TeeCrypState>>;

// The session context lives in the thread's record behind the TeeSessionCtxTrait
// interface; as_any gives a tagged reference through which the accessors recover it.
struct TeeAnyRef {
  const void* type;
  void* object;
};

class TeeSessionCtx final : public kcore::task::TeeSessionCtxTrait {
 public:
  static const char TYPE_TAG;

  TeeSessionCtx() : any_{&TYPE_TAG, this} {}
  ~TeeSessionCtx() override;
  TeeSessionCtx(const TeeSessionCtx&) = delete;
  TeeSessionCtx& operator=(const TeeSessionCtx&) = delete;

  const void* as_any() const override { return &any_; }
  void* as_any_mut() override { return &any_; }
  // The context behind an as_any result, or null when the object is of another type.
  static TeeSessionCtx* downcast(const void* any);

  HandleTable<TeeObjRef> objects;
  HandleTable<TeeStorageEnumRef> storage_enums;
  HandleTable<TeeCrypStateRef> cryp_state;
  tee_raw_sys::TeeTime cancel_time{0xFFFFFFFF, 0};  // seconds 0xFFFFFFFF: no deadline
  tee_raw_sys::TEE_Identity clnt_id{};
  bool cancel = false;
  bool cancel_mask = false;

  // Objects: handle = key + 1.
  TeeResult<uint32_t> add_object(TeeObjRef obj);
  TeeResult<TeeObjRef> get_object(uint64_t handle) const;
  TeeResult<TeeObjRef> delete_object(uint64_t handle);
  // Records that keep their own key as `id` are built with next_enum_key() /
  // next_cryp_key(), the key the next insert takes.
  uint64_t next_enum_key() const { return storage_enums.next_key(); }
  // Storage enumerators: handle = key. Lookup ItemNotFound is reported as BadParameters
  // (an unknown enumerator handle is a bad argument), deletion as ItemNotFound.
  TeeResult<uint64_t> add_enum(TeeStorageEnumRef e);
  TeeResult<TeeStorageEnumRef> get_enum(uint64_t handle) const;
  TeeResult<TeeStorageEnumRef> delete_enum(uint64_t handle);
  // Operation states: handle = key, looked up by the low 32 bits; freeing an unknown
  // state is BadState.
  uint32_t next_cryp_key() const { return uint32_t(cryp_state.next_key()); }
  TeeResult<uint32_t> add_cryp_state(TeeCrypStateRef s);
  TeeResult<TeeCrypStateRef> get_cryp_state(uint64_t handle) const;
  TeeResult<TeeCrypStateRef> free_cryp_state(uint64_t handle);

 private:
  TeeAnyRef any_;
};

}  // namespace tee_kernel
