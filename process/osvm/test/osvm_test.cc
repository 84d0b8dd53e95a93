#include "osvm/osvm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_vm.h"
#include "lib/alloc.h"
#include "lib/fmt.h"
#include "lib/string.h"
#include "osvm/heap.h"

namespace {

using osvm::MemError;
using osvm::VirtMutPtr;
using osvm::VirtPtr;
using osvm::heap::load_vec_unsafe;
using osvm::heap::load_vec_until_null;

class Osvm : public ::testing::Test {
 protected:
  void SetUp() override { fakevm::reset(); }
  void TearDown() override {
    // Every accessor opened was closed again, on success and on error alike.
    EXPECT_EQ(fakevm::state().open, 0);
    lib::testing::alloc_fail_after = -1;
  }
};

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(CheckAccess, RangeRule) {
  struct Case {
    uintptr_t start;
    size_t len;
    bool ok;
  } cases[] = {
      {0x1000, 1, true},
      {0x1000, 0, true},
      {0x7fffffffffff, 1, true},
      {0x7ffffffff000, 0x1000, true},  // ends exactly at the top of user space
      {0, 1, false},
      {0, 0, false},
      {0xfff, 1, false},
      {0xfff, 2, false},  // starts below, ends inside
      {0x1000, 0x7ffffffff001, false},
      {0x7fffffffffff, 2, false},
      {0x7ffffffffff8, 16, false},  // across 0x800000000000
      {0x800000000000, 0, false},
      {0x800000001000, 1, false},
      {0xffff800000000000, 8, false},  // kernel half
      {0x1000, SIZE_MAX, false},       // start + len overflows
      {UINTPTR_MAX, 2, false},
  };
  for (const Case& c : cases) {
    auto r = osvm::check_access(c.start, c.len);
    EXPECT_EQ(r.is_ok(), c.ok) << std::hex << c.start << " + " << c.len;
    if (!c.ok) EXPECT_EQ(r.error(), MemError::NoAccess);
  }
}

TEST(MemErrorConv, ToKError) {
  using kerrno::KErrorKind;
  struct Case {
    MemError e;
    KErrorKind kind;
    const char* name;
  } cases[] = {
      {MemError::InvalidAddr, KErrorKind::BadAddress, "InvalidAddr"},
      {MemError::NoAccess, KErrorKind::BadAddress, "NoAccess"},
      {MemError::NameTooLong, KErrorKind::NameTooLong, "NameTooLong"},
      {MemError::NoMemory, KErrorKind::NoMemory, "NoMemory"},
  };
  for (const Case& c : cases) {
    kerrno::KError k = c.e;
    EXPECT_EQ(k, kerrno::KError(c.kind));
    const lib::String s = lib::format("{:?}", c.e);
    EXPECT_EQ(std::string(s.as_str().data(), s.as_str().size()), c.name);
  }
}

// TRY carries a MemError out of a function that reports KError.
kerrno::KResult<uint32_t> read_u32_as_kresult(uintptr_t addr) {
  const uint32_t v = TRY(VirtPtr<uint32_t>(addr).read_vm());
  return v;
}

TEST_F(Osvm, TypedReadsAndWrites) {
  fakevm::map(0x10000, {1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(VirtPtr<uint32_t>(0x10004).read_vm().unwrap(), 2u);
  EXPECT_EQ(read_u32_as_kresult(0x10000).unwrap(), 1u);
  EXPECT_EQ(read_u32_as_kresult(0x20000).unwrap_err(),
            kerrno::KError(kerrno::KErrorKind::BadAddress));
  ASSERT_TRUE(VirtMutPtr<uint64_t>(0x10008).write_vm(0x1122334455667788).is_ok());
  EXPECT_EQ(fakevm::at(0x10008), 0x88);
  EXPECT_EQ(fakevm::at(0x1000f), 0x11);
  auto raw = VirtPtr<uint16_t>(0x10000).read_uninit().unwrap();
  EXPECT_EQ(raw.bytes[0], 1);
  // One accessor per operation.
  EXPECT_EQ(fakevm::state().opened, 5);
}

TEST_F(Osvm, AlignmentTestedBeforeAnyAccess) {
  fakevm::map(0x10000, bytes_of(64, 7));
  EXPECT_EQ(VirtPtr<uint32_t>(0x10002).read_vm().unwrap_err(), MemError::InvalidAddr);
  EXPECT_EQ(VirtMutPtr<uint64_t>(0x10004).write_vm(1).unwrap_err(), MemError::InvalidAddr);
  EXPECT_EQ(VirtPtr<uint64_t>(0x10001).read_uninit().unwrap_err(), MemError::InvalidAddr);
  EXPECT_EQ(fakevm::state().opened, 0);
  EXPECT_TRUE(fakevm::state().reads.empty());
  // Bytes have no alignment requirement.
  EXPECT_EQ(VirtPtr<uint8_t>(0x10003).read_vm().unwrap(), 7);
}

TEST_F(Osvm, OutsideUserSpace) {
  fakevm::map(0x7ffffffff000, bytes_of(0x1000, 3));
  EXPECT_EQ(VirtPtr<uint64_t>(0).read_vm().unwrap_err(), MemError::NoAccess);
  EXPECT_EQ(VirtPtr<uint8_t>(0xfff).read_vm().unwrap_err(), MemError::NoAccess);
  uint64_t two[2];
  EXPECT_EQ(osvm::read_vm_mem(VirtPtr<uint64_t>(0x7ffffffffff8), lib::Slice<uint64_t>(two, 2))
                .unwrap_err(),
            MemError::NoAccess);
  // Ending exactly at the top is fine when mapped.
  EXPECT_TRUE(
      osvm::read_vm_mem(VirtPtr<uint64_t>(0x7ffffffffff0), lib::Slice<uint64_t>(two, 2)).is_ok());
  EXPECT_EQ(two[1], 0x0303030303030303u);
}

TEST_F(Osvm, SliceByteLengthOverflowRefused) {
  // A count whose byte length does not fit cannot lie in user space; no copy is tried
  // (the slice is never touched).
  auto* p = reinterpret_cast<uint64_t*>(alignof(uint64_t));
  EXPECT_EQ(osvm::read_vm_mem(VirtPtr<uint64_t>(0x10000), lib::Slice<uint64_t>(p, SIZE_MAX / 4))
                .unwrap_err(),
            MemError::NoAccess);
  EXPECT_TRUE(fakevm::state().reads.empty());
}

TEST_F(Osvm, CheckNonNull) {
  EXPECT_TRUE(VirtPtr<uint64_t>(0).check_non_null().is_none());
  EXPECT_EQ(VirtPtr<uint64_t>(0x1000).check_non_null()->as_ptr(), 0x1000u);
  EXPECT_TRUE(VirtMutPtr<uint32_t>(0).check_non_null().is_none());
}

TEST_F(Osvm, LoadVecExactLength) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  fakevm::map(0x10000, data);
  auto v = load_vec_unsafe(VirtPtr<uint8_t>(0x10000), 100).unwrap();
  ASSERT_EQ(v.len(), 100u);
  EXPECT_EQ(std::memcmp(v.data(), data.data(), 100), 0);
  // One read of the whole range.
  ASSERT_EQ(fakevm::state().reads.size(), 1u);
  EXPECT_EQ(fakevm::state().reads[0].len, 100u);
  EXPECT_EQ(load_vec_unsafe(VirtPtr<uint8_t>(0x10000), 0x1001).unwrap_err(), MemError::NoAccess);
  EXPECT_EQ(osvm::heap::load_vec(VirtPtr<uint8_t>(0x10000), 0).unwrap().len(), 0u);
}

TEST_F(Osvm, LoadVecHugeLengthIsNoMemory) {
  // Sizes no allocation can satisfy come back as NoMemory, before any access.
  EXPECT_EQ(load_vec_unsafe(VirtPtr<uint8_t>(0x10000), SIZE_MAX).unwrap_err(), MemError::NoMemory);
  EXPECT_EQ(load_vec_unsafe(VirtPtr<uint8_t>(0x10000), size_t(PTRDIFF_MAX) + 1).unwrap_err(),
            MemError::NoMemory);
  lib::testing::alloc_fail_after = 0;
  EXPECT_EQ(load_vec_unsafe(VirtPtr<uint8_t>(0x10000), 4096).unwrap_err(), MemError::NoMemory);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(fakevm::state().opened, 0);
  EXPECT_EQ(kerrno::KError(MemError(MemError::NoMemory)),
            kerrno::KError(kerrno::KErrorKind::NoMemory));
}

// A string of n bytes and its NUL at addr, unmapped after the NUL.
void map_string(uintptr_t addr, size_t n) {
  std::vector<uint8_t> s(n + 1, 'a');
  s[n] = 0;
  fakevm::map(addr, std::move(s));
}

// Every read of a terminated load stays inside one 32-byte block, and the reads follow
// each other without gaps.
void expect_chunked(uintptr_t start) {
  uintptr_t next = start;
  for (const fakevm::Access& a : fakevm::state().reads) {
    EXPECT_EQ(a.start, next);
    EXPECT_GE(a.len, 1u);
    EXPECT_LE(a.len, 32u);
    EXPECT_EQ(a.start / 32, (a.start + a.len - 1) / 32) << std::hex << a.start << " " << a.len;
    next = a.start + a.len;
  }
}

TEST_F(Osvm, StringLimits) {
  struct Case {
    uintptr_t addr;
    size_t len;  // bytes before the NUL
    bool ok;
  } cases[] = {
      {0x10000, 0, true},        // empty string
      {0x10005, 1, true},        // odd start
      {0x1001f, 40, true},       // starts on the last byte of a block
      {0x10000, 0x1ffff, true},  // longest accepted
      {0x10003, 0x1ffff, true},  {0x10000, 0x20000, false},
      {0x10007, 0x20000, false}, {0x10000, 0x30000, false},
  };
  for (const Case& c : cases) {
    fakevm::reset();
    map_string(c.addr, c.len);
    auto r = load_vec_until_null(VirtPtr<uint8_t>(c.addr));
    if (c.ok) {
      ASSERT_TRUE(r.is_ok()) << std::hex << c.addr << " " << c.len;
      EXPECT_EQ(r->len(), c.len);
      EXPECT_TRUE(c.len == 0 || ((*r)[0] == 'a' && (*r)[c.len - 1] == 'a'));
    } else {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error(), MemError::NameTooLong);
    }
    EXPECT_EQ(fakevm::state().opened, 1);  // one accessor for the whole load
    expect_chunked(c.addr);
  }
}

TEST_F(Osvm, StringNulAtEndOfMappedPageLoads) {
  // The NUL is the last mapped byte; the page after it is unmapped and never read.
  const uintptr_t page_end = 0x20000;
  map_string(page_end - 100, 99);
  auto r = load_vec_until_null(VirtPtr<uint8_t>(page_end - 100));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->len(), 99u);
  for (const fakevm::Access& a : fakevm::state().reads) EXPECT_LE(a.start + a.len, page_end);
}

