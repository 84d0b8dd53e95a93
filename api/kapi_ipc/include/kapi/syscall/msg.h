// System V message queues without kernel state, so host tests run them: Linux's records,
// a queue with its messages by type, msgrcv's choice of a message, and the registry of
// queues by key and id. The calls are in src/syscall/ipc.cc.
//
// Locks: the registry, then a queue's mutex (the handlers mostly take a reference to the
// queue and drop the registry first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/ipc.h"
#include "kerrno/kerror.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/vec.h"
#include "lib/vec_deque.h"

namespace kapi::syscall::msg {

using kcore::ipc::IpcPerm;
using kerrno::KResult;

inline constexpr size_t kMsgMax = 8192;
inline constexpr uint64_t kMsgMnb = 16384;
inline constexpr size_t kMsgMni = 32000;

inline constexpr uint32_t kMsgNoerror = 0x1000;
inline constexpr uint32_t kMsgExcept = 0x2000;
inline constexpr uint32_t kMsgCopy = 0x4000;
inline constexpr int32_t kMsgStat = 11;
inline constexpr int32_t kMsgInfo = 12;
inline constexpr int32_t kMsgStatAny = 13;

// The first 104 bytes of Linux's msqid64_ds (120 bytes; the tail is reserved and never
// touched).
struct MsqidDs {
  IpcPerm msg_perm;
  int64_t msg_stime = 0;
  int64_t msg_rtime = 0;
  int64_t msg_ctime = 0;
  uint64_t msg_cbytes = 0;
  uint64_t msg_qnum = 0;
  uint64_t msg_qbytes = 0;
  int32_t msg_lspid = 0;
  int32_t msg_lrpid = 0;
};
static_assert(sizeof(MsqidDs) == 104);

// Linux's msginfo.
struct MsgInfo {
  int32_t msgpool = 0;
  int32_t msgmap = 0;
  int32_t msgmax = 0;
  int32_t msgmnb = 0;
  int32_t msgmni = 0;
  int32_t msgssz = 0;
  int32_t msgtql = 0;
  uint16_t msgseg = 0;
  uint16_t pad_ = 0;
};
static_assert(sizeof(MsgInfo) == 32);

struct Message {
  lib::Vec<uint8_t> data;
  int64_t mtype = 0;
};

// Where a message sits: its type and its place among that type's messages.
struct MsgPos {
  int64_t mtype;
  size_t index;
};

class MessageQueue {
 public:
  // A new queue: mode = msgflg's permission bits, ctime = now, lspid = lrpid = pid, the
  // default byte limit.
  MessageQueue(int32_t key, uint32_t msgflg, int32_t pid, int64_t now);

  MsqidDs& msqid_ds() { return msqid_ds_; }
  const MsqidDs& msqid_ds() const { return msqid_ds_; }
  size_t total_bytes() const { return total_bytes_; }
  bool mark_removed() const { return mark_removed_; }
  void set_mark_removed() { mark_removed_ = true; }

  // Whether a text of len bytes finds no room (bytes or message count past msg_qbytes).
  bool is_full(size_t len) const;
  // Appends to its type's list; StorageFull past msg_qbytes, NoMemory for the list.
  KResult<void> enqueue_message(Message m);

  lib::Option<MsgPos> find_first_message() const;
  lib::Option<MsgPos> find_message_by_type(int64_t t) const;
  lib::Option<MsgPos> find_message_less_equal(int64_t t) const;
  lib::Option<MsgPos> find_message_not_equal(int64_t t) const;
  // Counted by type in ascending order, then in arrival order.
  lib::Option<MsgPos> get_message_by_index(uint64_t index) const;
  size_t get_total_message_count() const;
  const Message& at(MsgPos p) const;
  // Removes the message and counts it out; none there: nothing.
  lib::Option<Message> remove_message_by_type_and_index(int64_t mtype, size_t index);

 private:
  MsqidDs msqid_ds_;
  lib::OrderedMap<int64_t, lib::VecDeque<Message>> messages_;
  size_t total_bytes_ = 0;
  bool mark_removed_ = false;
};

// msgrcv's choice for msgtyp and msgflg (MSG_COPY: msgtyp as an index; 0: the lowest type
// present; negative: the lowest type up to -msgtyp, INT64_MIN counting as INT64_MAX;
// positive: that type, or with MSG_EXCEPT the lowest other type).
lib::Option<MsgPos> select_message(const MessageQueue& q, int64_t msgtyp, uint32_t msgflg);

// What msgrcv takes: the message and the number of text bytes it copies.
struct RecvPlan {
  MsgPos pos;
  size_t len;
};
// msgrcv's checks in order: MSG_COPY without IPC_NOWAIT or with MSG_EXCEPT and a size
// above SSIZE_MAX are InvalidInput; no matching message ENOMSG; a longer text than msgsz
// without MSG_NOERROR E2BIG.
KResult<RecvPlan> plan_receive(const MessageQueue& q, uint64_t msgsz, int64_t msgtyp,
                               uint32_t msgflg);

using MessageQueueRef = lib::Arc<ksync::Mutex<MessageQueue>>;

class MsgManager {
 public:
  constexpr MsgManager() = default;

  size_t len() const { return msqid_queues_.len(); }
  lib::Option<int32_t> msqid_of_key(int32_t key) const;
  lib::Option<MessageQueueRef> queue(int32_t msqid) const;
  // Registers the queue under id and, unless private, key; NoMemory changes nothing.
  KResult<void> insert(int32_t key, int32_t msqid, MessageQueueRef q);
  // Every key mapping to the id, then the id with its queue.
  void remove_msqid(int32_t msqid);
  // Text bytes over the queues not marked removed (locks each queue in turn).
  size_t total_bytes() const;
  // MSG_STAT's index: a queue's id is its index as well (ids are never reused), so the
  // queue under id `index` unless it is marked removed.
  lib::Option<std::pair<int32_t, MessageQueueRef>> active_at(int64_t index) const;
  // The highest index in use (MSG_INFO's and IPC_INFO's answer); 0 without queues.
  int32_t highest_index() const;

 private:
  lib::OrderedMap<int32_t, int32_t> key_msqid_;
  lib::OrderedMap<int32_t, MessageQueueRef> msqid_queues_;
};

}  // namespace kapi::syscall::msg
