// Self-tests of the TA context accessors (standard mode, on the runner's scope) and of the
// session context through its accessors on a test user thread (custom mode).
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_ctx.h"
#include "unittest/unittest.h"

namespace {

#define UNITTEST_MODULE "tee_kernel::tee::tee_session::tests_tee_session"

using tee_kernel::TeeSessionCtx;
using tee_kernel::TeeTaCtx;

UNITTEST(test_tee_ta_ctx) {
  auto slot = tee_kernel::current_tee_ta_ctx();
  UT_ASSERT(slot.is_ok());
  uint32_t test_only;
  {
    ksync::RwLockRead<TeeTaCtx> g((*slot)->ctx);
    test_only = g->for_test_only;
  }
  {
    ksync::RwLockWrite<TeeTaCtx> g((*slot)->ctx);
    g->for_test_only = test_only + 1;
  }
  ksync::RwLockRead<TeeTaCtx> g((*slot)->ctx);
  UT_ASSERT_EQ(g->for_test_only, test_only + 1);
  return unittest::TestResult::Ok;
}

UNITTEST(test_with_tee_ta_ctx) {
  auto v = tee_kernel::with_tee_ta_ctx([](const TeeTaCtx& c) { return c.for_test_only; });
  if (v.is_err()) LIB_PANIC("with_tee_ta_ctx failed");
  const uint32_t test_only = *v;
  auto nv = tee_kernel::with_tee_ta_ctx_mut([&](TeeTaCtx& c) {
    c.for_test_only = test_only + 1;
    return c.for_test_only;
  });
  UT_ASSERT(nv.is_ok());
  const uint32_t new_value = *nv;
  UT_ASSERT_EQ(new_value, test_only + 1);
  auto again = tee_kernel::with_tee_ta_ctx([](const TeeTaCtx& c) { return c.for_test_only; });
  UT_ASSERT(again.is_ok());
  UT_ASSERT_EQ(*again, test_only + 1);
  return unittest::TestResult::Ok;
}

// A test process starts with a fresh TA context (the all-zero UUID, no sessions) and its
// thread with an empty session context: handles 1, 2, 3, reuse of the freed one, handle 0
// not found.
UNITTEST_CUSTOM(test_tee_session_ctx_handles) {
  auto uuid = tee_kernel::with_tee_ta_ctx([](const TeeTaCtx& c) { return c.uuid; });
  UT_ASSERT(uuid.is_ok());
  UT_ASSERT(*uuid == tee_kernel::nil_uuid_text());
  auto none = tee_kernel::with_tee_ta_ctx([](const TeeTaCtx& c) { return c.get_session(0); });
  UT_ASSERT(none.is_err() && none.unwrap_err() == tee_kernel::TeeError::ItemNotFound);
  auto zero = tee_kernel::with_tee_ta_ctx([](const TeeTaCtx& c) { return c.for_test_only; });
  UT_ASSERT(zero.is_ok());
  UT_ASSERT_EQ(*zero, 0u);

  auto add = [] {
    return tee_kernel::with_tee_session_ctx_mut(
        [](TeeSessionCtx& s) { return s.add_object(tee_kernel::TeeObjRef::make()); });
  };
  UT_ASSERT_EQ(*add(), 1u);
  UT_ASSERT_EQ(*add(), 2u);
  UT_ASSERT_EQ(*add(), 3u);
  auto del =
      tee_kernel::with_tee_session_ctx_mut([](TeeSessionCtx& s) { return s.delete_object(2); });
  UT_ASSERT(del.is_ok());
  UT_ASSERT_EQ(*add(), 2u);
  auto h0 =
      tee_kernel::with_tee_session_ctx([](const TeeSessionCtx& s) { return s.get_object(0); });
  UT_ASSERT(h0.is_err() && h0.unwrap_err() == tee_kernel::TeeError::ItemNotFound);
  auto deadline = tee_kernel::with_tee_session_ctx(
      [](const TeeSessionCtx& s) { return s.cancel_time.seconds; });
  UT_ASSERT(deadline.is_ok());
  UT_ASSERT_EQ(*deadline, 0xFFFFFFFFu);
  return unittest::TestResult::Ok;
}

}  // namespace
