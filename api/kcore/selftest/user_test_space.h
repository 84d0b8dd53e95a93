// The address space the user-mode self-tests run in: the user programs' code page, a
// data page, a lazily filled area, a stack and the last page of user space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/userspace.h"
#include "klogger/klogger.h"
#include "memspace/aspace.h"
#include "test_process.h"
#include "unittest/unittest.h"

extern "C" const uint8_t user_programs_start[], user_programs_end[];

namespace osvm::testing {

inline constexpr uintptr_t CODE = 0x400000;  // the programs, READ | EXECUTE
inline constexpr uintptr_t DATA = 0x600000;  // one page, READ | WRITE, present
inline constexpr uintptr_t LAZY = 0x700000;  // four pages, READ | WRITE, not populated
inline constexpr uintptr_t LAZY_SIZE = 0x4000;
inline constexpr uintptr_t STACK_TOP = 0x7fff0000;      // one page below, READ | WRITE
inline constexpr uintptr_t LAST_PAGE = 0x7ffffffff000;  // READ | WRITE, present
inline constexpr uintptr_t UNMAPPED = 0x10000000;

// The user address of a program's label.
inline uintptr_t uaddr(const uint8_t* label) {
  return CODE + uintptr_t(label - user_programs_start);
}

memspace::AddrSpaceRef make_test_space();

// Runs body(space) as a thread of a fresh test space and returns its result.
template <class F>
unittest::TestResult in_test_space(F&& body) {
  memspace::AddrSpaceRef space = make_test_space();
  unittest::TestResult r = unittest::TestResult::Failed;
  (void)run_in_space(space, [&] { r = body(space); });
  return r;
}

// `run` until it returns something other than an interrupt.
inline kcpu::userspace_common::ReturnReason run_skip_irq(kcpu::x86_64::userspace::UserContext& c) {
  for (;;) {
    auto r = c.run();
    if (r.tag() != kcpu::userspace_common::ReturnReason::Tag::Interrupt) return r;
  }
}

}  // namespace osvm::testing

// Fails the test, printing the reason, unless `r` has tag `t`.
#define UT_ASSERT_REASON(r, t)                                             \
  do {                                                                     \
    if ((r).tag() != (t)) {                                                \
      (void)::klogger::print_fmt("unexpected return reason: {:?}\n", (r)); \
      UT_ASSERT((r).tag() == (t));                                         \
    }                                                                      \
  } while (0)
