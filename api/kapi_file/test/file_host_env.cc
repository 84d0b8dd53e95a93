/*
 * Plays the kernel services of the file objects in one host process. An Env and one descriptor
 * table hold the shared state, and reset clears both, so a test calls it before using them. The
 * two wait functions retry an attempt and call the Env's on_block where a task would sleep, which
 * lets a test make progress for the other side.
 */
#include "file_host_env.h"

#include "kapi/file/wait.h"

namespace filetest {

Env& env() {
  static Env e;
  return e;
}

kapi::file::FdTable& table() {
  // Never deleted, so files still open at exit are not destroyed among the other statics.
  static kapi::file::FdTable* t = new kapi::file::FdTable();
  return *t;
}

void reset() {
  env() = Env{};
  kapi::file::FdTable& t = table();
  // Empty slots give an error that is ignored; taken files lose the table's reference.
  for (int32_t fd = 0; fd < int32_t(kapi::file::FD_MAX); ++fd) (void)t.take(fd);
}

}  // namespace filetest

namespace kapi::file {

using kerrno::KError;
using kerrno::KErrorKind;

namespace {
bool would_block(const KResult<size_t>& r) {
  return r.is_err() && r.error() == KError(KErrorKind::WouldBlock);
}
}  // namespace

KResult<size_t> block_io(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                         IoAttempt attempt) {
  for (;;) {
    KResult<size_t> r = attempt();
    if (!would_block(r) || nonblock) return r;
    ktask::Waker w;
    ktask::Context cx(w);
    p.register_waker(cx, events);
    // Same order as in the kernel: register, then try again before blocking.
    r = attempt();
    if (!would_block(r)) return r;
    ++filetest::env().blocks;
    // Without an on_block the wait ends as interrupted, so an unexpected block shows up as an
    // error and not as a hang.
    if (!filetest::env().on_block || !filetest::env().on_block())
      return lib::Err(KErrorKind::Interrupted);
  }
}

KResult<size_t> block_event(ktask::Event&, bool nonblock, IoAttempt attempt) {
  for (;;) {
    KResult<size_t> r = attempt();
    if (!would_block(r) || nonblock) return r;
    ++filetest::env().blocks;
    if (!filetest::env().on_block || !filetest::env().on_block())
      return lib::Err(KErrorKind::Interrupted);
  }
}
void raise_pipe() { ++filetest::env().sigpipes; }
uint64_t file_size_limit() { return ~uint64_t{0}; }
void raise_file_size() {}

KResult<int32_t> add_file_like(FileLikeRef f, bool cloexec) {
  return filetest::table().add(std::move(f), cloexec, FD_MAX);
}
KResult<FileLikeRef> get_file_like(int32_t fd) { return filetest::table().get(fd); }
KResult<void> close_file_like(int32_t fd) {
  // The reference is dropped at return, after take is done with the table.
  FileLikeRef f = TRY(filetest::table().take(fd));
  return lib::Ok();
}

}  // namespace kapi::file
