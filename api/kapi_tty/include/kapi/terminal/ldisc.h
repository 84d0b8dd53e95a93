// The line discipline: turns a terminal's raw input into what its readers get (carriage
// returns mapped, interrupt and quit characters turned into signals for the foreground
// group, echo, canonical line editing). Processed bytes reach readers through an 80-byte
// lock-free ring; the processing runs in a "tty-reader" task (mode External), on demand
// (Manual), or not at all (None: the raw bytes, the master end of a pseudo-terminal, whose
// slave processed its output when it wrote it).
//
// Reading is an attempt that never waits (WouldBlock when nothing is ready); the terminal
// device's readiness and `poll_io` do the waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kapi/terminal/terminal.h"
#include "kerrno/kerror.h"
#include "kpoll/poll_set.h"
#include "ktask/future.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/spsc_ring.h"
#include "lib/vec.h"

namespace kapi::terminal {

// A raw input source: copies what is pending, never waits (0 when nothing is).
class TtyRead {
 public:
  virtual ~TtyRead() = default;
  virtual size_t read(lib::Slice<uint8_t> buf) = 0;
};

// A raw output sink: takes as many leading bytes as it has room for now, never waits, and
// returns how many (the console takes all; a pseudo-terminal end what its peer's ring holds).
class TtyWrite {
 public:
  virtual ~TtyWrite() = default;
  virtual size_t write(lib::Slice<const uint8_t> bytes) = 0;
  // Whether a write would take a byte now.
  virtual bool has_room() { return true; }
  // Arranges for `w` to be woken when room may have appeared (nothing for a sink that always
  // has room: nobody waits for it).
  virtual void register_room_waker(const ktask::Waker& w) { (void)w; }
};

// Arranges for a waker to be woken when raw input may have arrived.
class WakerRegistrar {
 public:
  virtual ~WakerRegistrar() = default;
  virtual void register_waker(const ktask::Waker& w) = 0;
};

template <class F>
KResult<lib::Arc<WakerRegistrar>> try_make_registrar(F f) {
  struct Impl final : WakerRegistrar {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void register_waker(const ktask::Waker& w) override { f(w); }
    F f;
  };
  return lib::Arc<WakerRegistrar>(TRY(lib::Arc<Impl>::try_make(std::move(f))));
}
template <class F>
LIB_INFALLIBLE lib::Arc<WakerRegistrar> make_registrar(F f) {
  return lib::detail::ok_or_panic(try_make_registrar(std::move(f)));
}

struct ProcessMode {
  enum class Kind { Manual, External, None };
  Kind kind = Kind::Manual;
  lib::Arc<WakerRegistrar> registrar;  // External
  lib::Arc<kpoll::PollSet> raw_ready;  // None: woken by the raw source's writer

  static ProcessMode manual() { return ProcessMode{}; }
  static ProcessMode external(lib::Arc<WakerRegistrar> r) {
    return ProcessMode{Kind::External, std::move(r), {}};
  }
  static ProcessMode none(lib::Arc<kpoll::PollSet> set) {
    return ProcessMode{Kind::None, {}, std::move(set)};
  }
};

struct TtyConfig {
  lib::Arc<TtyRead> reader;
  lib::Arc<TtyWrite> writer;
  ProcessMode process_mode;
};

inline constexpr size_t kInputRing = 80;
// The longest line canonical mode assembles; further bytes but the line ends are dropped.
inline constexpr size_t kLineMax = 4095;

// The canonical/raw processor.
class InputReader {
 public:
  // `line_buf` has room for kLineMax + 1 bytes (a full line and its end).
  InputReader(lib::Arc<Terminal> terminal, lib::Arc<TtyRead> reader, lib::Arc<TtyWrite> writer,
              lib::SpscProducer buf_tx, lib::Arc<std::atomic<bool>> clear_line_buf,
              lib::Vec<uint8_t> line_buf);

  // One processing round; true when a byte entered the ring.
  bool poll();
  // Whether the last round took raw input or moved a line (so another may do more).
  bool made_progress() const { return progress_; }

 private:
  void echo(const Termios2& t, uint8_t ch);
  void echo_bytes(const uint8_t* bytes, size_t n);
  void signal_foreground(ksignal::Signo s);

