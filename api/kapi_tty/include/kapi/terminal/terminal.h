// The shared state of one terminal (the serial console, or both ends of a pseudo-terminal
// pair): the mode record, the window size, the job control (owning session and foreground
// process group) and the pseudo-terminal number.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/terminal/termios.h"
#include "kerrno/kerror.h"
#include "kpoll/poll_set.h"
#include "kpoll/pollable.h"
#include "kprocess/process.h"
#include "ksignal/types.h"
#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/option.h"

namespace kapi::terminal {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// What the terminal needs of the process layer, kept this narrow so that host tests can
// stand in for it.
namespace env {
// The process of the calling thread; none for a kernel task.
lib::Option<kprocess::ProcessRef> current_process();
// The live process group numbered `pgid`, if any.
lib::Option<kprocess::ProcessGroupRef> find_process_group(kprocess::Pid pgid);
// Sends a kernel-raised signal (code SI_KERNEL) to every process of the group.
KResult<void> send_signal_to_process_group(kprocess::Pid pgid, ksignal::Signo signo);
// Sends a kernel-raised signal to the session's leader, if it still lives in the session.
void signal_session_leader(const kprocess::SessionRef& session, ksignal::Signo signo);
// Whether the calling thread blocks `signo` or its process ignores it (false for a kernel
// task).
bool current_ignores_or_blocks(ksignal::Signo signo);
}  // namespace env

// Whether a process group is orphaned (credentials(7)): no member that is still running has
// a parent in another group of the same session. Unlike Linux, the init process counts as
// a parent like any other: here it is the console's job-control shell.
bool is_orphaned(const kprocess::ProcessGroupRef& group);

class JobControl final : public kpoll::Pollable {
 public:
  JobControl() = default;

  // The recorded foreground group while it lives.
  lib::Option<kprocess::ProcessGroupRef> foreground();
  // The recorded session while it lives.
  lib::Option<kprocess::SessionRef> session();
  // True when no live foreground group is recorded or `proc` belongs to it.
  bool in_foreground(const kprocess::ProcessRef& proc);
  // The same for the calling thread's process (kernel tasks always are).
  bool current_in_foreground();
  // Records the session that takes the terminal; the caller made sure no live one is.
  void set_session(const kprocess::SessionRef& session);
  // Makes `group` the foreground group: OperationNotPermitted (with a warning) without a
  // live session or for a group of another session; waiters on poll_fg wake on a change.
  KResult<void> set_foreground(const kprocess::ProcessGroupRef& group);
  // Forgets the session and the foreground group (a hang-up, the session leader's exit) and
  // returns what they were while alive; waiters on poll_fg wake.
  std::pair<lib::Option<kprocess::SessionRef>, lib::Option<kprocess::ProcessGroupRef>> clear();

  // Registrations only: an interest in IN waits for the next foreground change.
  kpoll::IoEvents poll() override { return kpoll::IoEvents(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  kpoll::PollSet& poll_fg() { return poll_fg_; }

 private:
  kspin::SpinNoIrq<lib::Weak<kprocess::ProcessGroup>> foreground_;
  kspin::SpinNoIrq<lib::Weak<kprocess::Session>> session_;
  kpoll::PollSet poll_fg_;
};

class Terminal {
 public:
  Terminal() : termios_(lib::Arc<Termios2>::make(Termios2::default_record())) {}
  explicit Terminal(lib::Arc<Termios2> termios) : termios_(std::move(termios)) {}
  // A terminal with the default mode record and window size, unowned, number 0.
  static lib::Arc<Terminal> make_default() { return lib::Arc<Terminal>::make(); }
  static KResult<lib::Arc<Terminal>> try_make_default() {
    auto termios = TRY(lib::Arc<Termios2>::try_make(Termios2::default_record()));
    return TRY(lib::Arc<Terminal>::try_make(std::move(termios)));
  }

  JobControl& job_control() { return job_control_; }
  // A snapshot of the mode record: the record is replaced, never changed in place, so a
  // snapshot must not be written through.
  lib::Arc<Termios2> load_termios();
  LIB_INFALLIBLE void store_termios(const Termios2& t);
  // NoMemory leaves the record as it was.
  KResult<void> try_store_termios(const Termios2& t);
  WindowSize window_size();
  // Stores the size; true when it differs from the one before (SIGWINCH is due).
  bool set_window_size(const WindowSize& w);
  uint32_t pty_number() const { return pty_number_.load(std::memory_order_acquire); }
  void set_pty_number(uint32_t n) { pty_number_.store(n, std::memory_order_release); }

 private:
  JobControl job_control_;
  kspin::SpinNoPreempt<WindowSize> window_size_{WindowSize::default_size()};
  kspin::SpinNoPreempt<lib::Arc<Termios2>> termios_;
  std::atomic<uint32_t> pty_number_{0};
};

}  // namespace kapi::terminal
