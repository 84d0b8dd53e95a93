// The System V shared-memory registry: segments (`ShmInner`) by id and by key, and per
// process the address each segment is attached at, so that shmdt finds a segment by
// address and a dying process's attachments can be dropped (`clear_proc_shm`).
//
// Locks: the registry (`SHM_MANAGER`), then a segment's mutex, then an address space.
//
//   ksync::MutexLock<ShmManager> reg(shm_manager());
//   auto inner = reg->get_inner_by_shmid(id);          // Option<ShmInnerRef>
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kcore/ipc.h"
#include "kerrno/kerror.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/result.h"
#include "memaddr/range.h"
#include "memspace/backend.h"
#include "page_table/defs.h"

namespace kcore::shm {

using ipc::IpcPerm;
using kerrno::KResult;
using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using page_table::MappingFlags;

inline constexpr uint32_t kShmRdonly = 0x1000;
inline constexpr uint32_t kShmRnd = 0x2000;
inline constexpr uint32_t kShmExec = 0x8000;
// Set in the mode of a segment removed while still attached.
inline constexpr uint32_t kShmDest = 01000;
// Set in the mode of a segment locked in memory (SHM_LOCK).
inline constexpr uint32_t kShmLocked = 02000;
inline constexpr int32_t kShmLock = 11;
inline constexpr int32_t kShmUnlock = 12;
inline constexpr int32_t kShmStat = 13;
inline constexpr int32_t kShmInfo = 14;
inline constexpr int32_t kShmStatAny = 15;

// Linux's struct shminfo64 (IPC_INFO): the limits, and four unused words.
struct ShmLimits {
  uint64_t shmmax = 0;
  uint64_t shmmin = 0;
  uint64_t shmmni = 0;
  uint64_t shmseg = 0;
  uint64_t shmall = 0;
  uint64_t unused[4] = {};
};
static_assert(sizeof(ShmLimits) == 72);

// Linux's struct shm_info (SHM_INFO): counts over every segment, in pages.
struct ShmInfo {
  int32_t used_ids = 0;
  uint32_t pad = 0;
  uint64_t shm_tot = 0;
  uint64_t shm_rss = 0;
  uint64_t shm_swp = 0;
  uint64_t swap_attempts = 0;
  uint64_t swap_successes = 0;
};
static_assert(sizeof(ShmInfo) == 48);
inline constexpr size_t kShmPage = 4096;

// The first 96 bytes of Linux's shmid64_ds (112 bytes; the tail is reserved and never
// touched). shm_nattch is an unsigned long in Linux's record.
struct ShmidDs {
  IpcPerm shm_perm;
  uint64_t shm_segsz = 0;
  int64_t shm_atime = 0;
  int64_t shm_dtime = 0;
  int64_t shm_ctime = 0;
  int32_t shm_cpid = 0;
  int32_t shm_lpid = 0;
  uint64_t shm_nattch = 0;
};
static_assert(sizeof(ShmidDs) == 96);

// A two-way ordered map whose pairs stay one to one: inserting (k, v) first drops any pair
// with key k or value v.
template <class K, class V>
class BiBTreeMap {
 public:
  BiBTreeMap() = default;
  BiBTreeMap(BiBTreeMap&&) noexcept = default;
  BiBTreeMap& operator=(BiBTreeMap&&) noexcept = default;