  lib::Arc<Terminal> terminal_;
  lib::Arc<TtyRead> reader_;
  lib::Arc<TtyWrite> writer_;
  lib::SpscProducer buf_tx_;
  uint8_t read_buf_[kInputRing];
  size_t read_start_ = 0, read_end_ = 0;
  lib::Vec<uint8_t> line_buf_;
  lib::Option<size_t> line_read_;
  lib::Arc<std::atomic<bool>> clear_line_buf_;
  bool progress_ = false;
};

// The raw pump of mode None.
class SimpleReader {
 public:
  SimpleReader(lib::Arc<TtyRead> reader, lib::SpscProducer buf_tx)
      : reader_(std::move(reader)), buf_tx_(std::move(buf_tx)) {}
  // Moves raw bytes into the ring as far as they fit; bytes that do not fit wait for the
  // next pump. True when a byte moved.
  bool pump();

 private:
  lib::Arc<TtyRead> reader_;
  lib::SpscProducer buf_tx_;
  uint8_t read_buf_[kInputRing];
  size_t read_start_ = 0, read_end_ = 0;
};

// The body of a "tty-reader" task: a future that completes only once its line discipline is
// gone (`closed` set, poll_tx woken). Each poll processes while there is progress (waking
// readers), then waits for room in the ring and for raw input.
class ReaderLoop {
 public:
  struct Closed {};
  using Output = Closed;
  ReaderLoop(lib::Box<InputReader> reader, lib::Arc<kpoll::PollSet> poll_rx,
             lib::Arc<kpoll::PollSet> poll_tx, lib::Arc<WakerRegistrar> registrar,
             lib::Arc<std::atomic<bool>> closed)
      : reader_(std::move(reader)),
        poll_rx_(std::move(poll_rx)),
        poll_tx_(std::move(poll_tx)),
        registrar_(std::move(registrar)),
        closed_(std::move(closed)) {}
  ReaderLoop(ReaderLoop&&) = default;
  ktask::Poll<Closed> poll(ktask::Context& cx);

 private:
  void run();
  bool closed() const { return closed_->load(std::memory_order_acquire); }
  lib::Box<InputReader> reader_;
  lib::Arc<kpoll::PollSet> poll_rx_, poll_tx_;
  lib::Arc<WakerRegistrar> registrar_;
  lib::Arc<std::atomic<bool>> closed_;
};

namespace env {
// Starts a detached "tty-reader" kernel task (256 KiB stack) running the loop until its line
// discipline is gone.
KResult<void> spawn_reader(ReaderLoop loop);
}  // namespace env

class LineDiscipline {
 public:
  LIB_INFALLIBLE LineDiscipline(lib::Arc<Terminal> terminal, TtyConfig config);
  // NoMemory (no reader task left running) when a part cannot be made.
  static KResult<LineDiscipline> try_new(lib::Arc<Terminal> terminal, TtyConfig config);
  LineDiscipline(LineDiscipline&&) = default;
  // Ends the "tty-reader" task of mode External.
  ~LineDiscipline();

  ProcessMode::Kind mode() const { return mode_; }
  // One read attempt, never waiting: the bytes the ring holds, up to the buffer's length,
  // or WouldBlock while fewer than the mode record asks for are there (canonical: one;
  // non-canonical: min(VMIN, length, ring size); VMIN 0 with VTIME 0 gives 0 at once).
  // Mode Manual runs the pending processing first. Taking bytes wakes the processor.
  KResult<size_t> try_read(lib::Slice<uint8_t> buf);
  // Whatever the ring holds, up to the buffer's length, possibly nothing (a VTIME that ran
  // out); wakes the processor.
  size_t take_any(lib::Slice<uint8_t> buf);
  // Bytes the ring holds now (after the pending processing of modes Manual and None).
  size_t available();
  // Runs pending processing (Manual, None); whether the ring holds bytes.
  bool poll_read();
  // Discards the ring's bytes and the line being edited; raw input not processed stays.
  void drain_input();
  // Arranges a wake-up for when bytes may have become readable.
  void register_rx_waker(const ktask::Waker& w);

 private:
  LineDiscipline(lib::Arc<Terminal> terminal, ProcessMode::Kind mode)
      : terminal_(std::move(terminal)), mode_(mode) {}
  // Mode Manual's processing: rounds while they make progress and the ring has room.
  void run_manual();

  lib::Arc<Terminal> terminal_;
  lib::Option<lib::SpscConsumer> buf_rx_;
  lib::Arc<kpoll::PollSet> poll_tx_;
  lib::Arc<std::atomic<bool>> clear_line_buf_;
  ProcessMode::Kind mode_;
  lib::Option<lib::Box<InputReader>> manual_;
  lib::Arc<kpoll::PollSet> poll_rx_;           // External
  lib::Arc<std::atomic<bool>> reader_closed_;  // External
  lib::Option<lib::Box<SimpleReader>> simple_;
  lib::Arc<kpoll::PollSet> raw_ready_;  // None
};

}  // namespace kapi::terminal
