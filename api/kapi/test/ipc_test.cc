// System V message queues and the shared-memory registry: the records against the host's
// <sys/ipc.h>, <sys/msg.h> and <sys/shm.h>, msgrcv's choice of a message, full queues, the
// registries and the two-way map.
#include "kcore/ipc.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "kapi/syscall/msg.h"
#include "kcore/shm.h"

namespace kapi::syscall::msg {
namespace {

using kcore::ipc::IpcPerm;
using kcore::shm::ShmidDs;
using kerrno::KError;
using kerrno::KErrorKind;

// The records are prefixes of Linux's, field for field.
static_assert(offsetof(IpcPerm, key) == offsetof(ipc_perm, __key) &&
              offsetof(IpcPerm, uid) == offsetof(ipc_perm, uid) &&
              offsetof(IpcPerm, gid) == offsetof(ipc_perm, gid) &&
              offsetof(IpcPerm, cuid) == offsetof(ipc_perm, cuid) &&
              offsetof(IpcPerm, cgid) == offsetof(ipc_perm, cgid) &&
              offsetof(IpcPerm, mode) == offsetof(ipc_perm, mode) &&
              offsetof(IpcPerm, seq) == offsetof(ipc_perm, __seq) &&
              sizeof(IpcPerm) == sizeof(ipc_perm));
// MsqidDs ends after msg_lrpid, while the host's record has 16 more reserved bytes. A copy of
// sizeof(MsqidDs) therefore fills only the first 104 of a caller's 120 bytes.
static_assert(offsetof(MsqidDs, msg_stime) == offsetof(msqid_ds, msg_stime) &&
              offsetof(MsqidDs, msg_rtime) == offsetof(msqid_ds, msg_rtime) &&
              offsetof(MsqidDs, msg_ctime) == offsetof(msqid_ds, msg_ctime) &&
              offsetof(MsqidDs, msg_cbytes) == offsetof(msqid_ds, __msg_cbytes) &&
              offsetof(MsqidDs, msg_qnum) == offsetof(msqid_ds, msg_qnum) &&
              offsetof(MsqidDs, msg_qbytes) == offsetof(msqid_ds, msg_qbytes) &&
              offsetof(MsqidDs, msg_lspid) == offsetof(msqid_ds, msg_lspid) &&
              offsetof(MsqidDs, msg_lrpid) == offsetof(msqid_ds, msg_lrpid) &&
              sizeof(MsqidDs) == 104 && sizeof(msqid_ds) == 120);
static_assert(offsetof(MsgInfo, msgpool) == offsetof(msginfo, msgpool) &&
              offsetof(MsgInfo, msgmap) == offsetof(msginfo, msgmap) &&
              offsetof(MsgInfo, msgmax) == offsetof(msginfo, msgmax) &&
              offsetof(MsgInfo, msgmnb) == offsetof(msginfo, msgmnb) &&
              offsetof(MsgInfo, msgmni) == offsetof(msginfo, msgmni) &&
              offsetof(MsgInfo, msgssz) == offsetof(msginfo, msgssz) &&
              offsetof(MsgInfo, msgtql) == offsetof(msginfo, msgtql) &&
              offsetof(MsgInfo, msgseg) == offsetof(msginfo, msgseg) &&
              sizeof(MsgInfo) == sizeof(msginfo));
// The width of shm_nattch is checked on its own because it is the last field: a 4-byte count at
// the same offset would be padded back to 96 bytes and pass the other checks.
static_assert(offsetof(ShmidDs, shm_segsz) == offsetof(shmid_ds, shm_segsz) &&
              offsetof(ShmidDs, shm_atime) == offsetof(shmid_ds, shm_atime) &&
              offsetof(ShmidDs, shm_dtime) == offsetof(shmid_ds, shm_dtime) &&
              offsetof(ShmidDs, shm_ctime) == offsetof(shmid_ds, shm_ctime) &&
              offsetof(ShmidDs, shm_cpid) == offsetof(shmid_ds, shm_cpid) &&
              offsetof(ShmidDs, shm_lpid) == offsetof(shmid_ds, shm_lpid) &&
              offsetof(ShmidDs, shm_nattch) == offsetof(shmid_ds, shm_nattch) &&
              sizeof(ShmidDs::shm_nattch) == sizeof(shmid_ds::shm_nattch) &&
              sizeof(ShmidDs) == 96 && sizeof(shmid_ds) == 112);
// Programs pass these numbers straight in system-call arguments, so they have to equal the host's.
static_assert(kcore::ipc::kIpcCreat == IPC_CREAT && kcore::ipc::kIpcExcl == IPC_EXCL &&
              kcore::ipc::kIpcNowait == IPC_NOWAIT && kcore::ipc::kIpcRmid == IPC_RMID &&
              kcore::ipc::kIpcSet == IPC_SET && kcore::ipc::kIpcStat == IPC_STAT &&
              kcore::ipc::kIpcInfo == IPC_INFO && kMsgNoerror == MSG_NOERROR &&
              kMsgExcept == MSG_EXCEPT && kMsgCopy == MSG_COPY && kMsgStat == MSG_STAT &&
              kMsgInfo == MSG_INFO && kcore::shm::kShmRdonly == SHM_RDONLY);

const KError kENOMSG = KError(linux_sysno::Errno(ENOMSG));

// Builds a message of len bytes, all equal to fill. A failed allocation marks the running test as
// failed but does not stop it, since EXPECT_TRUE goes on to the return.
Message text(int64_t mtype, size_t len, uint8_t fill = 0) {
  Message m;
  m.mtype = mtype;
  EXPECT_TRUE(m.data.try_resize(len, fill).is_ok());
  return m;
}

// A queue holding types 5, 3, 5 sent in that order (text bytes 1, 2, 3 tell them apart).
MessageQueue queue_535() {
  MessageQueue q(0, 0600, 1, 0);
  // Each text is as long as its byte value, so the queue holds 1 + 2 + 3 = 6 bytes, the figure the
  // counting test expects.
  EXPECT_TRUE(q.enqueue_message(text(5, 1, 1)).is_ok());
  EXPECT_TRUE(q.enqueue_message(text(3, 2, 2)).is_ok());
  EXPECT_TRUE(q.enqueue_message(text(5, 3, 3)).is_ok());
  return q;
}

TEST(MsgSelect, ChoosesByTypeRules) {
  // Negating this value does not fit in int64_t, so it needs a case of its own. Taken as the bound
  // INT64_MAX it admits both types, and type 3 wins as the lowest.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    // The flags decide how this is read. Without flags, 0 takes the lowest type, a positive number
    // that exact type, and a negative one the lowest type up to its absolute value. MSG_EXCEPT
    // makes it the type to avoid. MSG_COPY makes it a position counted by type and then by
    // arrival, so 0, 1 and 2 give the bytes 2, 1 and 3.
    int64_t msgtyp;
    uint32_t flags;
    int fill;  // the chosen message's byte, 0 for none
  } cases[] = {
      {0, 0, 2},           // the lowest type present, not the oldest message
      {-4, 0, 2},          // the lowest type up to 4
      {-2, 0, 0},          // nothing up to 2
      {-5, 0, 2},          // 3 is lower than 5
      {kMin, 0, 2},        // INT64_MIN counts as INT64_MAX
      {3, MSG_EXCEPT, 1},  // the lowest other type, its first message
      {5, MSG_EXCEPT, 2},  //
      {5, 0, 1},           // that type, first in arrival order
      {4, 0, 0},           //
      {0, MSG_COPY, 2},    // index 0: type 3
      {1, MSG_COPY, 1},    // index 1: the first type-5 message
      {2, MSG_COPY, 3},    //
      {3, MSG_COPY, 0},    // past the end
      {-1, MSG_COPY, 0},   // a huge index
  };
  // One queue serves the whole table because select_message only finds a position; the message
  // stays queued for the next case.
  MessageQueue q = queue_535();
  for (const Case& c : cases) {
    auto pos = select_message(q, c.msgtyp, c.flags);
    if (c.fill == 0) {
      EXPECT_TRUE(pos.is_none()) << c.msgtyp << " " << c.flags;
    } else {
      ASSERT_TRUE(pos.is_some()) << c.msgtyp << " " << c.flags;
      EXPECT_EQ(q.at(*pos).data[0], c.fill) << c.msgtyp << " " << c.flags;
    }
  }
}

// Follows the two steps of a receive: plan_receive picks a message and a length, and
// remove_message_by_type_and_index then takes it out. With msgtyp 0 the type-3 message goes first,
// then the two of type 5 in arrival order, which gives the bytes 2, 1, 3.
TEST(MsgSelect, ReceivingDrainsInTypeOrderAndCounts) {
  MessageQueue q = queue_535();
  EXPECT_EQ(q.msqid_ds().msg_qnum, 3u);
  EXPECT_EQ(q.msqid_ds().msg_cbytes, 6u);
  int order[3];
  for (int& o : order) {
    // The plan is made anew on each pass, since a removal changes which message comes next and may
    // make an earlier position stale.
    auto plan = plan_receive(q, 100, 0, 0);
    ASSERT_TRUE(plan.is_ok());
    // The byte has to be read before the removal, while the position still names this message.
    o = q.at(plan->pos).data[0];
    EXPECT_TRUE(q.remove_message_by_type_and_index(plan->pos.mtype, plan->pos.index).is_some());
  }
  EXPECT_EQ(order[0], 2);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 3);
  EXPECT_EQ(q.msqid_ds().msg_qnum, 0u);
  EXPECT_EQ(q.msqid_ds().msg_cbytes, 0u);
  // The queue's own totals are checked beside the msqid_ds counters, as a removal has to lower
  // both.
  EXPECT_EQ(q.total_bytes(), 0u);
  EXPECT_EQ(q.get_total_message_count(), 0u);
  // No IPC_NOWAIT is passed, yet the empty queue answers ENOMSG at once: plan_receive does not
  // wait, so any waiting is up to its caller.
  EXPECT_EQ(plan_receive(q, 100, 0, 0).error(), kENOMSG);
  EXPECT_TRUE(q.remove_message_by_type_and_index(5, 0).is_none());
}

