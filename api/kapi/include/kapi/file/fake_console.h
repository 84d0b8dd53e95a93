// A stand-in for the console device until terminals exist: writes go to the kernel's
// console, reads find the end of input at once.
#pragma once

#include "kapi/file/fd_table.h"
#include "kapi/file/file_like.h"

namespace kapi::file {

class FakeConsole final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Console;
  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;
};

// The standard descriptors of a first process on the stand-in console.
KResult<void> add_fake_stdio(FdTable& table);

}  // namespace kapi::file