TEST_F(Osvm, StringRunningIntoUnmappedFails) {
  fakevm::map(0x1ff00, bytes_of(0x100, 'x'));  // no NUL before the unmapped page at 0x20000
  EXPECT_EQ(load_vec_until_null(VirtPtr<uint8_t>(0x1ff00)).unwrap_err(), MemError::NoAccess);
  EXPECT_EQ(load_vec_until_null(VirtPtr<uint8_t>(0)).unwrap_err(), MemError::NoAccess);
}

TEST_F(Osvm, StringOutOfMemory) {
  map_string(0x10000, 100);
  lib::testing::alloc_fail_after = 1;  // the first chunk fits, growing fails
  EXPECT_EQ(load_vec_until_null(VirtPtr<uint8_t>(0x10000)).unwrap_err(), MemError::NoMemory);
}

// n non-null pointers and a null at addr.
void map_pointers(uintptr_t addr, size_t n) {
  std::vector<uint8_t> b((n + 1) * 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = 0x400000 + i;
    std::memcpy(&b[i * 8], &p, 8);
  }
  fakevm::map(addr, std::move(b));
}

TEST_F(Osvm, PointerArrayLimits) {
  struct Case {
    uintptr_t addr;
    size_t n;
    bool ok;
  } cases[] = {
      {0x10000, 0, true},       {0x10008, 3, true},      {0x10018, 5, true},
      {0x10000, 0x3fff, true},  {0x10008, 0x3fff, true}, {0x10000, 0x4000, false},
      {0x10010, 0x4000, false},
  };
  for (const Case& c : cases) {
    fakevm::reset();
    map_pointers(c.addr, c.n);
    auto r = load_vec_until_null(VirtPtr<uintptr_t>(c.addr));
    if (c.ok) {
      ASSERT_TRUE(r.is_ok()) << std::hex << c.addr << " " << c.n;
      ASSERT_EQ(r->len(), c.n);
      if (c.n) EXPECT_EQ((*r)[c.n - 1], 0x400000 + c.n - 1);
    } else {
      EXPECT_EQ(r.unwrap_err(), MemError::NameTooLong);
    }
    expect_chunked(c.addr);
    for (const fakevm::Access& a : fakevm::state().reads) EXPECT_EQ(a.len % 8, 0u);
  }
}

TEST_F(Osvm, PointerArrayMisaligned) {
  map_pointers(0x10000, 4);
  EXPECT_EQ(load_vec_until_null(VirtPtr<uintptr_t>(0x10004)).unwrap_err(), MemError::InvalidAddr);
  EXPECT_EQ(fakevm::state().opened, 0);
}

}  // namespace
