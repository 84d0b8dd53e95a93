// Stand-in until open files exist as descriptor objects: the console terminal wrapped
// directly, in place of /dev/console opened twice through the file API.
#include "kapi/file/file_like.h"
#include "kapi/vfs/console_stdio.h"
#include "kapi/vfs/dev/tty.h"

namespace kapi::vfs {

namespace {

// Each object adds its own non-blocking flag to a shared terminal handle; read passes that flag
// down, and the rest forwards to the Tty or answers with fixed values.
class ConsoleFile final : public kapi::file::FileLike {
 public:
  explicit ConsoleFile(lib::Arc<dev::Tty> tty) : tty_(std::move(tty)) {}
  kapi::file::FileKind kind() const override { return kapi::file::FileKind::Console; }
  kpoll::IoEvents poll() override { return tty_->poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    tty_->register_waker(cx, events);
  }
  kerrno::KResult<size_t> read(kapi::file::WriteBuf& dst) override {
    // Input goes through this stack buffer because the Tty fills plain kernel memory while dst may
    // lead elsewhere. One call returns at most 1024 bytes: a 4000-byte request is cut to 1024 and
    // the caller reads again for the rest.
    uint8_t buf[1024];
    const size_t want = dst.remaining_mut() < sizeof(buf) ? dst.remaining_mut() : sizeof(buf);
    const size_t n = TRY(tty_->read(lib::MutBytes(buf, want), nonblocking()));
    if (n != 0) TRY(dst.write_all(lib::Bytes(buf, n)));
    return n;
  }
  kerrno::KResult<size_t> write(kapi::file::ReadBuf& src) override {
    uint8_t buf[1024];
    size_t total = 0;
    while (!src.is_empty()) {
      const size_t n = TRY(src.read(lib::MutBytes(buf, sizeof(buf))));
      if (n == 0) break;
      TRY(tty_->write_at(lib::Bytes(buf, n), 0));
      total += n;
    }
    return total;
  }
  kerrno::KResult<kapi::file::Kstat> stat() override {
    kapi::file::Kstat k;
    k.mode = 0020000 | 0666;  // a character device
    // The major number sits above the low byte: 5 * 256 + 1 = 0x501.
    k.rdev = 0x501;           // 5:1, the console
    return k;
  }
  kerrno::KResult<lib::String> path() override { return lib::String::from("/dev/console"); }
  kerrno::KResult<size_t> ioctl(uint32_t cmd, uintptr_t arg) override {
    return tty_->ioctl(cmd, arg);
  }
  bool nonblocking() override { return nonblock_.load(std::memory_order_relaxed); }
  kerrno::KResult<void> set_nonblocking(bool on) override {
    // Relaxed order is enough, as the flag publishes no other data.
    nonblock_.store(on, std::memory_order_relaxed);
    return lib::Ok();
  }

 private:
  lib::Arc<dev::Tty> tty_;
  std::atomic<bool> nonblock_{false};
};

}  // namespace

kerrno::KResult<void> add_console_stdio(kapi::file::FdTable& table) {
  // Two objects are made, so switching the input to non-blocking leaves the output's flag alone.
  auto in = kapi::file::FileLikeRef(lib::Arc<ConsoleFile>::make(dev::n_tty()));
  auto out = kapi::file::FileLikeRef(lib::Arc<ConsoleFile>::make(dev::n_tty()));
  return kapi::file::add_stdio(table, std::move(in), std::move(out));
}

}  // namespace kapi::vfs
