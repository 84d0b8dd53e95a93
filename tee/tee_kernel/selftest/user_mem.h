// A test process's user page handed out in 16-byte aligned pieces, for self-tests that make
// the TEE calls as a trusted application does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi/unittest_support.h"
#include "lib/panic.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_kernel::selftest {

// Pieces are handed out front to back and not given back one by one. The addresses stay usable
// only as long as this object, which owns the page.
struct Mem {
  kapi::unittest_support::TestUserBuffer buf;
  size_t used = 0;
  uint64_t take(size_t n) {
    const uint64_t a = buf.user_addr() + used;
    // Rounds up to 16: 9 bytes use up 16, and 17 use up 32.
    used += (n + 15) & ~size_t(15);
    if (used > buf.len()) LIB_PANIC("self-test page exhausted");
    return a;
  }
  uint64_t put(const uint8_t* p, size_t n) {
    const uint64_t a = take(n);
    for (size_t i = 0; i < n; i++) reinterpret_cast<uint8_t*>(a)[i] = p[i];
    return a;
  }
  uint64_t text(const char* s) {
    const size_t n = __builtin_strlen(s);
    // Reserves a byte beyond the text but writes only the text; callers pass the length
    // separately.
    const uint64_t a = take(n + 1);
    for (size_t i = 0; i < n; i++) reinterpret_cast<char*>(a)[i] = s[i];
    return a;
  }
  uint64_t word(uint64_t v) {
    const uint64_t a = take(8);
    *reinterpret_cast<uint64_t*>(a) = v;
    return a;
  }
  uint64_t value_attr(uint32_t id, uint32_t a) {
    // The value comes first and the id third, the reverse of the parameters; the second value
    // stays 0.
    tee_raw_sys::utee_attribute at{a, 0, id, 0};
    const uint64_t p = take(sizeof(at));
    *reinterpret_cast<tee_raw_sys::utee_attribute*>(p) = at;
    return p;
  }
  static uint64_t get(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
  static uint8_t* bytes(uint64_t a) { return reinterpret_cast<uint8_t*>(a); }
};

}  // namespace tee_kernel::selftest
