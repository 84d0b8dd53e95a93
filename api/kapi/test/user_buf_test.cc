/*
 * Exercises the kernel's access to user memory against a simulated address space. A test maps
 * pages at fixed addresses, plants bytes or vector arrays there, runs transfers or loads, and
 * checks the bytes moved, the position left behind and the kind of error. The address space is
 * global state, so the fixture resets it before each test. The cases go from the address range
 * rule through plain and vectored buffers to typed pointers, strings and paths.
 */
#include "kapi/user_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "kapi/user_path.h"

using kapi::mm::IoVec;
using kapi::mm::IoVectorBuf;
using kapi::mm::IoVectorBufIo;
using kapi::mm::UserConstPtr;
using kapi::mm::UserPtr;
using kapi::mm::VmBytes;
using kapi::mm::VmBytesMut;
using kerrno::KErrorKind;

namespace {

// The result must be a failed one whose error maps to a kind, as both are taken without a test
// here.
template <class R>
KErrorKind kind_of(const R& r) {
  return *r.error().to_kind();
}

class UserBufTest : public ::testing::Test {
 protected:
  void SetUp() override { fakevm::reset(); }
  // Runs after the failing transfers too, so an error path that leaves the count raised fails its
  // test.
  void TearDown() override { EXPECT_EQ(fakevm::state().open, 0); }
  // Addresses are those of the simulated memory, not host pointers, so bytes go in one by one
  // through fakevm::at. Callers map the range first.
  void put(uintptr_t at, const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) fakevm::at(at + i) = static_cast<const uint8_t*>(p)[i];
  }
  // 16 is the size of one vector on x86-64: an 8-byte address and an 8-byte length.
  void set_iovs(uintptr_t at, const std::vector<IoVec>& v) { put(at, v.data(), 16 * v.size()); }
};

TEST_F(UserBufTest, RangeRuleAppliesToEmptyTransfers) {
  fakevm::map(0x1000, std::vector<uint8_t>(0x1000, 1));
  // Starts are accepted from 0x1000 to 0x7fffffffffff. A range must not end above 0x800000000000:
  // 0x1000 + 0x7ffffffff001 is one byte over. A length of 0 does not excuse a bad start.
  struct Case {
    uintptr_t start;
    size_t len;
    bool ok;
  } cases[] = {{0x1000, 1, true},          {0x1000, 0, true},
               {0x7fffffffffff, 0, true},  {0xfff, 1, false},
               {0xfff, 0, false},          {0x1000, 0x7ffffffff001, false},
               {0x7fffffffffff, 2, false}, {0x800000000000, 0, false},
               {0x800000001000, 1, false}, {0, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(osvm::check_access(c.start, c.len).is_ok(), c.ok) << std::hex << c.start;
  }
  uint8_t b[1];
  // Building the buffer reports nothing; the bad address shows at the first read, even one of no
  // bytes.
  VmBytes low(0x800, 0);
  auto r = low.read(lib::MutBytes(b, 0));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(kind_of(r), KErrorKind::BadAddress);
  VmBytes ok(0x1000, 10);
  EXPECT_EQ(*ok.read(lib::MutBytes(b, 0)), 0u);
  EXPECT_EQ(ok.remaining(), 10u);
}

TEST_F(UserBufTest, VmBytesAdvanceAndFailWithoutMoving) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  fakevm::map(0x2000, data);
  VmBytes src(0x2000, 10);
  uint8_t b[6] = {};
  EXPECT_EQ(*src.read(lib::MutBytes(b, 6)), 6u);
  EXPECT_EQ(b[5], 5);
  // Only 4 of the 10 bytes are left, so a request for 6 is cut short, not refused. The first byte
  // is 6, which shows that the source moved on.
  EXPECT_EQ(*src.read(lib::MutBytes(b, 6)), 4u);
  EXPECT_EQ(b[0], 6);
  EXPECT_TRUE(src.is_empty());

  VmBytesMut dst(0x2ff0, 0x40);  // runs off the mapped page
  uint8_t w[0x40] = {};
  auto r = dst.write(lib::Bytes(w, 0x40));
  EXPECT_EQ(kind_of(r), KErrorKind::BadAddress);
  // The failed write leaves the position alone, so the shorter write below starts again at 0x2ff0
  // and fills exactly the 0x10 bytes up to 0x3000.
  EXPECT_EQ(dst.remaining_mut(), 0x40u);
  EXPECT_EQ(*dst.write(lib::Bytes(w, 0x10)), 0x10u);
  EXPECT_EQ(dst.ptr(), 0x3000u);
}

