/*
 * Turns raw terminal bytes into what a read returns. Bytes go from the source into a staging
 * buffer, then into a single-producer, single-consumer ring, either directly or by way of a line
 * being edited, with echo and signals handled on the way. A reader object owns the ring's
 * producing half and the discipline its consuming half. In Manual and None mode the reading side
 * drives the producer itself; in External mode a separate task does, sleeping between wakes until
 * the discipline is destroyed.
 */
#include "kapi/terminal/ldisc.h"

#include "klogger/klogger.h"

namespace kapi::terminal {

InputReader::InputReader(lib::Arc<Terminal> terminal, lib::Arc<TtyRead> reader,
                         lib::Arc<TtyWrite> writer, lib::SpscProducer buf_tx,
                         lib::Arc<std::atomic<bool>> clear_line_buf, lib::Vec<uint8_t> line_buf)
    : terminal_(std::move(terminal)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      buf_tx_(std::move(buf_tx)),
      line_buf_(std::move(line_buf)),
      clear_line_buf_(std::move(clear_line_buf)) {}

// Echo never waits: what the sink has no room for (a pseudo-terminal whose master does not
// read) is dropped.
void InputReader::echo_bytes(const uint8_t* bytes, size_t n) {
  const size_t took = writer_->write(lib::Slice<const uint8_t>(bytes, n));
  if (took < n) KLOG_DEBUG_RATELIMITED("terminal", "Discarding {} bytes written to pty", n - took);
}

// The order of the tests matters: newline, carriage return and the erase character are picked out
// before the general control case could show them in caret notation. Bytes from 0x80 up pass
// unchanged, so UTF-8 text echoes intact.
void InputReader::echo(const Termios2& t, uint8_t ch) {
  if (!t.echo()) return;
  if (ch == '\n') {
    echo_bytes(reinterpret_cast<const uint8_t*>("\n"), 1);
  } else if (ch == '\r') {
    echo_bytes(reinterpret_cast<const uint8_t*>("\r\n"), 2);
  } else if (t.is_cc(VERASE, ch)) {
    // Step back, overwrite the character with a space, step back again.
    echo_bytes(reinterpret_cast<const uint8_t*>("\b \b"), 3);
  } else if ((ch >= 0x20 && ch <= 0x7E) || ch == '\t' || ch >= 0x80) {
    echo_bytes(&ch, 1);
  } else if (t.has_lflag(ECHOCTL)) {
    // Caret notation: Ctrl-C is "^C", DEL "^?".
    uint8_t two[2] = {'^', uint8_t(ch ^ 0x40)};
    echo_bytes(two, 2);
  } else {
    KLOG_DEBUG_RATELIMITED("terminal", "Ignored echo char: {:#x}", ch);
  }
}

// Without a foreground group the signal is dropped, and a failed send is only logged, since input
// processing must go on.
void InputReader::signal_foreground(ksignal::Signo s) {
  lib::Option<kprocess::ProcessGroupRef> fg = terminal_->job_control().foreground();
  if (fg.is_none()) return;
  auto r = env::send_signal_to_process_group((*fg)->pgid(), s);
  if (r.is_err()) KLOG_DEBUG_RATELIMITED("terminal", "Failed to send signal: {:?}", r.error());
}

// The result says whether readers have new bytes in the ring; progress_ says whether anything was
// consumed or moved at all. They differ for an edited character, which is progress but gives a
// reader nothing yet.
bool InputReader::poll() {
  progress_ = false;
  // The line buffer belongs to the producing side, so drain_input asks for its removal through
  // this flag; the exchange honours each request once.
  if (clear_line_buf_->exchange(false, std::memory_order_acq_rel)) {
    line_buf_.clear();
    line_read_ = lib::None;
  }
  // Refilled only when used up: bytes left over when the ring filled stay staged for the next
  // poll.
  if (read_start_ == read_end_) {
    read_start_ = 0;
    read_end_ = reader_->read(lib::Slice<uint8_t>(read_buf_, kInputRing));
  }
  // One snapshot serves the whole poll, so a change of settings applies from the next one.
  lib::Arc<Termios2> snapshot = terminal_->load_termios();
  const Termios2& t = *snapshot;
  bool pushed = false;
  for (;;) {
    // A finished line goes out before another character is taken, which keeps the order. With a
    // 10-byte line and 4 free slots, 4 bytes go out, line_read_ becomes 4, and a later poll
    // resumes there.
    if (line_read_.is_some()) {
      size_t at = *line_read_;
      size_t n = buf_tx_.push_slice(line_buf_.as_slice().slice_from(at));
      if (n == 0) break;
      pushed = true;
      progress_ = true;
      at += n;
      if (at == line_buf_.size()) {
        line_read_ = lib::None;
        line_buf_.clear();
      } else {
        line_read_ = at;
      }
      continue;
    }
    // Checking for room before taking a character means the raw-mode push below can't lose it.
    if (buf_tx_.is_full() || read_start_ == read_end_) break;
    uint8_t ch = read_buf_[read_start_++];
    progress_ = true;

    // Done before the signal and end-of-line tests, so they see the translated character. IGNCR
    // wins over ICRNL.
    if (ch == '\r') {
      if (t.has_iflag(IGNCR)) continue;
      if (t.has_iflag(ICRNL)) ch = '\n';
    }
    if (lib::Option<ksignal::Signo> s = t.signo_for(ch); s.is_some()) {
      // The character raises the signal and is echoed; it is not input. Unless NOFLSH is
      // set, the line being edited is discarded with it.
      if (!t.has_lflag(NOFLSH)) {
        line_buf_.clear();
        line_read_ = lib::None;
      }
      // Echoed first: the signal may run the woken job and its shell (a new prompt) before
      // this task goes on.
      echo(t, ch);
      signal_foreground(*s);
      continue;
    }
    if (!t.canonical()) {
      echo(t, ch);
      (void)buf_tx_.try_push(ch);
      pushed = true;
      continue;
    }
    if (t.has_lflag(ECHOK) && t.is_cc(VKILL, ch)) {
      echo(t, ch);
      line_buf_.clear();
    } else if (t.is_cc(VERASE, ch)) {
      echo(t, ch);
      (void)line_buf_.pop();
    } else if (t.is_eol(ch) || t.is_cc(VEOF, ch)) {
      echo(t, ch);
      // VEOF ends the line without being stored: "ab" then VEOF yields 2 bytes, "ab" then newline
      // 3. Ordinary characters stop at kLineMax, leaving one reserved slot for the terminator.
      if (!t.is_cc(VEOF, ch)) (void)line_buf_.try_push(ch);  // room made at the start
      if (!line_buf_.is_empty()) line_read_ = size_t(0);
    } else if (line_buf_.size() < kLineMax) {
      echo(t, ch);
      (void)line_buf_.try_push(ch);
    }
    // A full line takes nothing but its end.
  }
  return pushed;
}

// Copies bytes unedited until the source is empty or the ring is full; an unsent remainder stays
// staged for the next call.
bool SimpleReader::pump() {
  bool moved = false;
  for (;;) {
    if (read_start_ == read_end_) {
      read_start_ = 0;
      read_end_ = reader_->read(lib::Slice<uint8_t>(read_buf_, kInputRing));
      if (read_end_ == 0) break;
    }
    const size_t n = buf_tx_.push_slice(
        lib::Slice<const uint8_t>(read_buf_ + read_start_, read_end_ - read_start_));
    if (n == 0) break;
    read_start_ += n;
    moved = true;
  }
  return moved;
}

void ReaderLoop::run() {
  for (;;) {
    // Repeats on progress rather than on pushed bytes, as a batch of pure editing may still have
    // more input behind it.
    bool pushed = reader_->poll();
    if (pushed) (void)poll_rx_->wake();
    if (!reader_->made_progress()) break;
  }
}

ktask::Poll<ReaderLoop::Closed> ReaderLoop::poll(ktask::Context& cx) {
  if (closed()) return ktask::Ready(Closed{});
  run();
  // Registering between two runs closes a gap: input, freed space or a close arriving after the
  // first run but before registration would otherwise go unnoticed while the task sleeps.
  poll_tx_->register_waker(cx.waker());
  registrar_->register_waker(cx.waker());
  if (closed()) return ktask::Ready(Closed{});
  run();
  return ktask::Pending;
}

LineDiscipline::LineDiscipline(lib::Arc<Terminal> terminal, TtyConfig config)
    : LineDiscipline(lib::detail::ok_or_panic(try_new(std::move(terminal), std::move(config)))) {}

KResult<LineDiscipline> LineDiscipline::try_new(lib::Arc<Terminal> terminal, TtyConfig config) {
  LineDiscipline d(std::move(terminal), config.process_mode.kind);
  d.poll_tx_ = TRY(lib::Arc<kpoll::PollSet>::try_make());
  d.clear_line_buf_ = TRY(lib::Arc<std::atomic<bool>>::try_make(false));
  auto [tx, rx] = TRY(lib::SpscRing::try_make(kInputRing));
  d.buf_rx_.emplace(std::move(rx));
  switch (d.mode_) {
    case ProcessMode::Kind::Manual:
      d.manual_ = TRY(lib::Box<InputReader>::try_make(
          d.terminal_, config.reader, config.writer, std::move(tx), d.clear_line_buf_,
          TRY(lib::Vec<uint8_t>::try_with_capacity(kLineMax + 1))));
      break;
    case ProcessMode::Kind::External: {
      auto poll_rx = TRY(lib::Arc<kpoll::PollSet>::try_make());
      auto closed = TRY(lib::Arc<std::atomic<bool>>::try_make(false));
      auto reader = TRY(lib::Box<InputReader>::try_make(
          d.terminal_, config.reader, config.writer, std::move(tx), d.clear_line_buf_,
          TRY(lib::Vec<uint8_t>::try_with_capacity(kLineMax + 1))));
      TRY(env::spawn_reader(ReaderLoop(std::move(reader), poll_rx, d.poll_tx_,
                                       std::move(config.process_mode.registrar), closed)));
      // Set once the reader runs: the destructor tells it to end.
      d.poll_rx_ = std::move(poll_rx);
      d.reader_closed_ = std::move(closed);
      break;
    }
    case ProcessMode::Kind::None:
      d.simple_ = TRY(lib::Box<SimpleReader>::try_make(config.reader, std::move(tx)));
      d.raw_ready_ = std::move(config.process_mode.raw_ready);
      break;
  }
  return d;
}

LineDiscipline::~LineDiscipline() {
  // A moved-from discipline holds nothing.
  if (!reader_closed_) return;
  // Stored before the wake, so the woken loop finds the flag set and finishes.
  reader_closed_->store(true, std::memory_order_release);
  (void)poll_tx_->wake();
}

size_t LineDiscipline::available() {
  (void)poll_read();
  return buf_rx_->len();
}

void LineDiscipline::run_manual() {
  InputReader& r = **manual_;
  // Stops at a full ring or when a poll consumes nothing.
  do {
    (void)r.poll();
  } while (r.made_progress() && buf_rx_->len() < buf_rx_->capacity());
}

bool LineDiscipline::poll_read() {
  if (mode_ == ProcessMode::Kind::Manual) run_manual();
  if (mode_ == ProcessMode::Kind::None) (void)(*simple_)->pump();
  return !buf_rx_->is_empty();
}

KResult<size_t> LineDiscipline::try_read(lib::Slice<uint8_t> buf) {
  if (buf.size() == 0) return size_t(0);
  if (mode_ == ProcessMode::Kind::None) {
    (void)(*simple_)->pump();
    size_t n = buf_rx_->pop_slice(buf);
    if (n == 0) return lib::Err(KErrorKind::WouldBlock);
    return n;
  }
  if (mode_ == ProcessMode::Kind::Manual) run_manual();
  lib::Arc<Termios2> t = terminal_->load_termios();
  size_t need = 1;
  bool zero_ok = false;
  if (!t->canonical()) {
    const size_t vmin = t->cc(VMIN);
    need = vmin;
    // VMIN 5 with a 3-byte buffer needs just 3 bytes. The ring size caps it too, since a larger
    // demand could never be met.
    if (need > buf.size()) need = buf.size();
    if (need > kInputRing) need = kInputRing;
    // With VTIME set, an empty read gives WouldBlock instead of 0, which lets read_with wait out
    // its timer.
    if (vmin == 0) zero_ok = t->cc(VTIME) == 0;
  }
  size_t n = 0;
  // Below the threshold nothing is taken, so the bytes stay for a later attempt. The wake lets a
  // reader task stopped by a full ring continue.
  if (buf_rx_->len() >= need) n = buf_rx_->pop_slice(buf);
  (void)poll_tx_->wake();
  if (n == 0 && !zero_ok) return lib::Err(KErrorKind::WouldBlock);
  return n;
}

// Ignores VMIN, for the read whose timer ran out, and returns 0 on an empty ring. It doesn't pull
// in new input itself.
size_t LineDiscipline::take_any(lib::Slice<uint8_t> buf) {
  size_t n = buf_rx_->pop_slice(buf);
  (void)poll_tx_->wake();
  return n;
}

void LineDiscipline::drain_input() {
  (void)buf_rx_->clear();
  // Set before the wake, so the reader drops its partial line before handling more input.
  clear_line_buf_->store(true, std::memory_order_release);
  (void)poll_tx_->wake();
}

void LineDiscipline::register_rx_waker(const ktask::Waker& w) {
  switch (mode_) {
    case ProcessMode::Kind::Manual:
      // No task announces input in this mode, so the waiter is woken at once and polls the source
      // again itself.
      w.wake_by_ref();
      break;
    case ProcessMode::Kind::External:
      poll_rx_->register_waker(w);
      break;
    case ProcessMode::Kind::None:
      raw_ready_->register_waker(w);
      break;
  }
}

}  // namespace kapi::terminal
