// A console-like descriptor object that keeps every byte written to it: the self-tests give
// it to test programs as descriptors 1 and 2 and read back what they printed.
#pragma once

#include <cstdint>

#include "kapi/file/file_like.h"
#include "ksync/mutex.h"
#include "lib/string.h"

namespace kapi::file {

class CaptureFile final : public FileLike {
 public:
  FileKind kind() const override { return FileKind::Console; }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  kerrno::KResult<size_t> write(ReadBuf& src) override {
    uint8_t buf[256];
    size_t total = 0;
    while (!src.is_empty()) {
      const size_t n = TRY(src.read(lib::MutBytes(buf, sizeof(buf))));
      if (n == 0) break;
      auto g = text.lock();
      g->push_str(lib::StrView(reinterpret_cast<const char*>(buf), n));
      total += n;
    }
    return total;
  }
  kerrno::KResult<lib::String> path() override { return lib::String::from("capture"); }

  ksync::Mutex<lib::String> text;
};

}  // namespace kapi::file
