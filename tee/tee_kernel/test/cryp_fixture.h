// Host tests of the object and operation calls: user memory (the fake accessor) with a bump
// allocator, one fake session, and the kernel's TEE handler set called directly.
#pragma once

// clang-format off
#include <gtest/gtest.h>
#include "ksignal/undef_libc_signals.h"  // after the C library's signal macros
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "fake_session.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_kernel::test {

using Bytes = std::vector<uint8_t>;
using H = syscall::TeeHandlers;

// Two digits make one byte. The bound i + 1 < size drops an odd last digit, so "abc" gives the
// single byte 0xab, and a pair that doesn't start with a hex digit makes std::stoi throw.
inline Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// The digits are lower case, so expected strings compared with the result must be lower case too.
inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Status of a call: 0 or the TEE code.
template <class R>
uint32_t st(const R& r) {
  return r.is_ok() ? 0u : uint32_t(r.unwrap_err());
}

constexpr uint32_t BAD_PARAMETERS = 0xFFFF0006, BAD_STATE = 0xFFFF0007, NOT_FOUND = 0xFFFF0008,
                   NOT_IMPLEMENTED = 0xFFFF0009, NOT_SUPPORTED = 0xFFFF000A,
                   OUT_OF_MEMORY = 0xFFFF000C, BUSY = 0xFFFF000D, SHORT_BUFFER = 0xFFFF0010,
                   MAC_INVALID = 0xFFFF3071;

class CrypFixture : public ::testing::Test {
 protected:
  // Only these 4 MiB are mapped. A low address such as 0x10 lies outside them, and tests pass it
  // as a bad user pointer.
  static constexpr uintptr_t BASE = 0x100000, SPAN = 4 << 20;
  void SetUp() override {
    fakevm::reset();
    fake_session::reset();
    fakevm::map(BASE, std::vector<uint8_t>(SPAN, 0));
    next_ = BASE;
  }
  void TearDown() override {
    fake_session::reset();
    // The fake accessor's open count has to be back at 0 after each test, whichever error paths
    // the handlers took.
    EXPECT_EQ(fakevm::state().open, 0);
  }

  // A zeroed user area of n bytes (16-aligned, with a gap after it).
  uintptr_t alloc(size_t n) {
    const uintptr_t a = next_;
    // Rounding keeps addresses 16-aligned and leaves at least 16 unused bytes: n = 8 advances by
    // 32, and n = 0 still advances by 16, so no two areas share an address. Areas aren't reused
    // within a test, which is why they are still zero.
    next_ += (n + 16 + 15) & ~size_t(15);
    EXPECT_LT(next_, BASE + SPAN);
    return a;
  }
  uintptr_t put(const Bytes& b) {
    const uintptr_t a = alloc(b.size());
    for (size_t i = 0; i < b.size(); i++) fakevm::at(a + i) = b[i];
    return a;
  }
  Bytes get(uintptr_t a, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = fakevm::at(a + i);
    return b;
  }
  uintptr_t word(uint64_t v) {
    const uintptr_t a = alloc(8);
    set_u64(a, v);
    return a;
  }
  // Least significant byte first, the layout in which the handlers read and write size and handle
  // words.
  void set_u64(uintptr_t a, uint64_t v) {
    for (int i = 0; i < 8; i++) fakevm::at(a + i) = uint8_t(v >> (8 * i));
  }
  uint64_t u64(uintptr_t a) {
    uint64_t v = 0;
    // Widen before shifting: a uint8_t promotes to int, and a shift by 32 or more would be
    // undefined.
    for (int i = 0; i < 8; i++) v |= uint64_t(fakevm::at(a + i)) << (8 * i);
    return v;
  }

  // Object calls.
  uint32_t alloc_obj(uint32_t type, uint64_t max_bits) {
    const uintptr_t h = word(0);
    EXPECT_EQ(st(H::syscall_cryp_obj_alloc(type, max_bits, h)), 0u);
    return uint32_t(u64(h));
  }
  // An id with bit 0x20000000 uses a and b; any other id uses buf.
  struct Attr {
    uint32_t id;
    Bytes buf;
    uint32_t a = 0, b = 0;
  };
  uint32_t populate(uint32_t obj, const std::vector<Attr>& attrs) {
    std::vector<tee_raw_sys::utee_attribute> recs;
    for (const Attr& x : attrs) {
      tee_raw_sys::utee_attribute u{};
      u.attribute_id = x.id;
      // Value attributes carry their numbers in the record, as 0xF0000441 does. The others, such
      // as 0xC0000000, carry a user address and a byte length.
      if (x.id & 0x20000000) {
        u.a = x.a;
        u.b = x.b;
      } else {
        u.a = put(x.buf);
        u.b = x.buf.size();
      }
      recs.push_back(u);
    }
    Bytes raw(recs.size() * sizeof(tee_raw_sys::utee_attribute));
    // An empty vector may return a null data(), which memcpy must not be given.
    if (!raw.empty()) memcpy(raw.data(), recs.data(), raw.size());
    return st(H::syscall_cryp_obj_populate(obj, put(raw), recs.size()));
  }
  // With max_bits left at 0 the key length sets the maximum, so a 128-byte key asks for 1024 bits.
  uint32_t secret_key(uint32_t type, const Bytes& key, uint64_t max_bits = 0) {
    const uint32_t o = alloc_obj(type, max_bits ? max_bits : key.size() * 8);
    EXPECT_EQ(populate(o, {{0xC0000000, key}}), 0u);
    return o;
  }
  tee_raw_sys::utee_object_info info(uint32_t obj) {
    const uintptr_t a = alloc(sizeof(tee_raw_sys::utee_object_info));
    EXPECT_EQ(st(H::syscall_cryp_obj_get_info(obj, a)), 0u);
    tee_raw_sys::utee_object_info i;
    Bytes b = get(a, sizeof(i));
    memcpy(&i, b.data(), sizeof(i));
    return i;
  }

  // Operation states.
  uint32_t state_status(uint32_t algo, uint32_t mode, uint64_t k1, uint64_t k2, uint32_t* id) {
    const uintptr_t a = word(0);
    const uint32_t r = st(H::syscall_cryp_state_alloc(algo, mode, k1, k2, a));
    *id = uint32_t(u64(a));
    return r;
  }
  uint32_t state(uint32_t algo, uint32_t mode, uint64_t k1 = 0, uint64_t k2 = 0) {
    uint32_t id = 0;
    EXPECT_EQ(state_status(algo, mode, k1, k2, &id), 0u);
    return id;
  }

 private:
  uintptr_t next_ = BASE;
};

}  // namespace tee_kernel::test
