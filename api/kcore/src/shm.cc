// The shared-memory registry's bookkeeping; the calls that drive it are in the system-call
// layer.
#include "kcore/shm.h"

#include "lib/vec.h"

namespace kcore::shm {

using kerrno::KErrorKind;

// Read access is always given, so shmflg 0 yields read and write, and kShmRdonly only takes the
// write away.
MappingFlags mapping_flags_of(uint32_t shmflg) {
  MappingFlags f = MappingFlags::USER | MappingFlags::READ;
  if (!(shmflg & kShmRdonly)) f = f | MappingFlags::WRITE;
  if (shmflg & kShmExec) f = f | MappingFlags::EXECUTE;
  return f;
}

// shm_segsz keeps the size in bytes as requested, while page_num_ holds the page count that the
// manager's total is built from.
ShmInner::ShmInner(int32_t key, int32_t shmid, uint64_t size, uint32_t mode, uint32_t pid)
    : shmid_(shmid), page_num_(pages_of(size)) {
  shmid_ds_.shm_perm.key = key;
  shmid_ds_.shm_perm.mode = mode & ipc::kIpcModeMask;
  shmid_ds_.shm_segsz = size;
  shmid_ds_.shm_cpid = static_cast<int32_t>(pid);
}

// The key is pid plus start address, so one process can attach a segment at several places.
// shm_nattch grows only for a new key, which keeps it equal to the number of ranges; on failure
// nothing is changed.
KResult<void> ShmInner::attach_process(uint32_t pid, VirtAddrRange range, int64_t now) {
  auto old = va_range_.try_insert(std::pair(pid, range.start.raw()), range);
  if (old.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (old->is_none()) shmid_ds_.shm_nattch += 1;
  shmid_ds_.shm_lpid = static_cast<int32_t>(pid);
  shmid_ds_.shm_atime = now;
  return lib::Ok();
}

// An unknown pair leaves the count alone, but the last pid and detach time are still stamped.
void ShmInner::detach_process(uint32_t pid, VirtAddr start, int64_t now) {
  if (va_range_.remove(std::pair(pid, start.raw())).is_some() && shmid_ds_.shm_nattch > 0)
    shmid_ds_.shm_nattch -= 1;
  shmid_ds_.shm_lpid = static_cast<int32_t>(pid);
  shmid_ds_.shm_dtime = now;
}

lib::Option<VirtAddrRange> ShmInner::get_addr_range(uint32_t pid, VirtAddr start) const {
  auto r = va_range_.get(std::pair(pid, start.raw()));
  if (!r) return lib::None;
  return *r;
}

// Copies the parent's range at `start` to the child and counts it as one more attachment. A parent
// without such a range is no error. shm_lpid becomes the parent, not the child.
KResult<void> ShmInner::inherit(uint32_t parent, uint32_t child, VirtAddr start, int64_t now) {
  auto range = get_addr_range(parent, start);
  if (!range) return lib::Ok();
  auto old = va_range_.try_insert(std::pair(child, start.raw()), *range);
  if (old.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (old->is_none()) shmid_ds_.shm_nattch += 1;
  shmid_ds_.shm_lpid = static_cast<int32_t>(parent);
  shmid_ds_.shm_atime = now;
  return lib::Ok();
}

KResult<void> ShmInner::try_update(uint64_t size) const {
  // Asking for less than the segment has is fine: with 8192 bytes, 4096 passes and 8193 is
  // refused.
  if (size > shmid_ds_.shm_segsz) return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

void ShmInner::set_from(const ShmidDs& ds, int64_t now) {
  shmid_ds_.shm_perm.uid = ds.shm_perm.uid;
  shmid_ds_.shm_perm.gid = ds.shm_perm.gid;
  // Only the bits under kIpcModeMask come from the caller; the other mode bits keep their state.
  shmid_ds_.shm_perm.mode =
      (shmid_ds_.shm_perm.mode & ~ipc::kIpcModeMask) | (ds.shm_perm.mode & ipc::kIpcModeMask);
  shmid_ds_.shm_ctime = now;
}

KResult<void> ShmManager::insert_key_shmid(int32_t key, int32_t shmid) {
  if (key_shmid_.insert(key, shmid).is_err()) return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

lib::Option<ShmInnerRef> ShmManager::get_inner_by_shmid(int32_t shmid) const {
  auto r = shmid_inner_.get(shmid);
  if (!r) return lib::None;
  return *r;
}

lib::Option<std::pair<int32_t, ShmInnerRef>> ShmManager::segment_at(int64_t index) const {
  // Checked before the narrowing cast, which would otherwise turn 4294967297 into shmid 1.
  if (index < 0 || index > INT32_MAX) return lib::None;
  auto inner = get_inner_by_shmid(int32_t(index));
  if (!inner) return lib::None;
  return std::pair<int32_t, ShmInnerRef>(int32_t(index), *inner);
}

int32_t ShmManager::highest_index() const {
  int32_t top = 0;
  // The last id visited wins, so this relies on the map walking in ascending order. An empty map
  // gives 0, the same as one holding only id 0.
  for (auto [id, inner] : shmid_inner_) top = id;
  return top;
}

// Takes the segment's lock to read its size, so the caller must not hold it. When an id is
// replaced, the old pages leave the total: 10 pages in place of 4 raise it by 6.
KResult<void> ShmManager::insert_shmid_inner(int32_t shmid, ShmInnerRef inner) {
  const uint64_t pages = ksync::MutexLock<ShmInner>(*inner)->page_num();
  auto old = shmid_inner_.try_insert(shmid, std::move(inner));
  if (old.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (old->is_some()) {
    const ShmInnerRef& replaced = **old;
    total_pages_ -= ksync::MutexLock<ShmInner>(*replaced)->page_num();
  }
  total_pages_ += pages;
  return lib::Ok();
}

lib::Option<int32_t> ShmManager::get_shmid_by_vaddr(uint32_t pid, VirtAddr addr) const {
  auto m = pid_shmid_vaddr_.get(pid);
  if (!m) return lib::None;
  auto id = m->get(addr.raw());
  if (!id) return lib::None;
  return *id;
}

KResult<void> ShmManager::insert_shmid_vaddr(uint32_t pid, int32_t shmid, VirtAddr addr) {
  const bool fresh = !pid_shmid_vaddr_.contains_key(pid);
  auto m = pid_shmid_vaddr_.try_get_or_insert_with(
      pid, [] { return lib::OrderedMap<uint64_t, int32_t>(); });
  if (m.is_err()) return lib::Err(KErrorKind::NoMemory);
  if ((*m)->try_insert(addr.raw(), shmid).is_err()) {
    // Removes the map only if this call created it; a pid never keeps an empty map, and its
    // earlier attachments stay.
    if (fresh) pid_shmid_vaddr_.remove(pid);
    return lib::Err(KErrorKind::NoMemory);
  }
  return lib::Ok();
}

void ShmManager::remove_shmaddr(uint32_t pid, VirtAddr addr) {
  auto m = pid_shmid_vaddr_.get(pid);
  if (!m) return;
  m->remove(addr.raw());
  if (m->is_empty()) pid_shmid_vaddr_.remove(pid);
}

// Locks the segment to read its page count, so it must be called with that lock free. `gone` keeps
// the segment alive until the total is corrected.
void ShmManager::remove_shmid(int32_t shmid) {
  key_shmid_.remove_by_value(shmid);
  auto gone = shmid_inner_.remove(shmid);
  if (gone.is_some()) {
    const ShmInnerRef& seg = *gone;
    total_pages_ -= ksync::MutexLock<ShmInner>(*seg)->page_num();
  }
}

KResult<void> check_new_segment(uint64_t size, uint64_t total_pages, size_t segments,
                                uint64_t ram_pages, bool noreserve) {
  // Comes before pages_of, so that the rounding works on a bounded size.
  if (size < 1 || size > kShmMax || size > uint64_t(INT64_MAX))
    return lib::Err(KErrorKind::InvalidInput);
  const uint64_t pages = pages_of(size);
  // The first test catches a sum that wraps round. The segment count is compared with >= because
  // the new one is not in it yet.
  if (total_pages + pages < total_pages || total_pages + pages > kShmAll || segments >= kShmMni)
    return lib::Err(KErrorKind::StorageFull);
  if (!noreserve && pages > ram_pages) return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

void ShmManager::clear_proc_shm(uint32_t pid, int64_t now) {
  // Takes the whole map out first, so the loop walks a map that nothing else can reach.
  auto m = pid_shmid_vaddr_.remove(pid);
  if (!m) return;
  for (auto [addr, shmid] : *m) {
    auto inner = get_inner_by_shmid(shmid);
    if (!inner) continue;
    bool gone;
    {
      ksync::MutexLock<ShmInner> seg(**inner);
      seg->detach_process(pid, VirtAddr(addr), now);
      // A segment marked for removal lives until its last attachment goes. The answer is kept in
      // `gone` because remove_shmid takes the segment's lock, which must be released first.
      gone = seg->rmid() && seg->attached() == 0;
    }
    if (gone) remove_shmid(shmid);
  }
}

// Gives the child every attachment of the parent whose segment still exists, or none: a failure
// part way undoes the earlier ones.
KResult<void> ShmManager::inherit_process(uint32_t parent, uint32_t child, int64_t now) {
  // The parent's pairs are copied out first: adding the child's map may move the parent's.
  lib::Vec<std::pair<uint64_t, int32_t>> held;
  {
    auto m = pid_shmid_vaddr_.get(parent);
    if (!m) return lib::Ok();
    if (held.try_reserve(m->len()).is_err()) return lib::Err(KErrorKind::NoMemory);
    for (auto [addr, shmid] : *m) (void)held.try_push(std::pair(addr, shmid));  // room reserved
  }
  for (const auto& [addr, shmid] : held) {
    auto inner = get_inner_by_shmid(shmid);
    if (!inner) continue;
    // The pid map is filled before the segment. If the second step fails, clear_proc_shm finds the
    // pair in the map, and detach_process leaves shm_nattch alone because the segment has no range
    // for it.
    KResult<void> r = insert_shmid_vaddr(child, shmid, VirtAddr(addr));
    if (r.is_ok())
      r = ksync::MutexLock<ShmInner>(**inner)->inherit(parent, child, VirtAddr(addr), now);
    if (r.is_err()) {
      // What the child got so far goes again.
      clear_proc_shm(child, now);
      return r;
    }
  }
  return lib::Ok();
}

}  // namespace kcore::shm