TEST_F(UserBufTest, IoVectorArrays) {
  fakevm::map(0x10000, std::vector<uint8_t>(0x4000, 0));
  // 1025 vectors, a negative length, a total above SSIZE_MAX, a misaligned array.
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, 1025)), KErrorKind::InvalidInput);
  // The count is signed: -1 is an invalid argument, not a huge number of vectors.
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, -1)), KErrorKind::InvalidInput);
  set_iovs(0x10000, {{0x11000, 4}, {0x11000, -1}});
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, 2)), KErrorKind::InvalidInput);
  // A vector that leaves user memory or wraps (checked before the total, as Linux does).
  set_iovs(0x10000, {{0x11000, INT64_MAX}, {0x11000, 1}});
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, 2)), KErrorKind::BadAddress);
  // One bad vector refuses the whole array, even behind a good one: 0xfff is just below the lowest
  // user address.
  set_iovs(0x10000, {{0x11000, 4}, {0xfff, 2}});
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, 2)), KErrorKind::BadAddress);
  // Ends at 0x800000000001, one byte past the end of user memory.
  set_iovs(0x10000, {{0x7ffffffff000, 0x1001}});
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10000, 1)), KErrorKind::BadAddress);
  // An empty vector may point anywhere; the total is cut to MAX_RW_COUNT.
  set_iovs(0x10000, {{0, 0}, {0x100000, 0x60000000}, {0x70000000, 0x60000000}});
  // The lengths add up to 0xc0000000. Neither target is mapped, so building the buffer checks the
  // vectors' ranges and not the memory behind them.
  EXPECT_EQ(IoVectorBuf::new_(0x10000, 3)->len, kapi::mm::MAX_RW_COUNT);
  // Mapped but not aligned to 8 bytes.
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x10004, 1)), KErrorKind::BadAddress);
  // Aligned but not mapped: the array itself is read while the buffer is built.
  EXPECT_EQ(kind_of(IoVectorBuf::new_(0x20000, 1)), KErrorKind::BadAddress);
  // Zero vectors: an empty source.
  auto empty = IoVectorBufIo::new_(0x10000, 0);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty->remaining(), 0u);
}

TEST_F(UserBufTest, IoVectorTransfersSkipEmptyVectors) {
  fakevm::map(0x10000, std::vector<uint8_t>(0x4000, 0));
  // Lengths 3, 0, 5 and 0 make 8 bytes, with an empty vector both between the others and at the
  // end.
  set_iovs(0x10000, {{0x11000, 3}, {0x11100, 0}, {0x11200, 5}, {0x11300, 0}});
  auto io = IoVectorBufIo::new_(0x10000, 4);
  ASSERT_TRUE(io.is_ok());
  EXPECT_EQ(io->remaining(), 8u);
  const uint8_t msg[] = "abcdefgh";
  EXPECT_EQ(*io->write(lib::Bytes(msg, 4)), 4u);
  EXPECT_EQ(io->remaining_mut(), 4u);
  EXPECT_EQ(*io->write(lib::Bytes(msg + 4, 8)), 4u);
  EXPECT_TRUE(io->is_full());
  // The first write of 4 was split: "abc" filled the first vector and 'd' began the third, past
  // the empty one.
  EXPECT_EQ(fakevm::at(0x11002), 'c');
  EXPECT_EQ(fakevm::at(0x11200), 'd');
  EXPECT_EQ(fakevm::at(0x11204), 'h');

  // The first buffer has used up its vectors, so reading back needs a new one over the same array.
  auto rd = IoVectorBufIo::new_(0x10000, 4);
  uint8_t out[16] = {};
  EXPECT_EQ(*rd->read(lib::MutBytes(out, 16)), 8u);
  EXPECT_EQ(std::memcmp(out, "abcdefgh", 8), 0);
  // At the end a read returns 0 and no error, and the trailing empty vector changes nothing.
  EXPECT_EQ(*rd->read(lib::MutBytes(out, 16)), 0u);
}

TEST_F(UserBufTest, IoVectorErrorKeepsBytesAlreadyMoved) {
  fakevm::map(0x10000, std::vector<uint8_t>(0x2000, 0));
  // 0x50000 is a valid user address but not mapped, so the array is accepted and the fault comes
  // only during the transfer.
  set_iovs(0x10000, {{0x11000, 4}, {0x50000, 4}});
  auto io = IoVectorBufIo::new_(0x10000, 2);
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(kind_of(io->write(lib::Bytes(b, 8))), KErrorKind::BadAddress);
  // The call reports the error alone; that the first vector was filled shows only here, as 8 - 4 =
  // 4 bytes remaining.
  EXPECT_EQ(io->remaining_mut(), 4u);
  EXPECT_EQ(fakevm::at(0x11003), 4);
}

