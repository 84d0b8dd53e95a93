// Shared pieces of the kio host tests: byte/text conversions and streams whose behaviour a
// test scripts (short counts, injected errors) or records (calls, offered sizes).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kio/kio.h"
#include "linux_sysno/errno.h"

namespace kio_test {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

inline lib::Bytes B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline lib::Bytes B(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }
inline std::string S(lib::Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::string S(const lib::Vec<uint8_t>& v) { return S(v.as_slice()); }
inline std::string S(const lib::String& s) { return std::string(s.data(), s.len()); }
inline lib::Vec<uint8_t> V(const std::string& s) { return lib::Vec<uint8_t>::from_slice(B(s)); }

// Text of `n` pseudo-random bytes (deterministic per seed).
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The kind of an error, compared canonically (a raw EINTR is Interrupted).
inline KError canon(const KError& e) { return e.canonicalize(); }

#define EXPECT_ERR(expr, kind)                                           \
  do {                                                                   \
    auto&& r_ = (expr);                                                  \
    ASSERT_TRUE(r_.is_err()) << #expr " succeeded";                      \
    EXPECT_EQ(r_.error(), ::kerrno::KError(::kerrno::KErrorKind::kind)); \
  } while (0)

#define ASSERT_OK(expr)                         \
  do {                                          \
    auto&& r_ = (expr);                         \
    ASSERT_TRUE(r_.is_ok()) << #expr " failed"; \
  } while (0)

// One scripted answer of a stream: a count limit, an error, or "as much as asked".
struct Step {
  enum Kind { Count, Error } kind = Count;
  size_t count = SIZE_MAX;
  KError error = KErrorKind::Io;
  static Step n(size_t c) { return {Count, c, KErrorKind::Io}; }
  static Step err(KError e) { return {Error, 0, e}; }
};

// EINTR as a raw Linux error number (4), not as the kind.
inline KError raw_eintr() { return KError(linux_sysno::Errno(4)); }

// A reader over `data` whose calls follow a script, then (when the script is used up)
// random short counts with injected Interrupted errors (as the kind and as a raw EINTR).
class ChunkedReader : public kio::Read {
 public:
  explicit ChunkedReader(std::string data, uint32_t seed = 1, size_t max_chunk = SIZE_MAX,
                         unsigned interrupt_pct = 0)
      : data_(std::move(data)), rng_(seed), max_chunk_(max_chunk), interrupt_pct_(interrupt_pct) {}

  std::deque<Step> script;
  size_t reads = 0;
  size_t interrupts = 0;
  std::vector<size_t> offered;  // buffer sizes of the read calls

  KResult<size_t> read(lib::MutBytes buf) override {
    ++reads;
    offered.push_back(buf.size());
    size_t limit = SIZE_MAX;
    if (!script.empty()) {
      Step s = script.front();
      script.pop_front();
      if (s.kind == Step::Error) return lib::Err(s.error);
      limit = s.count;
    } else if (interrupt_pct_ && rng_() % 100 < interrupt_pct_) {
      ++interrupts;
      return lib::Err(rng_() % 2 ? KError(KErrorKind::Interrupted) : raw_eintr());
    } else if (max_chunk_ != SIZE_MAX) {
      limit = 1 + rng_() % max_chunk_;
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, limit});
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  size_t max_chunk_;
  unsigned interrupt_pct_;
};

// A writer that collects what it accepts; its calls follow a script, then random short
// counts with injected Interrupted errors.
class ChunkedWriter : public kio::Write {
 public:
  explicit ChunkedWriter(uint32_t seed = 1, size_t max_chunk = SIZE_MAX, unsigned interrupt_pct = 0)
      : rng_(seed), max_chunk_(max_chunk), interrupt_pct_(interrupt_pct) {}

  std::string out;
  std::deque<Step> script;
  std::vector<std::string> writes;  // the bytes of every accepted write, in order
  size_t calls = 0;
  size_t flushes = 0;
  size_t write_all_calls = 0;

  KResult<size_t> write(lib::Bytes buf) override {
    ++calls;
    size_t limit = SIZE_MAX;
    if (!script.empty()) {
      Step s = script.front();
      script.pop_front();
      if (s.kind == Step::Error) return lib::Err(s.error);
      limit = s.count;
    } else if (interrupt_pct_ && rng_() % 100 < interrupt_pct_) {
      return lib::Err(rng_() % 2 ? KError(KErrorKind::Interrupted) : raw_eintr());
    } else if (max_chunk_ != SIZE_MAX) {
      limit = 1 + rng_() % max_chunk_;
    }
    size_t n = std::min(buf.size(), limit);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (n) writes.push_back(S(buf.first(n)));
    return n;
  }
  KResult<void> write_all(lib::Bytes buf) override {
    ++write_all_calls;
    return kio::default_write_all(*this, buf);
  }
  KResult<void> flush() override {
    ++flushes;
    return lib::Ok();
  }

 private:
  std::mt19937 rng_;
  size_t max_chunk_;
  unsigned interrupt_pct_;
};

}  // namespace kio_test
