// Handle tables and the TA and session context records.
#include "gtest/gtest.h"
#include "ksignal/undef_libc_signals.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_session.h"

namespace tee_kernel {
namespace {

// Exercises the handle tables a session keeps for objects, enumerators and cipher states, and the
// session map of a TA context. Each test builds its own context or table and checks exact keys, so
// the order of adds and removes inside a test matters. The three helpers return a new record per
// call.
TeeObjRef obj() { return TeeObjRef::make(); }
TeeStorageEnumRef en() { return TeeStorageEnumRef::make(); }
TeeCrypStateRef st() { return TeeCrypStateRef::make(); }

// Object handles are the table key plus one: the first record has key 0 and handle 1.
TEST(TeeSession, ObjectHandlesStartAtOneAndReuseTheLastFreed) {
  TeeSessionCtx s;
  TeeObjRef o1 = obj(), o2 = obj(), o3 = obj();
  EXPECT_EQ(*s.add_object(o1), 1u);
  EXPECT_EQ(*s.add_object(o2), 2u);
  EXPECT_EQ(*s.add_object(o3), 3u);
  auto got = s.get_object(2);
  ASSERT_TRUE(got.is_ok());
  // Compares identity, so a lookup that returned an equal copy would fail here.
  EXPECT_TRUE(lib::Arc<ksync::Mutex<tee_obj>>::ptr_eq(*got, o2));
  ASSERT_TRUE(s.delete_object(2).is_ok());
  EXPECT_EQ(s.get_object(2).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(s.delete_object(2).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(*s.add_object(obj()), 2u);
  // Handle 0 wraps to the largest key.
  EXPECT_EQ(s.get_object(0).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(s.get_object(4).unwrap_err(), TeeError::ItemNotFound);
  // Freed keys chain: the most recent comes back first.
  ASSERT_TRUE(s.delete_object(1).is_ok());
  ASSERT_TRUE(s.delete_object(3).is_ok());
  // Handles 1 and then 3 were freed, so 3 comes back first, then 1. With the chain used up, the
  // next add takes the unused handle 4.
  EXPECT_EQ(*s.add_object(obj()), 3u);
  EXPECT_EQ(*s.add_object(obj()), 1u);
  EXPECT_EQ(*s.add_object(obj()), 4u);
}

TEST(TeeSession, EnumeratorsAndStatesStartAtZero) {
  TeeSessionCtx s;
  // Only peeks: the add that follows still receives key 0.
  EXPECT_EQ(s.next_enum_key(), 0u);
  EXPECT_EQ(*s.add_enum(en()), 0u);
  EXPECT_EQ(*s.add_enum(en()), 1u);
  // An unknown enumerator gives BadParameters on lookup but ItemNotFound on delete.
  EXPECT_EQ(s.get_enum(7).unwrap_err(), TeeError::BadParameters);
  EXPECT_EQ(s.delete_enum(7).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_TRUE(s.delete_enum(0).is_ok());
  // Key 1 is still taken, so the freed 0 is next, not 2.
  EXPECT_EQ(s.next_enum_key(), 0u);

  EXPECT_EQ(s.next_cryp_key(), 0u);
  EXPECT_EQ(*s.add_cryp_state(st()), 0u);
  // States are looked up by the low 32 bits of the handle.
  EXPECT_TRUE(s.get_cryp_state(0x1'00000000).is_ok());
  EXPECT_EQ(s.get_cryp_state(1).unwrap_err(), TeeError::ItemNotFound);
  // Freeing an unknown state gives BadState, where looking one up gives ItemNotFound.
  EXPECT_EQ(s.free_cryp_state(5).unwrap_err(), TeeError::BadState);
  EXPECT_TRUE(s.free_cryp_state(0).is_ok());
}

TEST(TeeSession, TableHoldsAtMost1024Records) {
  HandleTable<TeeObjRef> t;
  for (size_t i = 0; i < HandleTable<TeeObjRef>::MAX_ENTRIES; i++) ASSERT_EQ(*t.insert(obj()), i);
  EXPECT_EQ(t.insert(obj()).unwrap_err(), TeeError::OutOfMemory);
  // In a full table the one freed slot is the only key left to hand out.
  ASSERT_TRUE(t.remove(500).is_some());
  EXPECT_EQ(*t.insert(obj()), 500u);
}

TEST(TeeSession, TableRefusesWhenTheHeapIsShort) {
  HandleTable<TeeObjRef> t;
  TeeObjRef o = obj();
  // The record is made before this switch, so the failure hits the insert's own allocation. The
  // switch is global and is put back before the checks.
  lib::testing::alloc_fail_after = 0;
  auto r = t.insert(o);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(r.unwrap_err(), TeeError::OutOfMemory);
  EXPECT_EQ(t.len(), 0u);
  // The refused insert used up no key: the retry still gets 0.
  EXPECT_EQ(*t.insert(o), 0u);
}

TEST(TeeSession, NewContextsHoldTheirDefaults) {
  TeeSessionCtx s;
  EXPECT_EQ(s.cancel_time.seconds, 0xFFFFFFFFu);
  EXPECT_EQ(s.cancel_time.millis, 0u);
  EXPECT_EQ(s.clnt_id, tee_raw_sys::TEE_Identity{});
  EXPECT_FALSE(s.cancel);
  EXPECT_FALSE(s.cancel_mask);
  EXPECT_EQ(TeeSessionCtx::downcast(s.as_any()), &s);
  EXPECT_EQ(TeeSessionCtx::downcast(s.as_any_mut()), &s);

  TeeTaCtx ta;
  EXPECT_EQ(ta.uuid, nil_uuid_text());
  EXPECT_EQ(ta.session_handle, 0u);
  EXPECT_EQ(ta.get_session(0).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(*ta.add_session({nil_uuid_text(), 7}), 0u);
  EXPECT_EQ(*ta.add_session({nil_uuid_text(), 9}), 1u);
  EXPECT_EQ(ta.get_session(1)->session_id, 9u);
  EXPECT_EQ(ta.get_session(2).unwrap_err(), TeeError::ItemNotFound);
  // The counter wraps at 2^32, replacing an entry of that key.
  ta.session_handle = 0xFFFFFFFF;
  EXPECT_EQ(*ta.add_session({nil_uuid_text(), 11}), 0xFFFFFFFFu);
  // The counter went from 0xFFFFFFFF to 0, so id 12 replaces the entry added first with id 7.
  EXPECT_EQ(*ta.add_session({nil_uuid_text(), 12}), 0u);
  EXPECT_EQ(ta.get_session(0)->session_id, 12u);
}

TEST(TeeSession, OpenSessionsAreCapped) {
  TeeTaCtx ta;
  for (size_t i = 0; i < TeeTaCtx::MAX_OPEN_SESSIONS; i++)
    ASSERT_TRUE(ta.add_session({nil_uuid_text(), uint32_t(i)}).is_ok());
  EXPECT_EQ(ta.add_session({nil_uuid_text(), 0}).unwrap_err(), TeeError::OutOfMemory);
  // After the counter wraps, an existing key is replaced again.
  ta.session_handle = 5;
  // Key 5 is already present, so the full map does not grow and the cap does not refuse it.
  EXPECT_EQ(*ta.add_session({nil_uuid_text(), 55}), 5u);
}

// Another implementation of the interface is not a session context.
struct Other final : kcore::task::TeeSessionCtxTrait {
  uint64_t word = 0;
  const void* as_any() const override { return this; }
  void* as_any_mut() override { return this; }
};
TEST(TeeSession, DowncastRefusesOtherTypes) {
  Other o;
  // The void pointer carries no static type, so downcast itself must tell the two implementations
  // apart.
  EXPECT_EQ(TeeSessionCtx::downcast(o.as_any()), nullptr);
  EXPECT_EQ(TeeSessionCtx::downcast(nullptr), nullptr);
}

}  // namespace
}  // namespace tee_kernel
