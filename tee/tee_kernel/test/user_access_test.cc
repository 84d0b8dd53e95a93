// User-memory copies over the fake accessor: the range rule, the status codes, duplicates,
// and large copies in pieces with an accessor each.
#include "tee_kernel/user_access.h"

#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "gtest/gtest.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel::user_access {
namespace {

class UserAccess : public ::testing::Test {
 protected:
  void SetUp() override { fakevm::reset(); }
  // Runs after each test: every accessor a copy opened must be closed again, also when the copy
  // failed.
  void TearDown() override { EXPECT_EQ(fakevm::state().open, 0); }
};

TEST_F(UserAccess, BytesRecordsAndWordsRoundTrip) {
  fakevm::map(0x10000, std::vector<uint8_t>(64, 0));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(copy_to_user(0x10000, lib::Slice<const uint8_t>(five, 5)).is_ok());
  // The byte just behind the five must keep its zero, so the copy stops at the length of the
  // source.
  EXPECT_EQ(fakevm::at(0x10005), 0);
  uint8_t back[8] = {};
  // The explicit length 5 decides how much is read, not the 8 bytes of room; back[5] therefore
  // stays 0.
  ASSERT_TRUE(copy_from_user(lib::Slice<uint8_t>(back, 8), 0x10000, 5).is_ok());
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(five, five + 5));
  EXPECT_EQ(back[5], 0);

  ASSERT_TRUE(copy_to_user_u64(0x10008, 0x1122334455667788).is_ok());
  uint64_t v = 0;
  ASSERT_TRUE(copy_from_user_u64(v, 0x10008).is_ok());
  EXPECT_EQ(v, 0x1122334455667788u);
  tee_raw_sys::TeeTime t{7, 999};
  ASSERT_TRUE(copy_to_user_struct(0x10010, t).is_ok());
  tee_raw_sys::TeeTime t2{};
  ASSERT_TRUE(copy_from_user_struct(t2, 0x10010).is_ok());
  EXPECT_EQ(t2, t);

  auto dup = bb_memdup_user(0x10000, 5);
  ASSERT_TRUE(dup.is_ok());
  EXPECT_EQ(std::vector<uint8_t>(dup->begin(), dup->end()), std::vector<uint8_t>(five, five + 5));
  auto dup2 = bb_memdup_user_private(0x10000, 5);
  ASSERT_TRUE(dup2.is_ok());
  EXPECT_EQ(dup2->size(), 5u);
}

TEST_F(UserAccess, CopyToUserWritesTheWholeSource) {
  fakevm::map(0x10000, std::vector<uint8_t>(32, 0));
  uint8_t src[16];
  for (int i = 0; i < 16; i++) src[i] = uint8_t(0x40 + i);
  ASSERT_TRUE(copy_to_user(0x10000, lib::Slice<const uint8_t>(src, 16)).is_ok());
  // The last of the 16 bytes lies at 0x10000 + 15 and holds 0x40 + 15 = 0x4F.
  EXPECT_EQ(fakevm::at(0x1000F), 0x4F);
}

TEST_F(UserAccess, RangeRuleAndCodes) {
  // This is the last page of the user half: 0x7FFFFFFFF000 + 4096 = 0x800000000000. A range may
  // end exactly there, so 4096 bytes pass and 4097 are refused.
  fakevm::map(0x7FFFFFFFF000, std::vector<uint8_t>(4096, 0xAB));
  auto ok = bb_memdup_user(0x7FFFFFFFF000, 4096);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ((*ok)[4095], 0xAB);
  EXPECT_EQ(bb_memdup_user(0x7FFFFFFFF000, 4097).unwrap_err(), TeeError::BadParameters);
  // An empty range is still checked: at 0 it is refused, at a valid address it is empty.
  EXPECT_EQ(bb_memdup_user(0, 0).unwrap_err(), TeeError::BadParameters);
  auto empty = bb_memdup_user(0x7FFFFFFFF000, 0);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty->size(), 0u);
  // An unmapped page faults.
  uint64_t v;
  EXPECT_EQ(copy_from_user_u64(v, 0x20000).unwrap_err(), TeeError::BadParameters);
  EXPECT_EQ(copy_to_user_u64(0x20000, 1).unwrap_err(), TeeError::BadParameters);
  // Not every memory error becomes BadParameters as a fault does; this one maps to Generic.
  EXPECT_EQ(from_mem_error(osvm::MemError::NameTooLong), TeeError::Generic);
  // A range that ends past the user half moves no byte.
  fakevm::state().reads.clear();
  uint8_t buf[0x2000];
  EXPECT_EQ(copy_from_user(lib::Slice<uint8_t>(buf, sizeof(buf)), 0x7FFFFFFFF000, sizeof(buf))
                .unwrap_err(),
            TeeError::BadParameters);
  // The start is mapped, so an empty read list shows that the whole range is checked before the
  // first piece is copied.
  EXPECT_TRUE(fakevm::state().reads.empty());
}

TEST_F(UserAccess, LargeCopiesRunInPieces) {
  const size_t MIB = 1 << 20;
  std::vector<uint8_t> pattern(MIB);
  // The i * 7 part repeats every 256 bytes, so the page number is added to tell pages apart: page
  // p starts with the byte p, from 0 to 255 over the 1 MiB. A piece copied from or to the wrong
  // page would show.
  for (size_t i = 0; i < MIB; i++) pattern[i] = uint8_t(i * 7 + (i >> 12));
  fakevm::map(0x100000, pattern);
  fakevm::state().opened = 0;
  auto dup = bb_memdup_user(0x100000, MIB);
  ASSERT_TRUE(dup.is_ok());
  EXPECT_EQ(std::vector<uint8_t>(dup->begin(), dup->end()), pattern);
  // One accessor per piece. The quotient is the exact count only while CHUNK divides 1 MiB; a
  // remainder would need one more.
  EXPECT_EQ(fakevm::state().opened, int(MIB / CHUNK));
  for (const auto& a : fakevm::state().reads) EXPECT_LE(a.len, CHUNK);

  // Writes alike, ending in a partial piece.
  fakevm::state().writes.clear();
  // CHUNK + 100 bytes make one full piece and a second of 100 bytes that starts at 0x100000 +
  // CHUNK.
  std::vector<uint8_t> out(CHUNK + 100, 0x5A);
  ASSERT_TRUE(copy_to_user(0x100000, lib::Slice<const uint8_t>(out.data(), out.size())).is_ok());
  ASSERT_EQ(fakevm::state().writes.size(), 2u);
  EXPECT_EQ(fakevm::state().writes[1].start, 0x100000 + CHUNK);
  EXPECT_EQ(fakevm::state().writes[1].len, 100u);
  EXPECT_EQ(fakevm::at(0x100000 + CHUNK + 99), 0x5A);
}

TEST_F(UserAccess, BufferAllocation) {
  auto b = bb_alloc(10);
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(b->size(), 10u);
  for (uint8_t x : *b) EXPECT_EQ(x, 0);
  // The buffer is moved into bb_free, so b must not be used afterwards.
  bb_free(std::move(*b));
  EXPECT_EQ(bb_alloc(0)->size(), 0u);
  // Zero makes the very next allocation fail, and -1 switches the failure off again. The setting
  // is global, so it is restored before the result is checked.
  lib::testing::alloc_fail_after = 0;
  auto fail = bb_alloc(100);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(fail.unwrap_err(), TeeError::OutOfMemory);
}

}  // namespace
}  // namespace tee_kernel::user_access
