/*
 * Acts as a console without input: writes go to the kernel logger's output, and a read returns
 * zero bytes, which callers see as end of file. Poll reports both directions ready, so a caller
 * has nothing to wait for.
 */
#include "kapi/file/fake_console.h"

#include "klogger/klogger.h"

namespace kapi::file {

kpoll::IoEvents FakeConsole::poll() { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }

// No waker needs keeping, because poll's answer does not change.
void FakeConsole::register_waker(ktask::Context&, kpoll::IoEvents) {}

KResult<size_t> FakeConsole::read(WriteBuf&) { return size_t(0); }

// Copies through a small stack buffer, so a 600-byte write can go out as 256, 256 and 88 bytes.
KResult<size_t> FakeConsole::write(ReadBuf& src) {
  uint8_t buf[256];
  size_t total = 0;
  while (!src.is_empty()) {
    const size_t n = TRY(src.read(lib::MutBytes(buf, sizeof(buf))));
    // A source that gives nothing while not yet empty would otherwise loop here forever.
    if (n == 0) break;
    klogger::write_output(buf, n);  // line by line between the kernel's log records
    total += n;
  }
  return total;
}

KResult<Kstat> FakeConsole::stat() {
  Kstat k;
  k.mode = 0020000 | 0620;  // a character device
  k.rdev = 0x501;           // 5:1, the console
  return k;
}

KResult<lib::String> FakeConsole::path() {
  auto s = lib::String::try_from("/dev/console");
  if (s.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

// The table must be empty, or add_stdio panics. The first console becomes descriptor 0, the second
// serves 1 and 2.
KResult<void> add_fake_stdio(FdTable& table) {
  return add_stdio(table, FileLikeRef(lib::Arc<FakeConsole>::make()),
                   FileLikeRef(lib::Arc<FakeConsole>::make()));
}

}  // namespace kapi::file