TEST(MsgSelect, SizeRules) {
  MessageQueue q(0, 0600, 1, 0);
  ASSERT_TRUE(q.enqueue_message(text(7, 10)).is_ok());
  // A 9-byte buffer is too small for the 10-byte text, and without MSG_NOERROR that is an error.
  // The message is not lost: the plans below still find it.
  EXPECT_EQ(plan_receive(q, 9, 0, 0).error(), KError(KErrorKind::ArgumentListTooLong));
  auto cut = plan_receive(q, 4, 0, MSG_NOERROR);
  ASSERT_TRUE(cut.is_ok());
  EXPECT_EQ(cut->len, 4u);
  EXPECT_EQ(plan_receive(q, 10, 0, 0)->len, 10u);
  // The planned length is the smaller of text and buffer, so a larger buffer still gives 10.
  EXPECT_EQ(plan_receive(q, 1000, 0, 0)->len, 10u);
  // As a signed size 2^63 would be negative, so it is refused even though the message would fit.
  EXPECT_EQ(plan_receive(q, uint64_t(1) << 63, 0, 0).error(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(plan_receive(q, 100, 8, 0).error(), kENOMSG);
}

TEST(MsgQueue, FullQueue) {
  MessageQueue q(0, 0600, 1, 0);
  EXPECT_FALSE(q.is_full(kMsgMax));
  ASSERT_TRUE(q.enqueue_message(text(1, kMsgMax)).is_ok());
  ASSERT_TRUE(q.enqueue_message(text(1, kMsgMax)).is_ok());
  // Two texts of kMsgMax use up the default msg_qbytes exactly. One byte more would pass the
  // limit; a size of 0 leaves the sum equal to it and is still allowed.
  EXPECT_TRUE(q.is_full(1));
  EXPECT_FALSE(q.is_full(0));
  EXPECT_EQ(q.enqueue_message(text(1, 1)).error(), KError(KErrorKind::StorageFull));
  // The refused message must leave the counters as they were.
  EXPECT_EQ(q.msqid_ds().msg_qnum, 2u);
  // The message count is bounded by msg_qbytes as well.
  MessageQueue small(0, 0600, 1, 0);
  // With empty texts the byte total stays 0, so only the count can reach this limit of 2. Without
  // that second bound, empty messages could pile up without end.
  small.msqid_ds().msg_qbytes = 2;
  ASSERT_TRUE(small.enqueue_message(text(1, 0)).is_ok());
  ASSERT_TRUE(small.enqueue_message(text(1, 0)).is_ok());
  EXPECT_TRUE(small.is_full(0));
  // A raised limit takes more.
  q.msqid_ds().msg_qbytes = 3 * kMsgMax;
  // Two queued texts and a third make 3 * kMsgMax, equal to the new limit and so not over it.
  EXPECT_FALSE(q.is_full(kMsgMax));
}

// Follows two queues through the registry, one with key 77 and one private. Marking a queue as
// removed and taking it out of the registry are separate steps, and the checks after each show
// what that step alone changes.
TEST(MsgManagerTest, RegistersRemovesAndCounts) {
  MsgManager reg;
  const int32_t a = kcore::ipc::next_ipc_id();
  const int32_t b = kcore::ipc::next_ipc_id();
  // The ids come from a counter outside reg, so the test compares them with each other and does
  // not expect fixed numbers.
  EXPECT_EQ(b, a + 1);
  auto qa = MessageQueueRef::try_make(77, 0600u, 1, 0);
  auto qb = MessageQueueRef::try_make(kcore::ipc::kIpcPrivate, 0600u, 1, 0);
  ASSERT_TRUE(qa.is_ok() && qb.is_ok());
  (*qa)->get_mut().enqueue_message(text(1, 5)).unwrap();
  (*qb)->get_mut().enqueue_message(text(1, 7)).unwrap();
  // The registry shares the queue with qa, so a change made later through qa, such as
  // set_mark_removed, is seen by reg.
  ASSERT_TRUE(reg.insert(77, a, *qa).is_ok());
  ASSERT_TRUE(reg.insert(kcore::ipc::kIpcPrivate, b, *qb).is_ok());
  EXPECT_EQ(reg.msqid_of_key(77), lib::Some(a));
  // IPC_PRIVATE is key 0, and a queue made with it must not be found by key; otherwise a second
  // private request could be given the first one's queue.
  EXPECT_TRUE(reg.msqid_of_key(0).is_none());
  EXPECT_EQ(reg.len(), 2u);
  EXPECT_EQ(reg.total_bytes(), 12u);
  // MSG_STAT's index is the queue's id; MSG_INFO answers the highest.
  EXPECT_EQ(reg.active_at(a)->first, a);
  EXPECT_EQ(reg.active_at(b)->first, b);
  EXPECT_EQ(reg.highest_index(), b);
  (*qa)->get_mut().set_mark_removed();
  // The marked queue's 5 bytes no longer count, leaving 7 of the 12, although its entry is still
  // there until remove_msqid below.
  EXPECT_EQ(reg.total_bytes(), 7u);
  EXPECT_TRUE(reg.active_at(a).is_none());
  EXPECT_EQ(reg.active_at(b)->first, b);
  EXPECT_TRUE(reg.active_at(b + 1).is_none());
  EXPECT_TRUE(reg.active_at(-1).is_none());
  reg.remove_msqid(a);
  // Removing the id has to drop the key as well, or key 77 would lead to an id with no queue.
  EXPECT_TRUE(reg.msqid_of_key(77).is_none());
  EXPECT_TRUE(reg.queue(a).is_none());
  EXPECT_EQ(reg.len(), 1u);
}

}  // namespace
}  // namespace kapi::syscall::msg

