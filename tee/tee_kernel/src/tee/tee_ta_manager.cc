/*
 * Carries a client's open, invoke and close calls, and a TA's own panic notice, to the TA that
 * serves a UUID over a local socket. Every exchange goes through ta_request, which makes one
 * connection, sends one encoded frame, optionally waits for one reply and closes the connection.
 * Sessions live in the shared TeeTaCtx table, which maps a local handle to the UUID and the
 * server's session id. An open fills that table, and later calls turn the handle back into that
 * identity. The table's lock is held only around table access, not during socket traffic.
 */
#include "tee_kernel/tee_ta_manager.h"

#include <utility>

#include "tee_kernel/user_access.h"

namespace tee_kernel {

using protocal::DecodeError;
using protocal::REPLY_MAX;
using protocal::RequestKind;
using protocal::ResponseKind;
using protocal::TeeRequest;
using protocal::TeeResponse;

// The name is the five bytes of "/tmp/", the UUID text, then ".sock", so each offset is the sum of
// the lengths before it.
TaSocketPath ta_socket_path(const UuidText& uuid) {
  TaSocketPath p;
  __builtin_memcpy(p.bytes, "/tmp/", 5);
  __builtin_memcpy(p.bytes + 5, uuid.bytes, UUID_TEXT_LEN);
  __builtin_memcpy(p.bytes + 5 + UUID_TEXT_LEN, ".sock", 5);
  return p;
}

namespace {

// Receives until a record decodes, the peer closes or REPLY_MAX bytes arrived.
TeeResult<TeeResponse> receive_reply(TaConnection& c) {
  uint8_t buf[REPLY_MAX] = {};
  size_t got = 0;
  while (got < REPLY_MAX) {
    const size_t n = TRY(c.recv(lib::MutBytes(buf + got, REPLY_MAX - got)));
    if (n == 0) break;
    got += n;
    // Decoding restarts from the first byte after each read, because a record may arrive in
    // several parts. Truncated is the one error that more bytes can cure.
    auto r = protocal::decode_response(lib::Bytes(buf, got));
    if (r.is_ok()) return std::move(*r);
    if (r.unwrap_err() != DecodeError::Truncated) return lib::Err(TeeError::Generic);
  }
  // The peer closed or the buffer is full with the record still incomplete.
  return lib::Err(TeeError::Generic);
}

TeeResult<lib::Option<TeeResponse>> converse(TaConnection& c, lib::Bytes frame, bool want_reply) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const size_t n = TRY(c.send(frame.slice_from(sent)));
    // A count of zero would keep the loop spinning, and one beyond the remainder would move sent
    // past the end of the frame.
    if (n == 0 || n > frame.size() - sent) return lib::Err(TeeError::Generic);
    sent += n;
  }
  if (!want_reply) return lib::Option<TeeResponse>();
  return lib::Option<TeeResponse>(TRY(receive_reply(c)));
}

}  // namespace

TeeResult<lib::Option<TeeResponse>> ta_request(TaTransport& transport, const UuidText& target,
                                               const TeeRequest& request, bool want_reply) {
  const TaSocketPath path = ta_socket_path(target);
  auto conn = transport.connect(path.as_str());
  if (conn.is_err()) return lib::Err(TeeError::Generic);
  auto frame = protocal::encode_frame(request);
  if (frame.is_err()) {
    (*conn)->close();
    return lib::Err(TeeError::Generic);
  }
  // The result is held instead of being passed through TRY, so that the connection is closed on
  // failure as well.
  auto r = converse(**conn, frame->as_slice(), want_reply);
  (*conn)->close();
  if (r.is_err()) return lib::Err(TeeError::Generic);
  return std::move(*r);
}

