#include "tty_host_env.h"

#include "kapi/vfs/dev/tty.h"

namespace tty_test {
Env& env() {
  static Env e;
  return e;
}
void reset() { env() = Env{}; }
}  // namespace tty_test

namespace kapi::terminal::env {

lib::Option<kprocess::ProcessRef> current_process() { return tty_test::env().current; }

lib::Option<kprocess::ProcessGroupRef> find_process_group(kprocess::Pid pgid) {
  for (auto& g : tty_test::env().groups)
    if (g->pgid() == pgid) return g;
  return lib::None;
}

KResult<void> send_signal_to_process_group(kprocess::Pid pgid, ksignal::Signo signo) {
  if (tty_test::env().send_error.is_some()) return lib::Err(*tty_test::env().send_error);
  tty_test::env().sent.push_back({pgid, signo});
  return lib::Ok();
}

void signal_session_leader(const kprocess::SessionRef& session, ksignal::Signo signo) {
  tty_test::env().to_leaders.push_back({session->sid(), signo});
}

bool current_ignores_or_blocks(ksignal::Signo signo) {
  for (ksignal::Signo s : tty_test::env().ignored)
    if (s == signo) return true;
  return false;
}

KResult<void> spawn_reader(ReaderLoop loop) {
  tty_test::env().loops.push_back(std::move(loop));
  return lib::Ok();
}

}  // namespace kapi::terminal::env

namespace kapi::vfs::dev {

// Host builds have no blocking wait: a descriptor's terminal read or write is one attempt
// (the tests drive waiting through read_with and write_with).
KResult<size_t> Tty::read(lib::Slice<uint8_t> buf, bool) { return read_at(buf, 0); }
KResult<size_t> Tty::write(lib::Slice<const uint8_t> buf, bool) { return write_at(buf, 0); }

}  // namespace kapi::vfs::dev
