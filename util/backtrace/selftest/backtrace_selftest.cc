// In-kernel checks of back traces on the kernel's own stack and debug sections: they
// need start-up's `backtrace::init` and the image's loaded DWARF sections.
#include "backtrace/backtrace.h"
#include "lib/fmt.h"
#include "lib/string.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "backtrace::tests"

using unittest::TestResult;

namespace {

[[gnu::noinline]] backtrace::Backtrace probe_capture() {
  auto bt = backtrace::Backtrace::capture();
  asm volatile("" ::: "memory");  // no tail call: the probe's frame is the first one
  return bt;
}

}  // namespace

UNITTEST(capture_stays_on_the_current_stack) {
  UT_ASSERT(backtrace::CONFIG.get().is_some());
  auto bt = probe_capture();
  UT_ASSERT(bt.frames().size() >= 2);
  uintptr_t lo, hi;
  if (__Backtrace_current_stack_bounds(&lo, &hi)) {
    for (const auto& f : bt.frames()) UT_ASSERT(f.fp >= lo && f.fp < hi);
  }
  for (size_t i = 1; i < bt.frames().size(); ++i)
    UT_ASSERT(bt.frames()[i].fp > bt.frames()[i - 1].fp);
  return TestResult::Ok;
}

UNITTEST(first_frame_names_the_caller_of_capture) {
  auto bt = probe_capture();
  UT_ASSERT(bt.frames().size() >= 1);
  lib::String text = lib::format(
      "{}", backtrace::Backtrace(lib::Vec<backtrace::Frame>::from_slice(bt.frames().slice(0, 1))));
  // "Backtrace:\n   0: (anonymous namespace)::probe_capture()\n            at
  // .../backtrace_selftest.cc:..."
  UT_ASSERT(text.as_str().contains("   0: (anonymous namespace)::probe_capture()\n"));
  UT_ASSERT(text.as_str().contains("backtrace_selftest.cc:"));
  return TestResult::Ok;
}
