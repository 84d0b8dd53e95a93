// System V message queues and shared memory. Nothing here waits: a full queue is EAGAIN
// and a missing message ENOMSG whatever IPC_NOWAIT says. Locks: a registry, then a queue
// or segment, then the caller's address space.
#include "kcore/ipc.h"

#include "kalloc/kalloc.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/msg.h"
#include "kapi/task.h"
#include "kcore/shm.h"
#include "kcore/task.h"
#include "kplat/kplat.h"
#include "kspin/lock_rank.h"
#include "ktask/api.h"
#include "osvm/osvm.h"

namespace kapi::syscall {

using kcore::ipc::kIpcCreat;
using kcore::ipc::kIpcExcl;
using kcore::ipc::kIpcNowait;
using kcore::ipc::kIpcPrivate;
using kcore::shm::ShmInner;
using kcore::shm::ShmManager;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using msg::MessageQueue;
using msg::MsgManager;
using page_table::MappingFlags;

namespace {

constexpr lib::StrView MSG_TARGET = "kapi::syscall::ipc::msg";
constexpr lib::StrView SHM_TARGET = "kapi::syscall::ipc::shm";

// Set up at compile time and not destroyed at exit, so its use does not depend on the order of
// constructors. The rank places it before the queues' own locks.
[[clang::no_destroy]] constinit ksync::Mutex<MsgManager> MSG_MANAGER(
    ksync::raw_init, ksync::MutexRank{kspin::rank::SYSV_REGISTRY});

// Built directly from the errno. sys_msgrcv compares the error of plan_receive with it to
// recognise that no message matched.
const KError ENOMSG_ERR = KError(linux_sysno::Errno::ENOMSG);
const KError EIDRM_ERR = KError(linux_sysno::Errno::EIDRM);

// Resolves the calling task anew on each call, so the reference belongs to the process making the
// system call.
kcore::task::ProcessData& proc_data() {
  return *kcore::task::as_thread(ktask::current()).proc_data();
}
uint32_t current_pid() { return proc_data().proc()->pid(); }
// Whole seconds with the fraction dropped, the unit of the System V time fields.
int64_t now() { return static_cast<int64_t>(kplat::timer::wall_ns() / 1000000000); }

// Copies the whole record; a failing write comes back as an error for the caller to pass on.
template <class T>
KResult<void> copy_to_user(uint64_t addr, const T& v) {
  TRY(osvm::VirtMutPtr<T>(addr).write_vm(v));
  return lib::Ok();
}
template <class T>
KResult<T> copy_from_user(uint64_t addr) {
  return TRY(osvm::VirtPtr<T>(addr).read_vm());
}

// The registry lock ends with this function, but the returned reference keeps the queue alive. It
// may be removed before the caller locks it, so callers have to test mark_removed() once they hold
// its lock.
KResult<msg::MessageQueueRef> find_queue(int32_t msqid) {
  ksync::MutexLock<MsgManager> reg(MSG_MANAGER);
  auto q = reg->queue(msqid);
  if (!q) return lib::Err(KErrorKind::InvalidInput);
  return *q;
}

// IPC_STAT and MSG_STAT's read test: the caller is uid 0, which always passes.
bool may_read(const kcore::ipc::IpcPerm&) { return true; }

}  // namespace

// ---- message queues ----

Outcome KernelHandlers::sys_msgget(int32_t key, int32_t msgflg) {
  KAPI_SYSCALL_ARGS("sys_msgget", "key: {}, msgflg: {:#o}", key, msgflg);
  const uint32_t flg = static_cast<uint32_t>(msgflg);
  // Held to the end of the call, so looking up the key and inserting the new queue are one step.
  // Otherwise two callers with the same key could both create a queue.
  ksync::MutexLock<MsgManager> reg(MSG_MANAGER);
  if (reg->len() >= msg::kMsgMni) return lib::Err(KErrorKind::StorageFull);
  // IPC_PRIVATE skips the lookup, so such a call goes straight to making a new queue even if
  // others were made with that key.
  if (key != kIpcPrivate) {
    if (auto id = reg->msqid_of_key(key)) {
      auto q = reg->queue(*id);
      if (!q) return lib::Err(KErrorKind::NotFound);
      ksync::MutexLock<MessageQueue> g(**q);
      // IPC_RMID marks the queue first and unregisters it in a second step, so a marked queue can
      // still be found here for a moment.
      if (g->mark_removed()) return lib::Err(EIDRM_ERR);
      // IPC_EXCL counts only together with IPC_CREAT; alone it does not stop an existing queue
      // from being returned.
      if ((flg & kIpcCreat) && (flg & kIpcExcl)) return lib::Err(KErrorKind::AlreadyExists);
      return int64_t{*id};
    }
    if (!(flg & kIpcCreat)) return lib::Err(KErrorKind::NotFound);
  }
  const int32_t id = kcore::ipc::next_ipc_id();
  // The permission bits travel in `flg`. The object lock gets a later rank than the registry,
  // matching the order in which this file takes them.
  auto q =
      msg::MessageQueueRef::try_make(ksync::raw_init, ksync::MutexRank{kspin::rank::SYSV_OBJECT},
                                     key, flg, static_cast<int32_t>(current_pid()), now());
  if (q.is_err()) return lib::Err(KErrorKind::NoMemory);
  // The queue becomes reachable for others here, after it is fully built.
  TRY(reg->insert(key, id, std::move(*q)));
  return int64_t{id};
}

Outcome KernelHandlers::sys_msgsnd(int32_t msqid, uint64_t msgp, uint64_t msgsz, int32_t msgflg) {
  KAPI_SYSCALL_ARGS("sys_msgsnd", "msqid: {}, msgp: {:#x}, msgsz: {}, msgflg: {:#x}", msqid, msgp,
                    msgsz, msgflg);
  // Bounds the buffer allocated below, which happens before the queue is asked whether it has
  // room.
  if (msgsz > msg::kMsgMax) return lib::Err(KErrorKind::InvalidInput);
  msg::MessageQueueRef q = TRY(find_queue(msqid));
  // The text is read before the queue is locked: a fault leaves everything as it was.
  const int64_t mtype = TRY(copy_from_user<int64_t>(msgp));
  // Types start at 1 because a receiver uses 0 and negative numbers to select messages in other
  // ways.
  if (mtype < 1) return lib::Err(KErrorKind::InvalidInput);
  msg::Message m;
  m.mtype = mtype;
  if (m.data.try_resize(msgsz).is_err()) return lib::Err(KErrorKind::NoMemory);
  // The text follows the 8-byte type in the caller's buffer: with msgp 0x1000 it starts at 0x1008.
  // msgsz counts the text alone.
  TRY(osvm::read_vm_mem(osvm::VirtPtr<uint8_t>(msgp + 8),
                        lib::Slice<uint8_t>(m.data.data(), m.data.len())));
  ksync::MutexLock<MessageQueue> g(*q);
  // Removed since the lookup (IPC_RMID unregisters a queue at once).
  if (g->mark_removed()) return lib::Err(EIDRM_ERR);
  if (g->is_full(msgsz)) {
    if (!(static_cast<uint32_t>(msgflg) & kIpcNowait))
      KLOG_DEBUG_RATELIMITED(MSG_TARGET,
                             "sys_msgsnd: blocking send not implemented, returning EAGAIN");
    return lib::Err(KErrorKind::WouldBlock);
  }
  // The message is moved into the queue. If that fails, the sender and time fields below keep
  // their old values.
  TRY(g->enqueue_message(std::move(m)));
  g->msqid_ds().msg_lspid = static_cast<int32_t>(current_pid());
  g->msqid_ds().msg_stime = now();
  KLOG_DEBUG_RATELIMITED(MSG_TARGET, "sys_msgsnd: wakeup of waiting receivers not implemented");
  return int64_t{0};
}

Outcome KernelHandlers::sys_msgrcv(int32_t msqid, uint64_t msgp, uint64_t msgsz, int64_t msgtyp,
                                   int32_t msgflg) {
  KAPI_SYSCALL_ARGS("sys_msgrcv", "msqid: {}, msgp: {:#x}, msgsz: {}, msgtyp: {}, msgflg: {:#x}",
                    msqid, msgp, msgsz, msgtyp, msgflg);
  const uint32_t flg = static_cast<uint32_t>(msgflg);
  // MSG_COPY peeks at a message by position, so it demands IPC_NOWAIT and cannot be combined with
  // MSG_EXCEPT, which selects by type.
  if ((flg & msg::kMsgCopy) && (!(flg & kIpcNowait) || (flg & msg::kMsgExcept)))
    return lib::Err(KErrorKind::InvalidInput);
  msg::MessageQueueRef q = TRY(find_queue(msqid));
  // Stays locked until the end, so the position chosen by the plan still names the same message
  // when it is copied and removed.
  ksync::MutexLock<MessageQueue> g(*q);
  if (g->mark_removed()) return lib::Err(EIDRM_ERR);
  // Chooses the message and the number of bytes to deliver but takes nothing out, so a failed plan
  // leaves the queue as it was.
  auto plan = msg::plan_receive(*g, msgsz, msgtyp, flg);
  if (plan.is_err()) {
    if (plan.error() == ENOMSG_ERR && !(flg & msg::kMsgCopy) && !(flg & kIpcNowait))
      KLOG_DEBUG_RATELIMITED(MSG_TARGET,
                             "sys_msgrcv: blocking receive not implemented, returning ENOMSG");
    return lib::Err(plan.error());
  }
  const msg::MsgPos pos = plan->pos;
  const size_t n = plan->len;
  // A reference into the queue, not a copy: it must not be used after the removal below.
  const msg::Message& m = g->at(pos);
  // Both copies come before the removal, so a fault in the caller's buffer leaves the message
  // queued for another receive.
  TRY(copy_to_user<int64_t>(msgp, m.mtype));
  TRY(osvm::write_vm_mem(osvm::VirtMutPtr<uint8_t>(msgp + 8),
                         lib::Slice<const uint8_t>(m.data.data(), n)));
  // A MSG_COPY receive leaves the message in place, yet still records the reader and the time
  // below.
  if (!(flg & msg::kMsgCopy)) {
    if (g->remove_message_by_type_and_index(pos.mtype, pos.index).is_none())
      return lib::Err(ENOMSG_ERR);
  }
  g->msqid_ds().msg_lrpid = static_cast<int32_t>(current_pid());
  g->msqid_ds().msg_rtime = now();
  if (!(flg & msg::kMsgCopy))
    KLOG_DEBUG_RATELIMITED(MSG_TARGET, "sys_msgrcv: wakeup of waiting senders not implemented");
  // Counts the delivered text without the 8-byte type: 20 bytes of text give 20, though 28 bytes
  // were written.
  return static_cast<int64_t>(n);
}

Outcome KernelHandlers::sys_msgctl(int32_t msqid, int32_t cmd, uint64_t buf) {
  KAPI_SYSCALL_ARGS("sys_msgctl", "msqid: {}, cmd: {}, buf: {:#x}", msqid, cmd, buf);
  switch (cmd) {
    // These two commands describe the whole system, so msqid is not looked at.
    case kcore::ipc::kIpcInfo:
    case msg::kMsgInfo: {
      msg::MsgInfo info;
      info.msgmax = msg::kMsgMax;
      info.msgmnb = msg::kMsgMnb;
      info.msgmni = msg::kMsgMni;
      // Both answer the highest index in use.
      int64_t ret = 0;
      {
        // The lock covers gathering the numbers and ends before the copy to the caller, which
        // works from the local record.
        ksync::MutexLock<MsgManager> reg(MSG_MANAGER);
        // MSG_INFO reports current use in these two fields: the number of queues and the bytes
        // held in all of them. IPC_INFO leaves both as the record starts.
        if (cmd == msg::kMsgInfo) {
          info.msgpool = static_cast<int32_t>(reg->len());
          info.msgtql = static_cast<int32_t>(reg->total_bytes());
        }
        ret = reg->highest_index();
      }
      TRY(copy_to_user(buf, info));
      return ret;
    }
    // Here msqid is an index into the registry, not an id. The answer is the id of the queue found
    // there, so a program can list queues by counting up to the highest index.
    case msg::kMsgStat:
    case msg::kMsgStatAny: {
      ksync::MutexLock<MsgManager> reg(MSG_MANAGER);
      auto e = reg->active_at(msqid);
      if (!e) return lib::Err(KErrorKind::InvalidInput);
      ksync::MutexLock<MessageQueue> g(*e->second);
      if (!may_read(g->msqid_ds().msg_perm)) return lib::Err(KErrorKind::PermissionDenied);
      TRY(copy_to_user(buf, g->msqid_ds()));
      return int64_t{e->first};
    }
    case kcore::ipc::kIpcStat:
    case kcore::ipc::kIpcSet:
    case kcore::ipc::kIpcRmid:
      break;
    // Unknown commands are refused before the id is looked up, so they give EINVAL whether or not
    // the queue exists.
    default:
      return lib::Err(KErrorKind::InvalidInput);
  }
  msg::MessageQueueRef q = TRY(find_queue(msqid));
  {
    ksync::MutexLock<MessageQueue> g(*q);
    // Covers all three commands. Of two callers removing the same queue, one that finds the mark
    // already set gets EIDRM here.
    if (g->mark_removed()) return lib::Err(EIDRM_ERR);
    if (cmd == kcore::ipc::kIpcStat) {
      if (!may_read(g->msqid_ds().msg_perm)) return lib::Err(KErrorKind::PermissionDenied);
      TRY(copy_to_user(buf, g->msqid_ds()));
      return int64_t{0};
    }
    if (cmd == kcore::ipc::kIpcSet) {
      // The record is read in full before a field changes, so a fault leaves the queue's
      // attributes as they were.
      const msg::MsqidDs ds = TRY(copy_from_user<msg::MsqidDs>(buf));
      msg::MsqidDs& own = g->msqid_ds();
      own.msg_perm.uid = ds.msg_perm.uid;
      own.msg_perm.gid = ds.msg_perm.gid;
      // Bits outside the permission mask are dropped, so a caller cannot set other bits of the
      // mode word.
      own.msg_perm.mode = ds.msg_perm.mode & kcore::ipc::kIpcModeMask;
      own.msg_qbytes = ds.msg_qbytes;
      own.msg_ctime = now();
      return int64_t{0};
    }
    // IPC_RMID: the queue goes at once with its messages (later calls on the id: EINVAL;
    // a call that already holds the queue sees the mark: EIDRM).
    g->set_mark_removed();
    g->msqid_ds().msg_ctime = now();
  }
  {
    // Taken after the queue's lock was released, since the order is registry before queue and the
    // reverse could deadlock with MSG_STAT. The mark set above turns away callers in the gap
    // between the two locks.
    ksync::MutexLock<MsgManager> reg(MSG_MANAGER);
    reg->remove_msqid(msqid);
  }
  KLOG_DEBUG_RATELIMITED(
      MSG_TARGET,
      "sys_msgctl[kIpcRmid]: wakeup of waiting processes after queue deletion not implemented");
  return int64_t{0};
}

// ---- shared memory ----

Outcome KernelHandlers::sys_shmget(int32_t key, uint64_t size, int32_t shmflg) {
  KAPI_SYSCALL_ARGS("sys_shmget", "key: {}, size: {}, shmflg: {:#o}", key, size, shmflg);
  const uint32_t flg = static_cast<uint32_t>(shmflg);
  const uint32_t pid = current_pid();
  // Held across lookup, limit check and both insertions, so the totals checked still hold when the
  // segment is added, and two callers with one key cannot both create it.
  ksync::MutexLock<ShmManager> reg(kcore::shm::shm_manager());
  if (key != kIpcPrivate) {
    if (auto id = reg->get_shmid_by_key(key)) {
      auto inner = reg->get_inner_by_shmid(*id);
      if (!inner) return lib::Err(KErrorKind::InvalidInput);
      // Tested before the segment is locked or its size looked at, so an exclusive create fails
      // the same way whatever size was asked.
      if ((flg & kIpcCreat) && (flg & kIpcExcl)) return lib::Err(KErrorKind::AlreadyExists);
      ksync::MutexLock<ShmInner> seg(**inner);
      // The segment itself judges the requested size; if it refuses, its error is returned in
      // place of the id.
      TRY(seg->try_update(size));
      return int64_t{*id};
    }
    if (!(flg & kIpcCreat)) return lib::Err(KErrorKind::NotFound);
  }
  // Applies to new segments alone. It weighs the size against what existing segments use and the
  // memory the allocator has, with SHM_NORESERVE passed along.
  TRY(kcore::shm::check_new_segment(size, reg->total_pages(), reg->segments(),
                                    kalloc::global_allocator().total_pages(),
                                    (flg & kcore::shm::kShmNoreserve) != 0));
  const int32_t id = kcore::ipc::next_ipc_id();
  auto inner = kcore::shm::ShmInnerRef::try_make(
      ksync::raw_init, ksync::MutexRank{kspin::rank::SYSV_OBJECT}, key, id, size, flg, pid);
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  // The lock lives for this one statement and is gone before the segment is moved into the
  // registry.
  ksync::MutexLock<ShmInner>(**inner)->shmid_ds_mut().shm_ctime = now();
  TRY(reg->insert_shmid_inner(id, std::move(*inner)));
  // The id and the key are recorded in two steps. If the second fails, the id is taken out again,
  // or a segment would remain that its key cannot find. Private segments have no key to record.
  if (key != kIpcPrivate) {
    if (auto r = reg->insert_key_shmid(key, id); r.is_err()) {
      reg->remove_shmid(id);
      return lib::Err(r.error());
    }
  }
  return int64_t{id};
}

namespace {
// The lowest 64 KiB stay unmapped, as for mmap: a null pointer with an offset still faults.
constexpr uint64_t SHM_MIN_ADDR = 0x10000;
}  // namespace

Outcome KernelHandlers::sys_shmat(int32_t shmid, uint64_t addr, int32_t shmflg) {
  KAPI_SYSCALL_ARGS("sys_shmat", "shmid: {}, addr: {:#x}, shmflg: {:#x}", shmid, addr, shmflg);
  const uint32_t pid = current_pid();
  kcore::task::ProcessData& pd = proc_data();
  // Registry, segment and address space are locked in this order and held together until the end,
  // so a concurrent IPC_RMID or detach cannot act on a half-made attachment.
  ksync::MutexLock<ShmManager> reg(kcore::shm::shm_manager());
  auto inner = reg->get_inner_by_shmid(shmid);
  if (!inner) return lib::Err(KErrorKind::InvalidInput);
  const uint32_t flg = static_cast<uint32_t>(shmflg);
  // An address inside a page is EINVAL unless SHM_RND rounds it down.
  if (addr % kcore::shm::kShmPage != 0 && !(flg & kcore::shm::kShmRnd))
    return lib::Err(KErrorKind::InvalidInput);
  ksync::MutexLock<ShmInner> seg(**inner);
  const MappingFlags flags = kcore::shm::mapping_flags_of(flg);
  ksync::MutexLock<memspace::AddrSpace> space(*pd.aspace());
  const size_t length = seg->byte_len();
  const VirtAddrRange all = space->range();
  // Takes the higher of the address space's own start and the 64 KiB floor.
  const uint64_t low = all.start.raw() > SHM_MIN_ADDR ? all.start.raw() : SHM_MIN_ADDR;
  // Rounds down to a page: with 4 KiB pages 0x12345 becomes 0x12000. An address of 0, meaning any
  // place, is then raised to `low`.
  uint64_t hint = addr & ~uint64_t(kcore::shm::kShmPage - 1);
  if (hint < low) hint = low;
  auto start = space->find_free_area(VirtAddr(hint), length, all, kcore::shm::kShmPage);
  // The second search starts from the bottom, so free room below the hint is found when none is
  // left above it.
  if (!start) start = space->find_free_area(VirtAddr(low), length, all, kcore::shm::kShmPage);
  if (!start) return lib::Err(KErrorKind::NoMemory);
  KLOG_INFO(SHM_TARGET,
            "Process {} alloc shm virt addr start: {:#x}, size: {}, mapping_flags: {:?}", pid,
            start->raw(), length, flags);
  // Set only when this call makes the pages. The segment receives them at the very end, so after a
  // failure on the way it does not keep pages from an attachment that did not happen.
  lib::Option<lib::Arc<memspace::SharedPages>> fresh;
  lib::Arc<memspace::SharedPages> pages;
  // A later attach maps the pages the first one made, which is what makes the memory shared.
  if (auto have = seg->phys_pages()) {
    pages = *have;
  } else {
    // Physical memory is obtained at the first attach, not by shmget, so running out of it can
    // show up here.
    auto made = TRY(memspace::SharedPages::create(length, page_table::PageSize::Size4K));
    auto arc = lib::Arc<memspace::SharedPages>::try_make(std::move(made));
    if (arc.is_err()) return lib::Err(KErrorKind::NoMemory);
    pages = *arc;
    fresh = *arc;
  }
  // Three records must agree from here on: the mapping, the registry's address entry and the
  // segment's attachment. The two failure paths below undo the earlier ones.
  TRY(space->map(*start, length, flags, false, memspace::Backend::new_shared(*start, pages)));
  if (auto r = reg->insert_shmid_vaddr(pid, shmid, *start); r.is_err()) {
    (void)space->unmap(*start, length);
    return lib::Err(r.error());
  }
  if (auto r = seg->attach_process(pid, VirtAddrRange(*start, *start + length), now());
      r.is_err()) {
    // Undone in reverse: the registry's entry first, then the mapping.
    reg->remove_shmaddr(pid, *start);
    (void)space->unmap(*start, length);
    return lib::Err(r.error());
  }
  if (fresh) seg->map_to_phys(std::move(*fresh));
  // The chosen address is the result, and it can differ from the one requested. It is the value
  // shmdt expects.
  return static_cast<int64_t>(start->raw());
}

Outcome KernelHandlers::sys_shmdt(uint64_t shmaddr) {
  KAPI_SYSCALL_ARGS("sys_shmdt", "shmaddr: {:#x}", shmaddr);
  const uint32_t pid = current_pid();
  kcore::task::ProcessData& pd = proc_data();
  ksync::MutexLock<ShmManager> reg(kcore::shm::shm_manager());
  // The lookup uses the caller's pid as well as the address, so a process can detach only its own
  // attachments.
  auto id = reg->get_shmid_by_vaddr(pid, VirtAddr(shmaddr));
  if (!id) return lib::Err(KErrorKind::InvalidInput);
  auto inner = reg->get_inner_by_shmid(*id);
  if (!inner) return lib::Err(KErrorKind::InvalidInput);
  // Carries the decision out of the inner block, so the segment's lock is released before the
  // registry lets go of the segment.
  bool gone;
  {
    ksync::MutexLock<ShmInner> seg(**inner);
    auto range = seg->get_addr_range(pid, VirtAddr(shmaddr));
    if (!range) return lib::Err(KErrorKind::InvalidInput);
    {
      ksync::MutexLock<memspace::AddrSpace> space(*pd.aspace());
      // Unmapping comes before the records change. If it fails, the attachment is still on record
      // and the call can be tried again.
      TRY(space->unmap(range->start, range->size()));
    }
    reg->remove_shmaddr(pid, VirtAddr(shmaddr));
    seg->detach_process(pid, VirtAddr(shmaddr), now());
    // True for the last detach after an IPC_RMID. A segment that was not marked stays, with its
    // contents, even with no process attached.
    gone = seg->rmid() && seg->attached() == 0;
  }
  if (gone) reg->remove_shmid(*id);
  return int64_t{0};
}

Outcome KernelHandlers::sys_shmctl(int32_t shmid, int32_t cmd, uint64_t buf) {
  KAPI_SYSCALL_ARGS("sys_shmctl", "shmid: {}, cmd: {}, buf: {:#x}", shmid, cmd, buf);
  // One registry lock serves all commands, so the segment cannot be unregistered between its
  // lookup and the change.
  ksync::MutexLock<ShmManager> reg(kcore::shm::shm_manager());
  // This command and IPC_INFO describe the whole system and return before shmid is used.
  if (cmd == kcore::shm::kShmInfo) {
    // Every page is resident (no swap); the answer is the highest index in use.
    kcore::shm::ShmInfo info;
    info.used_ids = int32_t(reg->segments());
    info.shm_tot = reg->total_pages();
    info.shm_rss = info.shm_tot;
    TRY(copy_to_user(buf, info));
    return int64_t{reg->highest_index()};
  }
  if (cmd == kcore::ipc::kIpcInfo) {
    // The limits shmget applies (SHMSEG, a process's segments, is SHMMNI as on Linux).
    kcore::shm::ShmLimits lim;
    // Taken from constants, so unlike SHM_INFO these numbers do not change as segments come and
    // go.
    lim.shmmax = kcore::shm::kShmMax;
    lim.shmmin = 1;
    lim.shmmni = kcore::shm::kShmMni;
    lim.shmseg = kcore::shm::kShmMni;
    lim.shmall = kcore::shm::kShmAll;
    TRY(copy_to_user(buf, lim));
    return int64_t{reg->highest_index()};
  }
  if (cmd == kcore::shm::kShmStat || cmd == kcore::shm::kShmStatAny) {
    // shmid is an index here; the answer is the segment's id.
    auto e = reg->segment_at(shmid);
    if (!e) return lib::Err(KErrorKind::InvalidInput);
    // Copies the record under a lock that lasts for this statement, so the write to the caller
    // runs without the segment locked.
    kcore::shm::ShmidDs ds = ksync::MutexLock<ShmInner>(*e->second)->shmid_ds();
    TRY(copy_to_user(buf, ds));
    return int64_t{e->first};
  }
  auto inner = reg->get_inner_by_shmid(shmid);
  // Reached by the commands that take a real id, and by unknown ones, which therefore fail on a
  // bad id before the switch refuses them.
  if (!inner) return lib::Err(KErrorKind::InvalidInput);
  bool gone = false;
  {
    ksync::MutexLock<ShmInner> seg(**inner);
    switch (cmd) {
      case kcore::ipc::kIpcRmid:
        // Marks the segment while attached processes go on using it. With two attached, `gone` is
        // false here; the second of their shmdt calls finds the mark and a count of 0 and removes
        // it.
        seg->set_rmid();
        seg->shmid_ds_mut().shm_ctime = now();
        gone = seg->attached() == 0;
        break;
      case kcore::ipc::kIpcSet: {
        // Read in full first, so a fault changes neither the attributes nor the change time.
        const kcore::shm::ShmidDs ds = TRY(copy_from_user<kcore::shm::ShmidDs>(buf));
        seg->set_from(ds, now());
        break;
      }
      case kcore::ipc::kIpcStat:
        // A read changes no time (shm_ctime is the last change: creation or IPC_SET).
        if (buf != 0) TRY(copy_to_user(buf, seg->shmid_ds()));
        break;
      case kcore::shm::kShmLock:
      case kcore::shm::kShmUnlock:
        // Without swap every page stays resident: locking only shows in the mode.
        if (cmd == kcore::shm::kShmLock) {
          seg->shmid_ds_mut().shm_perm.mode |= kcore::shm::kShmLocked;
        } else {
          seg->shmid_ds_mut().shm_perm.mode &= ~kcore::shm::kShmLocked;
        }
        break;
      default:
        return lib::Err(KErrorKind::InvalidInput);
    }
  }
  // Done after the block above has dropped the segment's lock, because the registry may hold one
  // of the last references to the object that contains it.
  if (gone) reg->remove_shmid(shmid);
  return int64_t{0};
}

}  // namespace kapi::syscall

// A process's image went (exit of its last thread, execve): its System V attachments go
// with it; the address space itself is not touched.
extern "C" void __SysvIpc_drop_process(uint32_t pid) {
  // Takes the pid as an argument and not from the current task. The registry lock keeps an attach
  // or detach from running in the middle of the clean-up.
  ksync::MutexLock<kcore::shm::ShmManager> reg(kcore::shm::shm_manager());
  // The current time goes along for the records that the clean-up changes.
  reg->clear_proc_shm(pid, kapi::syscall::now());
}