namespace kcore::shm {
namespace {

// Runs random inserts and removals on the map and on a model of two std::maps, fwd and rev, that
// are kept as exact inverses. After each step both lengths and the lookups of all 24 possible keys
// and values are compared.
TEST(BiBTreeMapTest, MatchesTwoStdMapsOnRandomSequences) {
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    BiBTreeMap<int32_t, int32_t> map;
    std::map<int32_t, int32_t> fwd, rev;
    for (int step = 0; step < 400; ++step) {
      // Keys and values come from just 24 numbers, so that steps often meet a key or value already
      // in use.
      const int32_t k = int32_t(rng() % 24), v = int32_t(rng() % 24);
      switch (rng() % 3) {
        case 0: {
          ASSERT_TRUE(map.insert(k, v).is_ok());
          // An insert first evicts the pair with the same key, then the pair with the same value.
          // With 1-5 and 2-6 present, inserting 1-6 removes both, so the length falls from 2 to 1.
          // The partner entry is erased first because it is read through the iterator.
          if (auto it = fwd.find(k); it != fwd.end()) rev.erase(it->second), fwd.erase(it);
          // This lookup has to follow the eviction above: if the same pair was already present, it
          // is gone from both maps by now and is not erased twice.
          if (auto it = rev.find(v); it != rev.end()) fwd.erase(it->second), rev.erase(it);
          fwd[k] = v;
          rev[v] = k;
          break;
        }
        case 1: {
          auto got = map.remove_by_key(k);
          auto it = fwd.find(k);
          ASSERT_EQ(got.is_some(), it != fwd.end());
          if (it != fwd.end()) {
            EXPECT_EQ(*got, it->second);
            rev.erase(it->second);
            fwd.erase(it);
          }
          break;
        }
        default: {
          auto got = map.remove_by_value(v);
          auto it = rev.find(v);
          ASSERT_EQ(got.is_some(), it != rev.end());
          if (it != rev.end()) {
            EXPECT_EQ(*got, it->second);
            fwd.erase(it->second);
            rev.erase(it);
          }
        }
      }
      ASSERT_EQ(map.len(), fwd.size());
      // An entry left behind in one direction only would show as a difference here.
      ASSERT_EQ(map.reverse().len(), rev.size());
      for (int32_t x = 0; x < 24; ++x) {
        auto f = map.get_by_key(x);
        auto r = map.get_by_value(x);
        ASSERT_EQ(f.is_some(), fwd.count(x) == 1);
        ASSERT_EQ(r.is_some(), rev.count(x) == 1);
        // Indexing a std::map adds a missing key, which would spoil the model; the check on f
        // limits it to keys that are present.
        if (f) ASSERT_EQ(*f, fwd[x]);
        if (r) ASSERT_EQ(*r, rev[x]);
      }
    }
  }
}

TEST(ShmInnerTest, FlagsSizesAndSet) {
  // An attachment's flags come from shmat's flags alone (root passes the permission bits).
  EXPECT_EQ(mapping_flags_of(0).bits(), 0xbu);
  // Against 0xb for no flags, read-only clears 0x2 and exec sets 0x4; both together give 0xd.
  EXPECT_EQ(mapping_flags_of(kShmRdonly).bits(), 0x9u);
  EXPECT_EQ(mapping_flags_of(kShmExec).bits(), 0xfu);
  EXPECT_EQ(mapping_flags_of(kShmRdonly | kShmExec).bits(), 0xdu);
  EXPECT_EQ(pages_of(0), 0u);
  EXPECT_EQ(pages_of(1), 1u);
  EXPECT_EQ(pages_of(4096), 1u);
  EXPECT_EQ(pages_of(4097), 2u);
  // Rounding this size up to a page wraps around, so the answer is 0 pages. check_new_segment
  // refuses the same size with InvalidInput.
  EXPECT_EQ(pages_of(UINT64_MAX), 0u);
  // The mode holds shmget's permission bits; nobody has attached yet.
  ShmInner s(42, 3, 1, 01000 | 0600, 7);
  EXPECT_EQ(s.shmid_ds().shm_segsz, 1u);
  // The mode passed in also carried 01000, the IPC_CREAT bit, which must not be stored.
  EXPECT_EQ(s.shmid_ds().shm_perm.mode, 0600u);
  EXPECT_EQ(s.shmid_ds().shm_cpid, 7);
  EXPECT_EQ(s.shmid_ds().shm_lpid, 0);
  // shm_segsz keeps the 1 byte asked for, while byte_len is the whole page that gets mapped.
  EXPECT_EQ(s.byte_len(), 4096u);
  // Up to the size finds it, 0 included; larger is refused and changes nothing.
  EXPECT_TRUE(s.try_update(0).is_ok());
  EXPECT_TRUE(s.try_update(1).is_ok());
  // The limit is the requested size of 1, not the 4096 bytes of its page.
  EXPECT_EQ(s.try_update(2).error(), kerrno::KError(kerrno::KErrorKind::InvalidInput));
  EXPECT_EQ(s.shmid_ds().shm_lpid, 0);
  // IPC_SET changes only the owner, the permission bits (as flags) and ctime.
  ShmidDs ds;
  // Fills the whole record with junk, so that a field set_from should leave alone, such as the key
  // or the size, would show a wrong value in the checks below.
  std::memset(&ds, 0x5a, sizeof ds);
  ds.shm_perm.uid = 5;
  ds.shm_perm.gid = 6;
  ds.shm_perm.mode = 0100400;
  s.set_from(ds, 1234);
  EXPECT_EQ(s.shmid_ds().shm_perm.uid, 5u);
  EXPECT_EQ(s.shmid_ds().shm_perm.gid, 6u);
  // From 0100400 only the permission bits 0400 are taken.
  EXPECT_EQ(s.shmid_ds().shm_perm.mode, 0400u);
  // Removal while attached shows as SHM_DEST in the mode.
  s.set_rmid();
  EXPECT_EQ(s.shmid_ds().shm_perm.mode, kShmDest | 0400u);
  EXPECT_EQ(s.shmid_ds().shm_ctime, 1234);
  EXPECT_EQ(s.shmid_ds().shm_segsz, 1u);
  EXPECT_EQ(s.shmid_ds().shm_cpid, 7);
  EXPECT_EQ(s.shmid_ds().shm_perm.key, 42);
  EXPECT_EQ(s.shmid_ds().shm_nattch, 0u);
}

// fork: the child holds each of the parent's attachments (counted, lpid the parent), may
// detach its copy, and a segment removed while both hold it goes with the last of them.
TEST(ShmManagerTest, ForkInheritsAttachments) {
  ShmManager reg;
  auto a = ShmInnerRef::try_make(21, 5, 4096u, 0600u, 100u);
  auto b = ShmInnerRef::try_make(0, 6, 8192u, 0600u, 100u);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  ASSERT_TRUE(reg.insert_shmid_inner(5, *a).is_ok());
  ASSERT_TRUE(reg.insert_shmid_inner(6, *b).is_ok());
  const VirtAddr at1(0x10000), at2(0x20000), at3(0x40000);
  for (auto [id, at, seg] :
       {std::tuple(5, at1, *a), std::tuple(5, at3, *a), std::tuple(6, at2, *b)}) {
    // An attachment is recorded in two places: the registry maps process and address to the
    // segment id, and the segment keeps the range and the count. Tests that attach or detach by
    // hand have to update both.
    ASSERT_TRUE(reg.insert_shmid_vaddr(100, id, at).is_ok());
    seg->get_mut()
        .attach_process(100, VirtAddrRange(at, at + seg->get_mut().byte_len()), 1)
        .unwrap();
  }
  EXPECT_EQ(reg.highest_index(), 6);
  EXPECT_EQ(reg.segment_at(5)->first, 5);
  EXPECT_TRUE(reg.segment_at(7).is_none());
  // A process without attachments passes nothing on.
  ASSERT_TRUE(reg.inherit_process(300, 301, 2).is_ok());
  EXPECT_FALSE(reg.has_process(301));
  ASSERT_TRUE(reg.inherit_process(100, 200, 3).is_ok());
  // The parent holds the first segment twice and the second once, so copying its attachments
  // raises the counts from 2 to 4 and from 1 to 2.
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 4u);
  EXPECT_EQ((*b)->get_mut().shmid_ds().shm_nattch, 2u);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_lpid, 100);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_atime, 3);
  EXPECT_EQ(reg.get_shmid_by_vaddr(200, at3), lib::Some(5));
  // The child's copy lies at the parent's address and has the same size.
  EXPECT_EQ((*b)->get_mut().get_addr_range(200, at2)->size(), 8192u);
  // The child detaches one copy as shmdt does: the parent's stays.
  reg.remove_shmaddr(200, at1);
  (*a)->get_mut().detach_process(200, at1, 4);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 3u);
  EXPECT_TRUE((*a)->get_mut().get_addr_range(100, at1).is_some());
  // Removed while both hold it: the parent's exit leaves it to the child, whose exit frees it.
  (*b)->get_mut().set_rmid();
  reg.clear_proc_shm(100, 5);
  ASSERT_TRUE(reg.get_inner_by_shmid(6).is_some());
  // The parent's exit lowers the count from 2 to 1; the segment is marked for removal but stays
  // registered while the child holds it.
  EXPECT_EQ((*b)->get_mut().shmid_ds().shm_nattch, 1u);
  reg.clear_proc_shm(200, 6);
  EXPECT_TRUE(reg.get_inner_by_shmid(6).is_none());
  // Of the three attachments left, the parent's exit took two and the child's the last. This
  // segment was never marked, so it stays registered with a count of 0.
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 0u);
  EXPECT_EQ(reg.segments(), 1u);
}

