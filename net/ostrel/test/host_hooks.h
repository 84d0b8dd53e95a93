// Test helpers shared by the stack's host tests.
#pragma once

#include <string>
#include <vector>

#include "lib/fmt.h"
#include "lib/slice.h"

namespace ostrel_test {

// The logger's output since the last call.
std::string take_log();

template <class T>
std::string display(const T& v) {
  lib::ArrayString<512> s;
  (void)lib::fmt::write(s, "{}", v);
  return std::string(s.data(), s.len());
}
template <class T>
std::string debug(const T& v) {
  lib::ArrayString<512> s;
  (void)lib::fmt::write(s, "{:?}", v);
  return std::string(s.data(), s.len());
}

inline lib::Bytes bytes(const std::vector<uint8_t>& v) { return lib::Bytes(v.data(), v.size()); }
inline lib::MutBytes mut_bytes(std::vector<uint8_t>& v) {
  return lib::MutBytes(v.data(), v.size());
}

}  // namespace ostrel_test
