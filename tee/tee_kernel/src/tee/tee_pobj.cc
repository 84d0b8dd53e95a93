// The persistent-object registry: a queue of entries (record, its key, users and the access
// and share bits of its open handles) behind one mutex.
#include "tee_kernel/tee_pobj.h"

#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "lib/vec.h"

namespace tee_kernel {
namespace {

constexpr const char* TARGET = "tee_kernel::tee::tee_pobj";
constexpr uint32_t SHARE_READ = TEE_DATA_FLAG_SHARE_READ;
constexpr uint32_t SHARE_WRITE = TEE_DATA_FLAG_SHARE_WRITE;

// The key (uuid, id, fops) is kept here beside the record, so a lookup needs the registry's mutex
// but no record's lock. `users` counts each successful tee_pobj_get, `handles` just those for Open
// or Create; the entry leaves the queue when `users` reaches zero.
struct Entry {
  TeePobjRef rec;
  TEE_UUID uuid{};
  lib::Vec<uint8_t> id;
  const TeeFileOperations* fops = nullptr;
  uint32_t users = 0;
  // While set, tee_pobj_get refuses Open and Create for this object; tee_pobj_create_final clears
  // it.
  bool creating = false;
  // Open handles, and how many of them hold or refuse each kind of sharing.
  uint32_t handles = 0;
  uint32_t read = 0, write = 0, write_meta = 0;
  uint32_t no_share_read = 0, no_share_write = 0;
};

[[clang::no_destroy]] constinit ksync::Mutex<lib::Vec<Entry>> POBJS;

bool is_handle(TeePobjUsage u) { return u == TeePobjUsage::Open || u == TeePobjUsage::Create; }

bool matches(const Entry& e, const TEE_UUID& uuid, lib::Slice<const uint8_t> id,
             const TeeFileOperations* fops) {
  // Sizes are compared first, so the memcmp stays within both ids, and two empty ids match without
  // touching their data pointers. The same id under another `fops` is a different object.
  return e.id.size() == id.size() &&
         (id.size() == 0 || __builtin_memcmp(e.id.data(), id.data(), id.size()) == 0) &&
         e.uuid == uuid && e.fops == fops;
}

// Whether a new handle with `f` may stand beside the open handles of `e`.
bool may_share(const Entry& e, uint32_t f) {
  // A write-meta handle stands alone: none may join it, and by the next test it may not join
  // others.
  if (e.write_meta != 0) return false;
  if ((f & TEE_DATA_FLAG_ACCESS_WRITE_META) != 0 && e.handles != 0) return false;
  // Sharing needs the consent of both sides. If the first handle has read access without
  // SHARE_READ, `no_share_read` is 1 and a second reader fails here even if it offers SHARE_READ.
  // If the first offers it and the second does not, the `read` test below refuses.
  if ((f & TEE_DATA_FLAG_ACCESS_READ) != 0 && e.no_share_read != 0) return false;
  if ((f & TEE_DATA_FLAG_ACCESS_WRITE) != 0 && e.no_share_write != 0) return false;
  if (e.read != 0 && (f & SHARE_READ) == 0) return false;
  if (e.write != 0 && (f & SHARE_WRITE) == 0) return false;
  return true;
}

// `d` is +1 on get and -1 on release, and both must see the same `f` or the counters drift. Read
// access with SHARE_READ alone, for instance, moves `handles`, `read` and `no_share_write`.
void count_handle(Entry& e, uint32_t f, int d) {
  auto add = [d](uint32_t& n) { n = uint32_t(int64_t(n) + d); };
  add(e.handles);
  if (f & TEE_DATA_FLAG_ACCESS_READ) add(e.read);
  if (f & TEE_DATA_FLAG_ACCESS_WRITE) add(e.write);
  if (f & TEE_DATA_FLAG_ACCESS_WRITE_META) add(e.write_meta);
  if ((f & SHARE_READ) == 0) add(e.no_share_read);
  if ((f & SHARE_WRITE) == 0) add(e.no_share_write);
}

// Finds the entry by the identity of the record, not by its key, so a reference obtained before a
// rename still leads to it.
lib::Option<size_t> index_of(const lib::Vec<Entry>& v, const TeePobjRef& p) {
  for (size_t i = 0; i < v.size(); i++)
    if (TeePobjRef::ptr_eq(v[i].rec, p)) return i;
  return lib::None;
}

}  // namespace

TeeResult<TeePobjRef> tee_pobj_get(const TEE_UUID& uuid, lib::Slice<const uint8_t> obj_id,
                                   uint32_t flags, TeePobjUsage usage,
                                   const TeeFileOperations* fops) {
  if (obj_id.size() > 64) return lib::Err(TeeError::BadParameters);
  // A record that may be needed is made before the registry's mutex is taken.
  lib::Option<TeePobjRef> fresh;
  lib::Vec<uint8_t> key;
  // The first pass only looks. If nothing matches, the record and key are allocated with the mutex
  // free and the second pass looks again, since another caller may have inserted the object
  // meanwhile; its entry then wins and `fresh` is discarded.
  for (int attempt = 0; attempt < 2; attempt++) {
    {
      ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
      for (Entry& e : *g) {
        if (!matches(e, uuid, obj_id, fops)) continue;
        // An enumeration is counted as a user only. It skips the conflict tests and so can obtain
        // a record whose creation is not finished.
        if (usage != TeePobjUsage::Enum) {
          if (e.creating) return lib::Err(TeeError::AccessConflict);
          // Creating over an existing entry needs the overwrite flag and no open handle. Users
          // without a handle, such as an enumeration, do not stand in the way.
          if (usage == TeePobjUsage::Create &&
              ((flags & TEE_DATA_FLAG_OVERWRITE) == 0 || e.handles != 0))
            return lib::Err(TeeError::AccessConflict);
          if (usage == TeePobjUsage::Open && !may_share(e, flags))
            return lib::Err(TeeError::AccessConflict);
        }
        // Counted under the same hold of the mutex as the tests above; otherwise two openers could
        // both pass may_share and then conflict.
        if (is_handle(usage)) count_handle(e, flags, +1);
        e.users++;
        return e.rec;
      }
      if (fresh.is_some()) {
        Entry e;
        e.rec = *fresh;
        e.uuid = uuid;
        e.id = std::move(key);
        e.fops = fops;
        e.users = 1;
        e.creating = usage == TeePobjUsage::Create;
        if (is_handle(usage)) count_handle(e, flags, +1);
        if (g->try_push(std::move(e)).is_err()) return lib::Err(TeeError::OutOfMemory);
        return std::move(*fresh);
      }
    }
    tee_pobj p;
    p.refcnt = 1;
    p.uuid = uuid;
    auto id = lib::Vec<uint8_t>::try_from_slice(obj_id);
    auto k = lib::Vec<uint8_t>::try_from_slice(obj_id);
    // Both copies are checked before use: one becomes the record's id, the other the entry's key.
    if (id.is_err() || k.is_err()) return lib::Err(TeeError::OutOfMemory);
    p.obj_id = std::move(*id);
    key = std::move(*k);
    p.obj_id_len = uint32_t(obj_id.size());
    p.flags = flags;
    p.temporary = p.creating = usage == TeePobjUsage::Create;
    p.fops = fops;
    auto made = TeePobjRef::try_make(std::move(p));
    if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
    fresh = std::move(*made);
  }
  return lib::Err(TeeError::Generic);  // not reached: the second pass finds or inserts
}

void tee_pobj_release(TeePobjRef pobj, uint32_t flags, TeePobjUsage usage) {
  // Declared outside the block so that a removed entry outlives the lock and is destroyed after
  // it.
  lib::Option<Entry> gone;
  {
    ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
    auto i = index_of(*g, pobj);
    if (i.is_none()) {
      KLOG_WARN(TARGET, "tee_pobj_release: record not in the registry");
      return;
    }
    Entry& e = (*g)[*i];
    KLOG_DEBUG(TARGET, "tee_pobj_release: obj.refcnt from: {} to: {}", e.users, e.users - 1);
    if (is_handle(usage)) count_handle(e, flags, -1);
    // `e` refers into the vector, so it must not be used once `remove` has run.
    if (--e.users == 0) gone = g->remove(*i);
  }
  // The entry (and its reference to the record) goes outside the mutex.
}

TeeResult<void> tee_pobj_rename(const TeePobjRef& pobj, tee_pobj& locked,
                                lib::Slice<const uint8_t> obj_id) {
  if (obj_id.size() > 64) return lib::Err(TeeError::BadParameters);
  // Both copies of the new id are made before the mutex is taken, so nothing can fail between
  // changing the entry's key and changing the record's id.
  auto id = lib::Vec<uint8_t>::try_from_slice(obj_id);
  auto key = lib::Vec<uint8_t>::try_from_slice(obj_id);
  if (id.is_err() || key.is_err()) return lib::Err(TeeError::OutOfMemory);
  // Takes the old key out of the entry, so its memory is freed after the mutex is released.
  lib::Vec<uint8_t> old_key;
  {
    ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
    auto i = index_of(*g, pobj);
    // Other handles of the object would keep reaching it under the old id. Users that only
    // hold the record for a moment (an enumeration, a rename towards this id) follow it.
    if (i.is_none() || (*g)[*i].handles > 1) return lib::Err(TeeError::BadState);
    old_key = std::move((*g)[*i].id);
    (*g)[*i].id = std::move(*key);
  }
  // `locked` must be the record behind `pobj`, already locked by the caller; otherwise the
  // registry's key and the record's id would part.
  locked.obj_id = std::move(*id);
  locked.obj_id_len = uint32_t(obj_id.size());
  return lib::Ok();
}

// Ends the creating state in both places it is kept, the entry and the record. From then on Open
// requests are judged by may_share instead of being refused outright.
void tee_pobj_create_final(const TeePobjRef& pobj, tee_pobj& locked) {
  {
    ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
    auto i = index_of(*g, pobj);
    if (i.is_some()) (*g)[*i].creating = false;
  }
  locked.temporary = false;
  locked.creating = false;
}

// Zero also stands for a record not in the registry. The number may be out of date as soon as the
// mutex is released.
uint32_t tee_pobj_users(const TeePobjRef& pobj) {
  ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
  auto i = index_of(*g, pobj);
  return i.is_some() ? (*g)[*i].users : 0;
}

// Never above tee_pobj_users while gets and releases are paired, because each handle is a user
// too.
uint32_t tee_pobj_handles(const TeePobjRef& pobj) {
  ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
  auto i = index_of(*g, pobj);
  return i.is_some() ? (*g)[*i].handles : 0;
}

size_t tee_pobj_count() {
  ksync::MutexLock<lib::Vec<Entry>> g(POBJS);
  return g->size();
}

}  // namespace tee_kernel
