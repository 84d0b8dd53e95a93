/*
 * Checks the parts of the user context that need no trip to user mode: the address and flag checks
 * applied before entry, the sorting of exceptions into kinds, the return reasons with their debug
 * text, and a new context's registers. The cases are mostly tables of inputs and expected values.
 * run() is not called here, since it uses privileged instructions.
 */
#include "kcpu/userspace.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/string.h"

namespace {

using kcpu::userspace_common::ReturnReason;
using kcpu::x86_64::userspace::ExceptionInfo;
using kcpu::x86_64::userspace::ExceptionKind;
using kcpu::x86_64::userspace::UserContext;
namespace us = kcpu::x86_64::userspace;

// Gives the {:?} form as a std::string, so that a failed comparison prints both texts.
template <class T>
std::string debug(const T& v) {
  const lib::String s = lib::format("{:?}", v);
  return std::string(s.as_str().data(), s.as_str().size());
}

TEST(Userspace, Canonical) {
  // The rows sit on both edges of the non-canonical gap, and some have only part of bits 47 to 63
  // set, such as bit 63 alone, which a check of the top bit would let through.
  struct Case {
    uint64_t addr;
    bool canonical;
  } cases[] = {
      {0, true},
      {0x00007fffffffffff, true},
      {0x0000800000000000, false},
      {0x0000ffffffffffff, false},
      {0x7fff800000000000, false},
      {0xffff7fffffffffff, false},
      {0xffff800000000000, true},
      {0xffffffffffffffff, true},
      {0x8000000000000000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(us::is_canonical(c.addr), c.canonical) << std::hex << c.addr;
}

TEST(Userspace, SanitizeRflags) {
  // The last row sets every bit: IOPL, NT, VM, VIF, VIP and the undefined bits must go, leaving
  // 0x250fd7.
  struct Case {
    uint64_t in, out;
  } cases[] = {
      {0, 0x202},                      // IF and the fixed bit are always set
      {0x3202, 0x202},                 // IOPL 3 becomes 0
      {0x4202, 0x202},                 // NT is the kernel's
      {0x20202, 0x202},                // VM
      {0x180202, 0x202},               // VIF, VIP
      {0x100 | 0x200, 0x302},          // TF stays (single-stepping a program)
      {0x10000, 0x10202},              // RF
      {0x40000 | 0x200000, 0x240202},  // AC, ID
      {0x8d5, 0x8d7 | 0x200},          // arithmetic flags and DF
      {~uint64_t(0), 0x250dd5 | 0x202},
  };
  for (const Case& c : cases) EXPECT_EQ(us::sanitize_rflags(c.in), c.out) << std::hex << c.in;
}

TEST(Userspace, ExceptionKinds) {
  // 17, the alignment check, is expected as Other, not as Misaligned.
  struct Case {
    uint8_t vector;
    ExceptionKind kind;
  } cases[] = {
      {3, ExceptionKind::Breakpoint}, {6, ExceptionKind::IllegalInstruction},
      {17, ExceptionKind::Other},     {13, ExceptionKind::Other},
      {0, ExceptionKind::Other},      {14, ExceptionKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ((ExceptionInfo{0, 0, c.vector}.kind()), c.kind);
  EXPECT_EQ(debug(ExceptionKind::IllegalInstruction), "IllegalInstruction");
}

TEST(Userspace, ReturnReasonForms) {
  using page_table::PagingFlags;
  const ReturnReason pf =
      ReturnReason::page_fault(memaddr::VirtAddr(0x1000), PagingFlags::WRITE | PagingFlags::USER);
  EXPECT_EQ(pf.tag(), ReturnReason::Tag::PageFault);
  // Asking for the payload of another tag gives none instead of reading the wrong one.
  EXPECT_TRUE(pf.as_exception().is_none());
  EXPECT_EQ(pf.as_page_fault()->addr.raw(), 0x1000u);
  EXPECT_EQ(debug(pf), "PageFault { addr: VA:0x1000, access_flags: WRITE | USER }");
  const ReturnReason ex = ReturnReason::exception(ExceptionInfo{0x10, 0x2000, 13});
  EXPECT_TRUE(ex.as_page_fault().is_none());
  EXPECT_EQ(ex.as_exception()->vector, 13);
  // The debug form prints integers in decimal: 0x10 becomes 16 and 0x2000 becomes 8192.
  EXPECT_EQ(debug(ex), "Exception(ExceptionInfo { error_code: 16, cr2: 8192, vector: 13 })");
  EXPECT_EQ(debug(ReturnReason::interrupt()), "Interrupt");
  EXPECT_EQ(debug(ReturnReason::syscall()), "Syscall");
  EXPECT_EQ(debug(ReturnReason::unknown()), "Unknown");
  // Fixes the tag's numeric value, so reordering the enumerators would fail here.
  EXPECT_EQ(uint64_t(ReturnReason::unknown().tag()), 4u);
}

TEST(Userspace, NewContext) {
  const UserContext c = UserContext::make(0x401000, 0x7ffffff000, 7);
  EXPECT_EQ(c.tf.rip, 0x401000u);
  EXPECT_EQ(c.tf.rsp, 0x7ffffff000u);
  // 0x23 is GDT slot 4 and 0x1b below is slot 3, both with privilege level 3.
  EXPECT_EQ(c.tf.cs, 0x23u);
  EXPECT_EQ(c.tf.ss, 0x1bu);
  // make() sets IF alone; the fixed bit 1 is added only when run() sanitizes the flags.
  EXPECT_EQ(c.tf.rflags, 0x200u);
  EXPECT_EQ(c.tf.rdi, 7u);
  EXPECT_EQ(c.tf.rax | c.tf.rcx | c.tf.r11 | c.fs_base | c.gs_base, 0u);
  EXPECT_EQ(alignof(UserContext), 16u);  // rsp0 = its address + 176 must be 16-aligned
}

}  // namespace
