// Host stand-ins for the file objects' kernel services: the blocking wait runs attempts
// and, where a task would sleep, calls the test's `on_block` (the other task's turn; false
// stands for a signal), SIGPIPE is counted, and one descriptor table plays the process's.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kapi/file/fd_table.h"
#include "kapi/user_buf.h"

namespace filetest {

// The kind of a file object's error, for comparisons in the tests.
inline kerrno::KErrorKind kind_of(const kerrno::KError& e) { return *e.to_kind(); }

struct Env {
  std::function<bool()> on_block;
  int sigpipes = 0;
  int blocks = 0;
};
Env& env();
kapi::file::FdTable& table();
// A fresh environment and an empty table.
void reset();

// Kernel-memory byte source and sink for read and write.
class Src final : public kapi::mm::ReadBuf {
 public:
  explicit Src(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  explicit Src(const std::string& s) : bytes(s.begin(), s.end()) {}
  kerrno::KResult<size_t> read(lib::MutBytes buf) override {
    size_t n = std::min(buf.size(), bytes.size() - pos);
    if (n > 0) std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  }
  size_t remaining() const override { return bytes.size() - pos; }
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

class Sink final : public kapi::mm::WriteBuf {
 public:
  explicit Sink(size_t cap) : cap(cap) {}
  kerrno::KResult<size_t> write(lib::Bytes buf) override {
    size_t n = std::min(buf.size(), cap - got.size());
    got.insert(got.end(), buf.data(), buf.data() + n);
    return n;
  }
  kerrno::KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return cap - got.size(); }
  std::string str() const { return std::string(got.begin(), got.end()); }
  size_t cap;
  std::vector<uint8_t> got;
};

}  // namespace filetest