  // On NoMemory nothing changes.
  lib::Result<void, lib::AllocError> insert(const K& k, const V& v) {
    auto old_v = TRY(forward_.try_insert(k, v));
    auto old_k = reverse_.try_insert(v, k);
    if (old_k.is_err()) {
      if (old_v.is_some())
        *forward_.get(k) = *old_v;
      else
        forward_.remove(k);
      return lib::Err(lib::AllocError{});
    }
    if (old_v.is_some() && !(*old_v == v)) reverse_.remove(*old_v);
    if (old_k->is_some() && !(**old_k == k)) forward_.remove(**old_k);
    return lib::Ok();
  }
  lib::Option<V> get_by_key(const K& k) const {
    auto v = forward_.get(k);
    if (!v) return lib::None;
    return *v;
  }
  lib::Option<K> get_by_value(const V& v) const {
    auto k = reverse_.get(v);
    if (!k) return lib::None;
    return *k;
  }
  lib::Option<V> remove_by_key(const K& k) {
    auto v = forward_.remove(k);
    if (v) reverse_.remove(*v);
    return v;
  }
  lib::Option<K> remove_by_value(const V& v) {
    auto k = reverse_.remove(v);
    if (k) forward_.remove(*k);
    return k;
  }
  size_t len() const { return forward_.len(); }
  bool is_empty() const { return forward_.is_empty(); }
  // Pairs in ascending key order.
  const lib::OrderedMap<K, V>& forward() const { return forward_; }
  const lib::OrderedMap<V, K>& reverse() const { return reverse_; }

 private:
  lib::OrderedMap<K, V> forward_;
  lib::OrderedMap<V, K> reverse_;
};

// The mapping flags of an attachment made with shmat's flags: USER and READ, WRITE unless
// SHM_RDONLY, EXECUTE with SHM_EXEC. The one user is root, whom the segment's permission
// bits do not limit.
MappingFlags mapping_flags_of(uint32_t shmflg);

// The segment size in pages: 0 for size 0 or a size that cannot be rounded up. (tmpfs counts
// its charges in pages with it too.)
inline size_t pages_of(uint64_t size) {
  if (size > UINT64_MAX - (kShmPage - 1)) return 0;
  return (size + kShmPage - 1) / kShmPage;
}

// Linux's defaults: SHMMAX bytes a segment, SHMALL pages in all segments, SHMMNI segments.
inline constexpr uint64_t kShmMax = UINT64_MAX - (uint64_t{1} << 24);
inline constexpr uint64_t kShmAll = UINT64_MAX - (uint64_t{1} << 24);
inline constexpr size_t kShmMni = 4096;

// shmget's checks of a new segment of size bytes, given the pages all segments hold, the
// number of segments and the pages of RAM: InvalidInput below 1 byte or above SHMMAX (or
// the largest file size, 2^63 - 1); NoSpace past SHMALL or SHMMNI; NoMemory for a
// segment larger than RAM unless `noreserve` (SHM_NORESERVE; the heuristic overcommit
// check).
KResult<void> check_new_segment(uint64_t size, uint64_t total_pages, size_t segments,
                                uint64_t ram_pages, bool noreserve);
inline constexpr uint32_t kShmNoreserve = 010000;

// One segment.
class ShmInner {
 public:
  // mode: the permission bits of shmget's flags. No process has attached yet (lpid 0).
  ShmInner(int32_t key, int32_t shmid, uint64_t size, uint32_t mode, uint32_t pid);

  int32_t shmid() const { return shmid_; }
  size_t page_num() const { return page_num_; }
  size_t byte_len() const { return page_num_ * kShmPage; }
  bool rmid() const { return rmid_; }
  void set_rmid() {
    rmid_ = true;
    shmid_ds_.shm_perm.mode |= kShmDest;
  }
  const ShmidDs& shmid_ds() const { return shmid_ds_; }
  ShmidDs& shmid_ds_mut() { return shmid_ds_; }
  size_t attached() const { return va_range_.len(); }

  lib::Option<const lib::Arc<memspace::SharedPages>&> phys_pages() const {
    if (!phys_pages_) return lib::None;
    return *phys_pages_;
  }
  void map_to_phys(lib::Arc<memspace::SharedPages> pages) { phys_pages_ = std::move(pages); }

