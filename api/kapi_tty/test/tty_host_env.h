// The process layer as the terminal host tests stand in for it.
#pragma once

#include <vector>

#include "kapi/terminal/ldisc.h"

namespace tty_test {
struct Sent {
  kprocess::Pid pgid;
  ksignal::Signo signo;
};
struct Env {
  lib::Option<kprocess::ProcessRef> current;
  std::vector<kprocess::ProcessGroupRef> groups;  // what find_process_group finds
  std::vector<Sent> sent;
  std::vector<Sent> to_leaders;         // signal_session_leader: (sid, signal)
  std::vector<ksignal::Signo> ignored;  // what the current thread ignores or blocks
  lib::Option<kerrno::KError> send_error;
  std::vector<kapi::terminal::ReaderLoop> loops;  // spawned reader tasks, polled by hand
};
Env& env();
void reset();
}  // namespace tty_test