TEST(ShmManagerTest, AttachmentsByProcessAndExit) {
  ShmManager reg;
  auto a = ShmInnerRef::try_make(11, 1, 4096u, 0600u, 100u);
  auto b = ShmInnerRef::try_make(12, 2, 8192u, 0600u, 100u);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  ASSERT_TRUE(reg.insert_shmid_inner(1, *a).is_ok());
  ASSERT_TRUE(reg.insert_shmid_inner(2, *b).is_ok());
  // One page for the 4096-byte segment and two for the 8192-byte one.
  EXPECT_EQ(reg.total_pages(), 3u);
  ASSERT_TRUE(reg.insert_key_shmid(11, 1).is_ok());
  ASSERT_TRUE(reg.insert_key_shmid(12, 2).is_ok());
  const VirtAddr at1(0x10000), at2(0x20000);
  // Process 100 attaches both, process 200 the first.
  ASSERT_TRUE(reg.insert_shmid_vaddr(100, 1, at1).is_ok());
  ASSERT_TRUE(reg.insert_shmid_vaddr(100, 2, at2).is_ok());
  ASSERT_TRUE(reg.insert_shmid_vaddr(200, 1, at2).is_ok());
  (*a)->get_mut().attach_process(100, VirtAddrRange(at1, at1 + 4096), 1).unwrap();
  (*b)->get_mut().attach_process(100, VirtAddrRange(at2, at2 + 8192), 1).unwrap();
  (*a)->get_mut().attach_process(200, VirtAddrRange(at2, at2 + 4096), 1).unwrap();
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 2u);
  // Addresses are looked up per process: at2 leads to segment 2 in process 100 and to segment 1 in
  // process 200.
  EXPECT_EQ(reg.get_shmid_by_vaddr(100, at2), lib::Some(2));
  EXPECT_EQ(reg.get_shmid_by_vaddr(200, at2), lib::Some(1));
  EXPECT_TRUE(reg.get_shmid_by_vaddr(100, at1 + 4096).is_none());
  EXPECT_TRUE(reg.get_shmid_by_vaddr(300, at1).is_none());
  // Detaching the last address drops the process's map.
  reg.remove_shmaddr(200, at2);
  EXPECT_FALSE(reg.has_process(200));
  (*a)->get_mut().detach_process(200, at2, 2);
  // The second segment is marked for removal; process 100's exit detaches both and takes
  // the marked one away with its key.
  (*b)->get_mut().set_rmid();
  reg.clear_proc_shm(100, 3);
  EXPECT_FALSE(reg.has_process(100));
  EXPECT_TRUE(reg.get_inner_by_shmid(2).is_none());
  EXPECT_TRUE(reg.get_shmid_by_key(12).is_none());
  ASSERT_TRUE(reg.get_inner_by_shmid(1).is_some());
  // Process 200 left earlier and process 100 just now, so the count is 0, but only a segment
  // marked for removal goes away at that point.
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 0u);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_dtime, 3);
  EXPECT_EQ(reg.get_shmid_by_key(11), lib::Some(1));
  EXPECT_EQ(reg.segments(), 1u);
  // The removed segment gives back its two pages.
  EXPECT_EQ(reg.total_pages(), 1u);
  reg.clear_proc_shm(100, 4);  // nothing left: nothing happens
  // One process may attach a segment twice: each attachment counts and goes on its own.
  const VirtAddr at3(0x30000);
  ASSERT_TRUE(reg.insert_shmid_vaddr(300, 1, at1).is_ok());
  ASSERT_TRUE(reg.insert_shmid_vaddr(300, 1, at3).is_ok());
  (*a)->get_mut().attach_process(300, VirtAddrRange(at1, at1 + 4096), 5).unwrap();
  (*a)->get_mut().attach_process(300, VirtAddrRange(at3, at3 + 4096), 5).unwrap();
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 2u);
  EXPECT_EQ(reg.get_shmid_by_vaddr(300, at3), lib::Some(1));
  reg.remove_shmaddr(300, at3);
  (*a)->get_mut().detach_process(300, at3, 6);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 1u);
  EXPECT_TRUE((*a)->get_mut().get_addr_range(300, at1).is_some());
  EXPECT_TRUE((*a)->get_mut().get_addr_range(300, at3).is_none());
  // Two addresses may lead to the same id, so dropping at3 must leave at1. A one-to-one map such
  // as BiBTreeMap could not hold both, as its second insert would evict the first.
  EXPECT_EQ(reg.get_shmid_by_vaddr(300, at1), lib::Some(1));
  reg.clear_proc_shm(300, 7);
  EXPECT_EQ((*a)->get_mut().shmid_ds().shm_nattch, 0u);
  reg.remove_shmid(1);
  EXPECT_EQ(reg.segments(), 0u);
  // remove_shmid gives back the pages too, not just the entry.
  EXPECT_EQ(reg.total_pages(), 0u);
}

