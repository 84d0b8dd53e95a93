// Sessions with other trusted applications and the conversation that carries each request
// to the target's server.
//
// The conversation runs over a transport (connect a path, send, receive, close): the kernel's
// transport in the kernel (ta_transport()), a scripted one in host tests. One request, one
// connection: connect "/tmp/<uuid>.sock", send the whole frame (a short send is continued
// until every byte is taken), for OpenSession and InvokeCommand receive until a record
// decodes, the peer closes or REPLY_MAX bytes arrived, then close. Every failure is Generic.
//
// The sessions a process opened live in its TA context, keyed by a local handle counting up
// from 0. Closing sends CloseSession and removes the entry, so a second close of the handle
// is ItemNotFound.
#pragma once

#include <cstdint>

#include "ksync/rwlock.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "tee_kernel/protocal.h"
#include "tee_kernel/tee_session.h"
#include "tee_kernel/uuid.h"

namespace tee_kernel {

// One connection to a server; closed by close() or when dropped.
class TaConnection {
 public:
  virtual ~TaConnection() = default;
  // The count of bytes taken (at least 1 on success).
  virtual TeeResult<size_t> send(lib::Bytes bytes) = 0;
  // The count of bytes received; 0 when the peer closed.
  virtual TeeResult<size_t> recv(lib::MutBytes buf) = 0;
  virtual void close() = 0;
};

// Transports are never destroyed through this interface.
class TaTransport {
 public:
  // A connection to the stream socket bound to `path`; Generic when none can be made.
  virtual TeeResult<lib::Box<TaConnection>> connect(lib::StrView path) = 0;

 protected:
  ~TaTransport() = default;
};

// "/tmp/<uuid>.sock".
struct TaSocketPath {
  char bytes[5 + UUID_TEXT_LEN + 5];
  lib::StrView as_str() const { return lib::StrView(bytes, sizeof(bytes)); }
};
TaSocketPath ta_socket_path(const UuidText& uuid);

// One request to the server of `target`; the reply when `want_reply`.
TeeResult<lib::Option<protocal::TeeResponse>> ta_request(TaTransport& transport,
                                                         const UuidText& target,
                                                         const protocal::TeeRequest& request,
                                                         bool want_reply);

using TaCtxLock = ksync::RwLock<TeeTaCtx>;

// Opens a session to `uuid`: the new local handle, the server's nonzero result, or Generic.
TeeResult<uint32_t> tee_ta_init_session(TaCtxLock& ctx, TaTransport& transport,
                                        const UuidText& uuid);
TeeResult<SessionIdentity> tee_ta_get_session(TaCtxLock& ctx, uint32_t handle);
TeeResult<void> tee_ta_invoke_command(TaTransport& transport, const SessionIdentity& s,
                                      uint32_t cmd_id);
TeeResult<void> tee_ta_close_session(TaTransport& transport, const SessionIdentity& s);

// The calls. open: `dest` a user TEE_UUID; the new handle goes as a u32 to `session_out`
// when that is not 0 (a failed write closes the new session again: BadParameters).
TeeResult<void> open_ta_session(TaCtxLock& ctx, TaTransport& transport, uint64_t dest,
                                uint64_t session_out);
TeeResult<void> invoke_ta_command(TaCtxLock& ctx, TaTransport& transport, uint64_t session,
                                  uint64_t cmd_id);
TeeResult<void> close_ta_session(TaCtxLock& ctx, TaTransport& transport, uint64_t session);
// Sends Panic to the process's own server and returns (the TA goes on).
TeeResult<void> ta_panic(TaCtxLock& ctx, TaTransport& transport, uint32_t panic_code);

// The kernel's transport.
TaTransport& ta_transport();

}  // namespace tee_kernel