TeeResult<uint32_t> tee_ta_init_session(TaCtxLock& ctx, TaTransport& transport,
                                        const UuidText& uuid) {
  auto req = TeeRequest::open_session(uuid.as_str(), 0);
  if (req.is_err()) return lib::Err(TeeError::Generic);
  // With want_reply true a successful request carries a response, so reply can be dereferenced
  // without a check.
  auto reply = TRY(ta_request(transport, uuid, *req, true));
  if (reply->kind != ResponseKind::OpenSession) return lib::Err(TeeError::Generic);
  if (reply->result != 0) return lib::Err(TeeError(reply->result));
  // The lock is taken only after the server has answered, so a slow TA does not block other users
  // of the table.
  ksync::RwLockWrite<TeeTaCtx> g(ctx);
  return g->add_session(SessionIdentity{uuid, reply->session_id});
}

TeeResult<SessionIdentity> tee_ta_get_session(TaCtxLock& ctx, uint32_t handle) {
  ksync::RwLockRead<TeeTaCtx> g(ctx);
  return g->get_session(handle);
}

TeeResult<void> tee_ta_invoke_command(TaTransport& transport, const SessionIdentity& s,
                                      uint32_t cmd_id) {
  auto reply =
      TRY(ta_request(transport, s.uuid, TeeRequest::invoke_command(s.session_id, cmd_id), true));
  if (reply->kind != ResponseKind::InvokeCommand) return lib::Err(TeeError::Generic);
  if (reply->result != 0) return lib::Err(TeeError(reply->result));
  return lib::Ok();
}

// No reply is awaited: success means the frame was sent, not that the TA has acted on it.
TeeResult<void> tee_ta_close_session(TaTransport& transport, const SessionIdentity& s) {
  TRY(ta_request(transport, s.uuid, TeeRequest::close_session(s.session_id), false));
  return lib::Ok();
}

TeeResult<void> open_ta_session(TaCtxLock& ctx, TaTransport& transport, uint64_t dest,
                                uint64_t session_out) {
  tee_raw_sys::TEE_UUID raw{};
  TRY(user_access::copy_from_user_struct(raw, dest));
  const UuidText text = Uuid{raw}.to_text();
  // A handle slot that cannot take the handle is refused before the server hears of it.
  if (session_out != 0) TRY(user_access::check_user_range(session_out, sizeof(uint32_t), true));
  // From here on the server holds a session, so a failure to deliver the handle has to undo it.
  const uint32_t handle = TRY(tee_ta_init_session(ctx, transport, text));
  if (session_out == 0) return lib::Ok();
  if (user_access::copy_to_user_struct(session_out, handle).is_ok()) return lib::Ok();
  // The caller cannot learn the handle: the session is closed again.
  SessionIdentity s{};
  {
    // The inner scope ends the write lock before the close request goes out.
    ksync::RwLockWrite<TeeTaCtx> g(ctx);
    auto removed = g->remove_session(handle);
    if (removed.is_err()) return lib::Err(TeeError::BadParameters);
    s = *removed;
  }
  (void)tee_ta_close_session(transport, s);
  return lib::Err(TeeError::BadParameters);
}

TeeResult<void> invoke_ta_command(TaCtxLock& ctx, TaTransport& transport, uint64_t session,
                                  uint64_t cmd_id) {
  const SessionIdentity s = TRY(tee_ta_get_session(ctx, uint32_t(session)));
  return tee_ta_invoke_command(transport, s, uint32_t(cmd_id));
}

TeeResult<void> close_ta_session(TaCtxLock& ctx, TaTransport& transport, uint64_t session) {
  const uint32_t handle = uint32_t(session);
  const SessionIdentity s = TRY(tee_ta_get_session(ctx, handle));
  // The handle is removed only after the request was sent; if sending fails it stays in the table
  // and the caller can try again.
  TRY(tee_ta_close_session(transport, s));
  ksync::RwLockWrite<TeeTaCtx> g(ctx);
  (void)g->remove_session(handle);  // a concurrent close may have removed it already
  return lib::Ok();
}

TeeResult<void> ta_panic(TaCtxLock& ctx, TaTransport& transport, uint32_t panic_code) {
  UuidText own;
  {
    ksync::RwLockRead<TeeTaCtx> g(ctx);
    own = g->uuid;
  }
  TRY(ta_request(transport, own, TeeRequest::panic(panic_code), false));
  return lib::Ok();
}

}  // namespace tee_kernel
