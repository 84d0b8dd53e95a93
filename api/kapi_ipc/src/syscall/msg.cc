// Message queues and their registry (no kernel state: host-tested).
#include "kapi/syscall/msg.h"

#include <limits>

#include "linux_sysno/errno.h"

namespace kapi::syscall::msg {

using kerrno::KErrorKind;

// The byte and message counts start at zero from their member defaults; only the permission bits
// of msgflg are kept in the mode.
MessageQueue::MessageQueue(int32_t key, uint32_t msgflg, int32_t pid, int64_t now) {
  msqid_ds_.msg_perm.key = key;
  msqid_ds_.msg_perm.mode = msgflg & kcore::ipc::kIpcModeMask;
  msqid_ds_.msg_ctime = now;
  msqid_ds_.msg_qbytes = kMsgMnb;
  // No message was sent or received yet: both pids are 0 until then (msgctl(2)).
  (void)pid;
}

// One limit bounds both bytes and message count, so empty messages cannot pile up without end.
// Reaching the limit exactly still fits: with 16384 allowed and 16000 held, 384 more bytes pass
// and 385 do not.
bool MessageQueue::is_full(size_t len) const {
  const uint64_t limit = msqid_ds_.msg_qbytes;
  return total_bytes_ + len > limit || msqid_ds_.msg_qnum + 1 > limit;
}

// Only the byte limit is tested here; the bound on the message count is in is_full. The length is
// read first because the message is moved away before the counters need it.
KResult<void> MessageQueue::enqueue_message(Message m) {
  const size_t len = m.data.len();
  if (total_bytes_ + len > msqid_ds_.msg_qbytes) return lib::Err(KErrorKind::StorageFull);
  const int64_t t = m.mtype;
  const bool fresh = !messages_.contains_key(t);
  auto list = messages_.try_get_or_insert_with(t, [] { return lib::VecDeque<Message>(); });
  if (list.is_err()) return lib::Err(KErrorKind::NoMemory);
  if ((*list)->try_emplace_back(std::move(m)).is_err()) {
    // A list made just for this message must go again when the append fails. The find methods
    // return index 0 of a type without looking, so a type may stay in the map only while it has a
    // message.
    if (fresh) messages_.remove(t);
    return lib::Err(KErrorKind::NoMemory);
  }
  total_bytes_ += len;
  msqid_ds_.msg_cbytes += len;
  msqid_ds_.msg_qnum += 1;
  return lib::Ok();
}

lib::Option<MsgPos> MessageQueue::find_first_message() const {
  auto it = messages_.begin();
  if (it == messages_.end()) return lib::None;
  return MsgPos{it.key(), 0};
}

lib::Option<MsgPos> MessageQueue::find_message_by_type(int64_t t) const {
  if (!messages_.contains_key(t)) return lib::None;
  return MsgPos{t, 0};
}

// The map runs in ascending order, so its first key decides alone: with types 3 and 5 held, a
// bound of 4 gives 3 and a bound of 2 gives nothing.
lib::Option<MsgPos> MessageQueue::find_message_less_equal(int64_t t) const {
  auto it = messages_.begin();
  if (it == messages_.end() || it.key() > t) return lib::None;
  return MsgPos{it.key(), 0};
}

// Keys are unique, so at most the first one is skipped and the loop ends by the second.
lib::Option<MsgPos> MessageQueue::find_message_not_equal(int64_t t) const {
  for (auto it = messages_.begin(); it != messages_.end(); ++it)
    if (it.key() != t) return MsgPos{it.key(), 0};
  return lib::None;
}

lib::Option<MsgPos> MessageQueue::get_message_by_index(uint64_t index) const {
  for (auto [t, list] : messages_) {
    if (index < list.len()) return MsgPos{t, size_t(index)};
    // The index becomes relative to the next list. With two messages of type 1 and three of type
    // 5, index 3 turns into 1, the second message of type 5.
    index -= list.len();
  }
  return lib::None;
}

size_t MessageQueue::get_total_message_count() const {
  size_t n = 0;
  for (auto [t, list] : messages_) n += list.len();
  return n;
}

// The position must come from this queue with no removal in between; nothing is checked here.
const Message& MessageQueue::at(MsgPos p) const { return (*messages_.get(p.mtype))[p.index]; }

lib::Option<Message> MessageQueue::remove_message_by_type_and_index(int64_t mtype, size_t index) {
  auto list = messages_.get(mtype);
  if (!list || index >= list->len()) return lib::None;
  lib::Option<Message> m;
  if (index == 0) {
    m = list->pop_front();
  } else {
    // Rare (the calls only take the first of a type): rotate the one out.
    lib::VecDeque<Message>& l = *list;
    // The swaps carry the wanted message to the front and keep the others in arrival order: for
    // index 2, a b c becomes a c b, then c a b, and c is popped.
    for (size_t i = index; i > 0; --i) std::swap(l[i], l[i - 1]);
    m = l.pop_front();
  }
  // Dropping the emptied list keeps the rule that each type in the map has a message.
  if (list->len() == 0) messages_.remove(mtype);
  const size_t len = m->data.len();
  total_bytes_ -= len;
  msqid_ds_.msg_cbytes -= len;
  msqid_ds_.msg_qnum -= 1;
  return m;
}

lib::Option<MsgPos> select_message(const MessageQueue& q, int64_t msgtyp, uint32_t msgflg) {
  if (msgflg & kMsgCopy) {
    // A negative msgtyp turns into a huge unsigned index and so fails the count check below.
    const uint64_t index = static_cast<uint64_t>(msgtyp);
    if (index >= q.get_total_message_count()) return lib::None;
    return q.get_message_by_index(index);
  }
  if (msgtyp == 0) return q.find_first_message();
  if (msgtyp < 0) {
    // The smallest int64_t has no positive counterpart, so negating it would overflow. Otherwise
    // -5 gives a bound of 5.
    const int64_t bound = msgtyp == std::numeric_limits<int64_t>::min()
                              ? std::numeric_limits<int64_t>::max()
                              : -msgtyp;
    return q.find_message_less_equal(bound);
  }
  if (msgflg & kMsgExcept) return q.find_message_not_equal(msgtyp);
  return q.find_message_by_type(msgtyp);
}

KResult<RecvPlan> plan_receive(const MessageQueue& q, uint64_t msgsz, int64_t msgtyp,
                               uint32_t msgflg) {
  // Sizes above the signed maximum show up as negative after the cast.
  if (static_cast<int64_t>(msgsz) < 0) return lib::Err(KErrorKind::InvalidInput);
  auto pos = select_message(q, msgtyp, msgflg);
  if (!pos) return lib::Err(kerrno::KError(linux_sysno::Errno(42)));  // ENOMSG
  const size_t len = q.at(*pos).data.len();
  if (len > msgsz && !(msgflg & kMsgNoerror)) return lib::Err(KErrorKind::ArgumentListTooLong);
  // A 100-byte text with msgsz 40 gets here only with MSG_NOERROR and plans 40 bytes. Nothing is
  // removed; the queue is only read.
  return RecvPlan{*pos, len < msgsz ? len : size_t(msgsz)};
}

lib::Option<int32_t> MsgManager::msqid_of_key(int32_t key) const {
  auto id = key_msqid_.get(key);
  if (!id) return lib::None;
  return *id;
}

lib::Option<MessageQueueRef> MsgManager::queue(int32_t msqid) const {
  auto q = msqid_queues_.get(msqid);
  if (!q) return lib::None;
  // The caller gets its own reference, so the queue outlives its removal from the registry.
  return *q;
}

KResult<void> MsgManager::insert(int32_t key, int32_t msqid, MessageQueueRef q) {
  if (msqid_queues_.try_insert(msqid, std::move(q)).is_err()) return lib::Err(KErrorKind::NoMemory);
  // A private key is never entered in the key map, so such a queue can be found by id only.
  if (key != kcore::ipc::kIpcPrivate && key_msqid_.try_insert(key, msqid).is_err()) {
    // Takes back the id entry, so a failed insert leaves neither map changed.
    msqid_queues_.remove(msqid);
    return lib::Err(KErrorKind::NoMemory);
  }
  return lib::Ok();
}

void MsgManager::remove_msqid(int32_t msqid) {
  // The reference taken out of the map keeps the queue alive while its key is read under its
  // mutex.
  auto q = msqid_queues_.remove(msqid);
  if (!q) return;
  int32_t key;
  {
    ksync::MutexLock<MessageQueue> g(**q);
    key = g->msqid_ds().msg_perm.key;
  }
  auto id = key_msqid_.get(key);
  // The key entry goes only if it still names this id, so a mapping to another queue stays.
  if (id && *id == msqid) key_msqid_.remove(key);
}

size_t MsgManager::total_bytes() const {
  size_t n = 0;
  for (auto [id, q] : msqid_queues_) {
    ksync::MutexLock<MessageQueue> g(*q);
    if (!g->mark_removed()) n += g->total_bytes();
  }
  return n;
}

lib::Option<std::pair<int32_t, MessageQueueRef>> MsgManager::active_at(int64_t index) const {
  // The range is checked before narrowing; otherwise an index of 2^32 would be cut down to 0 and
  // could match a real id.
  if (index < 0 || index > INT32_MAX) return lib::None;
  auto q = msqid_queues_.get(int32_t(index));
  if (!q) return lib::None;
  if (ksync::MutexLock<MessageQueue>(**q)->mark_removed()) return lib::None;
  return std::pair<int32_t, MessageQueueRef>(int32_t(index), *q);
}

int32_t MsgManager::highest_index() const {
  int32_t top = 0;
  // Ids come in ascending order, so the last one visited is the highest.
  for (auto [id, q] : msqid_queues_) top = id;
  return top;
}

}  // namespace kapi::syscall::msg