TEST_F(UserBufTest, TypedPointersAndStrings) {
  // The 'x' filling holds no NUL, so a string begun past the planted ones runs to the end of the
  // page.
  std::vector<uint8_t> page(0x1000, 'x');
  std::memcpy(page.data(), "hello\0", 6);
  page[0x100] = 0xff;  // not UTF-8: names are bytes
  page[0x101] = 0;
  fakevm::map(0x5000, page);
  EXPECT_EQ(*UserConstPtr<uint8_t>(0x5000).get_as_str(), lib::StrView("hello"));
  EXPECT_EQ(*UserConstPtr<uint8_t>(0x5100).get_as_str(), lib::StrView("\xff"));
  EXPECT_EQ(*kapi::mm::vm_load_string(0x5100), lib::StrView("\xff"));
  // The length leaves out the terminator.
  EXPECT_EQ(*kapi::mm::check_null_terminated<uint8_t>(0x5000), 5u);
  // A string running into unmapped memory, and one past the limit.
  EXPECT_EQ(kind_of(kapi::mm::check_null_terminated<uint8_t>(0x5200)), KErrorKind::BadAddress);
  // All 0x21000 bytes are mapped and none is NUL, so the scan meets the length limit before it
  // meets unmapped memory.
  fakevm::map(0x100000, std::vector<uint8_t>(0x21000, 'y'));
  EXPECT_EQ(kind_of(kapi::mm::check_null_terminated<uint8_t>(0x100000)), KErrorKind::NameTooLong);
  EXPECT_EQ(*kapi::mm::vm_load_string(0x5000), lib::StrView("hello"));

  UserPtr<uint32_t> p(0x5400);
  ASSERT_TRUE(p.write(0xdeadbeef).is_ok());
  EXPECT_EQ(*p.get_as_ref(), 0xdeadbeefu);
  // 0x5401 is mapped, so it is the alignment that is refused; 0x9000 below is aligned but not
  // mapped.
  EXPECT_EQ(kind_of(UserPtr<uint32_t>(0x5401).get_as_ref()), KErrorKind::BadAddress);
  EXPECT_EQ(kind_of(UserPtr<uint32_t>(0x9000).write(1)), KErrorKind::BadAddress);
  // SIZE_MAX / 4 elements of 8 bytes overflow a 64-bit byte count; that must fail and not wrap to
  // another length.
  EXPECT_EQ(kind_of(UserConstPtr<uint64_t>(0x5000).get_as_slice(SIZE_MAX / 4)),
            KErrorKind::BadAddress);
}

// Paths: short ones on the stack, long ones on the heap, the terminator's page may be the
// last mapped one, bytes that are not UTF-8 pass, and unreadable memory is refused.
TEST_F(UserBufTest, UserPaths) {
  std::vector<uint8_t> mem(0x2000, 'x');
  fakevm::map(0x10000, mem);
  // Copies size() + 1 bytes so that the terminator goes along; cases that want none use put.
  auto text = [&](uintptr_t at, const std::string& s) { put(at, s.c_str(), s.size() + 1); };
  struct Case {
    uintptr_t at;
    std::string s;
  };
  // In two cases the NUL falls on the last mapped byte: 0x11ffc + 3 and 0x11fff - 3000 + 3000 are
  // both 0x11fff. A load that reads further than the NUL would fault there.
  const Case cases[] = {
      {0x10000, "/etc/motd"},
      {0x10000, ""},
      {0x10100, std::string(255, 'a')},
      {0x10200, std::string(256, 'b')},
      {0x10400, std::string(1500, 'c') + "/\xc3\xa9"},
      {0x10000, "d\xff/\x80\xfe"},               // not UTF-8
      {0x11ffc, "abc"},                          // the NUL is the mapping's last byte
      {0x10000, std::string(4095, 'd')},         // PATH_MAX with the NUL
      {0x11fff - 3000, std::string(3000, 'e')},  // a long one ending at the mapping's end
  };
  for (const Case& c : cases) {
    text(c.at, c.s);
    kapi::mm::UserPath p;
    ASSERT_TRUE(p.load(c.at).is_ok()) << c.s.size();
    EXPECT_EQ(std::string(p.view().data(), p.view().size()), c.s);
  }
  kapi::mm::UserPath p;
  EXPECT_EQ(*p.load(0x20000).error().to_kind(), KErrorKind::BadAddress);
  put(0x11ff0, "0123456789abcdef", 16);  // runs into the unmapped page
  EXPECT_EQ(*p.load(0x11ff0).error().to_kind(), KErrorKind::BadAddress);
  // The NUL is byte 4097. One character fewer, as in the table above, still loads.
  text(0x10000, std::string(4096, 'f'));  // no NUL within PATH_MAX
  EXPECT_EQ(*p.load(0x10000).error().to_kind(), KErrorKind::NameTooLong);
  // A null pointer is no path; any other goes through load.
  EXPECT_TRUE(p.load_optional(0)->is_none());
  text(0x10000, "/tmp");
  auto some = p.load_optional(0x10000);
  // Two layers: the load can fail, and a load that succeeds can still hold no path.
  ASSERT_TRUE(some.is_ok() && some->is_some());
  EXPECT_EQ(std::string((*some)->data(), (*some)->size()), "/tmp");
  EXPECT_EQ(*p.load_optional(0x20000).error().to_kind(), KErrorKind::BadAddress);
}

}  // namespace
