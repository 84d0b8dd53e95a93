// Terminal devices: a `Tty` joins a Terminal, its line discipline and a raw output sink,
// and is the device behind /dev/console and the pseudo-terminal ends. `CurrentTty` is the
// node behind /dev/tty (the open call replaces it by the caller's controlling terminal).
// The console terminal (`n_tty`) reads and writes the platform's serial console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi/terminal/ldisc.h"
#include "kapi/terminal/terminal.h"
#include "kcore/vfs/device.h"
#include "kpoll/poll_set.h"
#include "kprocess/process.h"
#include "kspin/spin.h"
#include "ksync/mutex.h"
#include "lib/arc.h"

namespace kapi::vfs::dev {

using kapi::terminal::LineDiscipline;
using kapi::terminal::Terminal;
using kapi::terminal::TtyConfig;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// Something a terminal device keeps alive with itself (a pseudo-terminal end's hold on its
// pair).
class TtyAttachment {
 public:
  virtual ~TtyAttachment() = default;
};

class Tty;

// What each end of a pseudo-terminal knows of the other's open files, as Linux's. Once the
// slave's last one has gone, the master hangs up (HUP, and reads fail with EIO once
// drained) until the slave is opened again. Once the master's last one has gone, the slave
// hangs up for good: its reads give 0, writes and most ioctls EIO, poll every event, and
// its session loses it as controlling terminal (the session leader gets SIGHUP and SIGCONT).
class PtyHangup {
 public:
  explicit PtyHangup(lib::Arc<kpoll::PollSet> master_input)
      : master_input_(std::move(master_input)) {}
  void set_slave(const lib::Arc<Tty>& slave);
  void slave_opened() {
    auto g = state_.lock();
    ++g->opens;
    g->hung_up = false;
  }
  void slave_closed() {
    bool woke = false;
    {
      auto g = state_.lock();
      if (g->opens != 0 && --g->opens == 0) g->hung_up = woke = true;
    }
    if (woke) (void)master_input_->wake();
  }
  bool hung_up() { return state_.lock()->hung_up; }
  void master_opened() { ++state_.lock()->master_opens; }
  // Counts a master file gone; the last one hangs the slave up (Tty::hang_up).
  void master_closed();
  bool master_gone() { return state_.lock()->master_gone; }
  // Woken when the slave hangs up.
  kpoll::PollSet& slave_poll() { return slave_poll_; }

 private:
  struct State {
    uint32_t opens = 0;
    bool hung_up = false;
    uint32_t master_opens = 0;
    bool master_gone = false;
  };
  kspin::SpinNoPreempt<State> state_;
  lib::Arc<kpoll::PollSet> master_input_;
  lib::Weak<Tty> slave_;
  kpoll::PollSet slave_poll_;
};

class Tty final : public kcore::vfs::DeviceOps,
                  public kpoll::Pollable,
                  public kprocess::TerminalObject {
 public:
  LIB_INFALLIBLE static lib::Arc<Tty> new_(lib::Arc<Terminal> terminal, TtyConfig config);
  // As new_; NoMemory (nothing left running) when a part cannot be made.
  static KResult<lib::Arc<Tty>> try_new(lib::Arc<Terminal> terminal, TtyConfig config);
  Tty(lib::Arc<Terminal> terminal, TtyConfig config);
  Tty(lib::Arc<Terminal> terminal, LineDiscipline ldisc, TtyConfig config);

  const lib::Arc<Terminal>& terminal() const { return terminal_; }
  // The master end of a pseudo-terminal (its line discipline does no processing).
  bool is_ptm() const { return is_ptm_; }

  // One read attempt that never waits: WouldBlock while the caller is in the background
  // (not for a master end) or the line discipline has nothing for it. The offset is ignored.
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  // One write attempt that never waits: the bytes the sink has room for, WouldBlock when it
  // takes none of a non-empty buffer (the console always takes all). The offset is ignored.
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<Tty>(); }
  kpoll::Pollable* as_pollable() override { return this; }
  kcore::vfs::NodeFlags flags() override {
    return kcore::vfs::NodeFlags::NON_SEEKABLE | kcore::vfs::NodeFlags::BYPASS_CACHE;
  }
  // Descriptors read and write through read() and write() below.
  bool has_stream_io() override { return true; }
  KResult<size_t> stream_read(lib::Slice<uint8_t> buf, bool non_blocking) override {
    return read(buf, non_blocking);
  }
  KResult<size_t> stream_write(lib::Slice<const uint8_t> buf, bool non_blocking) override {
    return write(buf, non_blocking);
  }
  // The ends of a pseudo-terminal count their open files for each other's hang-up.
  void stream_file_opened() override;
  void stream_file_closed() override;
  // Both ends of a pseudo-terminal pair share one record; set once, before either is used.
  void set_pty_hangup(lib::Arc<PtyHangup> h) { hangup_ = std::move(h); }
  // A pseudo-terminal slave whose master has gone.
  bool slave_hung_up() { return !is_ptm_ && hangup_.is_some() && (*hangup_)->master_gone(); }
  // The slave's side of the master's last close: the session that has this as controlling
  // terminal loses it, its leader gets SIGHUP and SIGCONT, and the foreground group is kept
  // for the leader's exit; every waiter wakes.
  void hang_up();
  // The session leader's exit (the caller checked it leads a session): a pseudo-terminal
  // slave that is still the session's controlling terminal sends SIGHUP to its foreground
  // group and is given up; one that hung up before sends SIGHUP and SIGCONT to the group
  // that was in the foreground then.
  static void session_leader_exited(const kprocess::ProcessRef& leader);