  // Records one attachment of pid's at `range` (a process may attach a segment several
  // times); nattch + 1, lpid = pid, atime = now. NoMemory changes nothing.
  KResult<void> attach_process(uint32_t pid, VirtAddrRange range, int64_t now);
  // Drops pid's attachment at `start` if any; nattch - 1, lpid = pid, dtime = now.
  void detach_process(uint32_t pid, VirtAddr start, int64_t now);
  lib::Option<VirtAddrRange> get_addr_range(uint32_t pid, VirtAddr start) const;
  // A fork's copy of parent's attachment at `start`: the child holds one more (nattch + 1,
  // atime = now, lpid = the parent, as the parent's fork made it). NoMemory changes nothing.
  KResult<void> inherit(uint32_t parent, uint32_t child, VirtAddr start, int64_t now);
  // shmget's check of an existing segment (Linux's rule for uid 0): a size up to shm_segsz
  // finds it, a larger one is InvalidInput; neither changes anything. Permission bits are
  // not compared.
  KResult<void> try_update(uint64_t size) const;
  // IPC_SET: uid, gid and the permission bits, ctime = now.
  void set_from(const ShmidDs& ds, int64_t now);

 private:
  int32_t shmid_;
  size_t page_num_;
  // (pid, start address) of each attachment.
  lib::OrderedMap<std::pair<uint32_t, uint64_t>, VirtAddrRange> va_range_;
  lib::Option<lib::Arc<memspace::SharedPages>> phys_pages_;
  bool rmid_ = false;
  ShmidDs shmid_ds_;
};

using ShmInnerRef = lib::Arc<ksync::Mutex<ShmInner>>;

class ShmManager {
 public:
  constexpr ShmManager() = default;

  lib::Option<int32_t> get_shmid_by_key(int32_t key) const { return key_shmid_.get_by_key(key); }
  KResult<void> insert_key_shmid(int32_t key, int32_t shmid);
  lib::Option<ShmInnerRef> get_inner_by_shmid(int32_t shmid) const;
  KResult<void> insert_shmid_inner(int32_t shmid, ShmInnerRef inner);
  lib::Option<int32_t> get_shmid_by_vaddr(uint32_t pid, VirtAddr addr) const;
  // Creates the process's map on first use; NoMemory changes nothing.
  KResult<void> insert_shmid_vaddr(uint32_t pid, int32_t shmid, VirtAddr addr);
  // Drops the process's map when it empties.
  void remove_shmaddr(uint32_t pid, VirtAddr addr);
  // The key pair and the segment; its pages go with the last mapping that holds them.
  void remove_shmid(int32_t shmid);
  // A dying process's attachments: each segment detaches it (and goes when marked for
  // removal and unattached); the address space is not touched.
  void clear_proc_shm(uint32_t pid, int64_t now);
  // fork: the child's address space is a copy of the parent's, so it holds each of the
  // parent's attachments too (counted in each segment, detachable by the child). On
  // NoMemory the child holds none of them.
  KResult<void> inherit_process(uint32_t parent, uint32_t child, int64_t now);

  size_t segments() const { return shmid_inner_.len(); }
  // SHM_STAT's index: a segment's id is its index as well (ids are never reused), so the
  // segment under id `index`.
  lib::Option<std::pair<int32_t, ShmInnerRef>> segment_at(int64_t index) const;
  // The highest index in use (SHM_INFO's and IPC_INFO's answer); 0 without segments.
  int32_t highest_index() const;
  // Pages of every registered segment (SHMALL counts these).
  uint64_t total_pages() const { return total_pages_; }
  bool has_process(uint32_t pid) const { return pid_shmid_vaddr_.contains_key(pid); }

 private:
  BiBTreeMap<int32_t, int32_t> key_shmid_;
  lib::OrderedMap<int32_t, ShmInnerRef> shmid_inner_;
  // Per process: the start address of each attachment and its segment's id.
  lib::OrderedMap<uint32_t, lib::OrderedMap<uint64_t, int32_t>> pid_shmid_vaddr_;
  uint64_t total_pages_ = 0;
};

// The system-wide registry (kernel only).
ksync::Mutex<ShmManager>& shm_manager();

}  // namespace kcore::shm