// A new segment's checks, in Linux's order, over a 2 GiB machine (524288 pages).
TEST(ShmManagerTest, NewSegmentBounds) {
  using kcore::shm::check_new_segment;
  using kerrno::KError;
  using kerrno::KErrorKind;
  struct Case {
    // size is in bytes, total in pages already taken by other segments. In the row with the
    // largest total, adding one page wraps to 0, which must not pass for a small sum.
    uint64_t size, total;
    // The number of existing segments: with 4096 present, one more is refused.
    size_t segments;
    // Lifts the RAM bound only; a size of 2^63 is still refused with it set.
    bool noreserve;
    lib::Option<KErrorKind> err;
  };
  // ram counts 4 KiB pages: 524288 * 4096 is 2 GiB, so that size just fits. 256 GiB needs 67108864
  // pages and passes only with noreserve.
  const uint64_t ram = 524288, gib = uint64_t{1} << 30;
  const Case cases[] = {
      {1, 0, 0, false, lib::None},
      {2 * gib, 0, 0, false, lib::None},  // exactly RAM
      {0, 0, 0, false, KErrorKind::InvalidInput},
      {~uint64_t{0}, 0, 0, false, KErrorKind::InvalidInput},
      {kcore::shm::kShmMax, 0, 0, false, KErrorKind::InvalidInput},  // past 2^63 - 1
      {uint64_t{1} << 63, 0, 0, true, KErrorKind::InvalidInput},
      {256 * gib, 0, 0, false, KErrorKind::NoMemory},
      {256 * gib, 0, 0, true, lib::None},
      {4096, kcore::shm::kShmAll, 0, false, KErrorKind::StorageFull},
      {4096, ~uint64_t{0}, 0, false, KErrorKind::StorageFull},  // the sum wraps
      {4096, 0, 4096, false, KErrorKind::StorageFull},          // SHMMNI
  };
  for (const Case& c : cases) {
    auto r = check_new_segment(c.size, c.total, c.segments, ram, c.noreserve);
    if (c.err.is_none()) {
      EXPECT_TRUE(r.is_ok()) << c.size;
    } else {
      // An assertion that stops the test, because error() is read next.
      ASSERT_TRUE(r.is_err()) << c.size;
      EXPECT_EQ(r.error(), KError(*c.err)) << c.size;
    }
  }
}

}  // namespace
}  // namespace kcore::shm