  // OUT while the sink has room, IN once the ring holds bytes (a hung-up slave: every
  // event).
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;

  // A whole read as a blocking descriptor does it: waits (unless `non_blocking`) through
  // the attempts above, a signal ending the wait with Interrupted; non-canonical reads
  // follow VTIME (VMIN 0: at most VTIME tenths of a second for one byte, giving 0 when
  // none came; VMIN > 0: a timer restarted by every byte once the first has come).
  KResult<size_t> read(lib::Slice<uint8_t> buf, bool non_blocking);
  // The same over a waiting policy `W` (kapi/vfs/dev/tty_read.h): W::now() the clock,
  // W::wait(pollable, non_blocking, deadline, attempt) the attempt retried on readiness
  // until it stops answering WouldBlock, TimedOut once the deadline (if any) passed.
  template <class W>
  KResult<size_t> read_with(lib::Slice<uint8_t> buf, bool non_blocking);

  // A whole write as a descriptor does it: a blocking writer waits for room until every byte
  // went (a signal ends the wait with the count so far, or Interrupted when none went); a
  // non-blocking one returns what fitted, or WouldBlock when nothing did.
  KResult<size_t> write(lib::Slice<const uint8_t> buf, bool non_blocking);
  // The same over a waiting policy `W` (W::wait as for read_with, on interest OUT).
  template <class W>
  KResult<size_t> write_with(lib::Slice<const uint8_t> buf, bool non_blocking);

  // Keeps `a` alive as long as this device (replacing an earlier attachment).
  void attach(lib::Arc<TtyAttachment> a);

  // Makes this the controlling terminal of `proc`'s session (TIOCSCTTY's steps): the
  // process must lead its session; a session that has a terminal, or a terminal another
  // live session owns, is refused with OperationNotPermitted. The process's group becomes
  // the foreground group.
  KResult<void> bind_to(const kprocess::ProcessRef& proc);

 private:
  enum class ModeRecord { Termios, Termios2, Termio };
  KResult<void> set_termios(uintptr_t arg, ModeRecord kind, bool flush);
  KResult<size_t> set_foreground_from(uintptr_t arg);
  // Job control for a caller whose controlling terminal this is and who is outside its
  // foreground group: `sig` (SIGTTIN for reads, SIGTTOU for mode changes and, under TOSTOP,
  // writes) goes to the caller's group and the call is interrupted, to start again once
  // the group runs on; a caller that ignores or blocks SIGTTIN, or whose group is orphaned,
  // gets EIO (SIGTTOU ignored or blocked lets the call go ahead).
  KResult<void> check_job_control(ksignal::Signo sig);

  lib::Weak<Tty> this_;
  lib::Arc<Terminal> terminal_;
  ksync::Mutex<LineDiscipline> ldisc_;
  lib::Arc<kapi::terminal::TtyWrite> writer_;
  bool is_ptm_;
  kspin::SpinNoPreempt<lib::Arc<TtyAttachment>> attachment_;
  lib::Option<lib::Arc<PtyHangup>> hangup_;
};

// /dev/tty: writes nothing; read and ioctl are never reached through open and fail with
// ENXIO without effect. The open call gives the caller's controlling terminal instead, or
// ENXIO when it has none.
class CurrentTty final : public kcore::vfs::DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> ioctl(uint32_t, size_t) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<CurrentTty>(); }
};

// The serial console as a terminal's raw source and sink.
class Console final : public kapi::terminal::TtyRead, public kapi::terminal::TtyWrite {
 public:
  size_t read(lib::Slice<uint8_t> buf) override;
  size_t write(lib::Slice<const uint8_t> bytes) override;
};

// A new console terminal: mode External on the console's interrupt line when it has one
// (the "tty-reader" task wakes on each receive interrupt), else Manual.
lib::Arc<Tty> new_n_tty();
// The console terminal, made on first use and kept for ever.
lib::Arc<Tty> n_tty();

}  // namespace kapi::vfs::dev
