// The persistent-object calls: open, create, delete and rename (541-544), enumerators
// (545-549) and data streams (550-553), with the stored stream's head and the pieces the
// calls share. Every object is reached through its registry record (tee_pobj.h) and the
// record's back-end table; key material read from or written to storage passes through
// wiping buffers.
#include "klogger/klogger.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_pobj.h"
#include "tee_kernel/tee_svc_storage.h"
#include "tee_kernel/user_access.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_kernel {

namespace ua = user_access;

namespace {

constexpr const char* TARGET = "tee_kernel::tee::tee_svc_storage";
constexpr size_t HEAD_SIZE = sizeof(tee_svc_storage_head);
constexpr uint32_t OPEN_FLAGS = 0x37;
constexpr uint32_t CREATE_FLAGS = 0x437;
constexpr uint32_t HANDLE_BITS = TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED;

uint32_t code(TeeError e) { return to_u32(e); }

bool storage_ok(uint64_t storage_id) {
  const uint32_t s = uint32_t(storage_id);
  return s == TEE_STORAGE_PRIVATE || s == TEE_STORAGE_PRIVATE_REE;
}

// The back end of a persistent handle's record; null without record or table.
const TeeFileOperations* fops_of(const tee_obj& o) {
  if (o.pobj.is_none()) return nullptr;
  ksync::RwLockRead<tee_pobj> r(**o.pobj);
  return r->fops;
}

uint32_t record_flags(const TeePobjRef& p) {
  ksync::RwLockRead<tee_pobj> r(*p);
  return r->flags;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

lib::Slice<const uint8_t> bytes_of(const ua::KernelBuf& b) { return {b.data(), b.size()}; }

// Stored data that fails its checks (a tag, a hash, the head's counters), whether damaged,
// changed or sealed under another key, is reported as one status: CORRUPT_OBJECT.
TeeError tampered(TeeError e) {
  if (e == TeeError::MacInvalid || e == TeeError::Security) return TeeError::CorruptObject;
  return e;
}

// An object id as text for log lines (bytes that are not printable shown as '.').
struct IdText {
  char s[65];
  size_t n;
};
IdText id_text(lib::Slice<const uint8_t> id) {
  IdText t{};
  t.n = id.size() < 64 ? id.size() : 64;
  for (size_t i = 0; i < t.n; i++) t.s[i] = (id[i] >= 0x20 && id[i] < 0x7F) ? char(id[i]) : '.';
  return t;
}

}  // namespace

TeeError convert_error(TeeError e) {
  if (e == TeeError::BadFormat || e == TeeError::NoData) return TeeError::CorruptObject;
  return e;
}

TeeResult<void> tee_svc_storage_read_head(tee_obj& o) {
  KLOG_DEBUG(TARGET, "tee_svc_storage_read_head: o: {}", o.info.objectId);
  const TeeFileOperations* fops = fops_of(o);
  if (fops == nullptr) return lib::Err(TeeError::BadState);
  const TeePobjRef& p = *o.pobj;
  size_t size = 0;
  uint8_t raw[HEAD_SIZE] = {};
  {
    ksync::RwLockWrite<tee_pobj> w(*p);
    auto fh = fops->open(*w, &size, lib::Slice<uint8_t>(raw));
    if (fh.is_err()) {
      // No such object (a lookup, an object deleted meanwhile) is an ordinary answer.
      KLOG(failure_level(fh.unwrap_err()), TARGET, "open failed: {:X}", code(fh.unwrap_err()));
      return lib::Err(fh.unwrap_err());
    }
    if (o.fh) fops->close(&o.fh);
    o.fh = std::move(*fh);
  }
  KLOG_DEBUG(TARGET, "tee_svc_storage_read_head: size: {}", size);
  const size_t bytes = size < HEAD_SIZE ? size : HEAD_SIZE;
  tee_svc_storage_head head{le32(raw),      le32(raw + 4),  le32(raw + 8),
                            le32(raw + 12), le32(raw + 16), le32(raw + 20)};
  if (size < HEAD_SIZE + uint64_t(head.attr_size)) return lib::Err(TeeError::CorruptObject);
  if (bytes != HEAD_SIZE) {
    KLOG_ERROR(TARGET, "bytes != size_of_val(&head): {} != {}", bytes, HEAD_SIZE);
    return lib::Err(TeeError::BadFormat);
  }
  // Typing a persistent handle would reset the shared usage of every handle of the object
  // to the default until the head's value is stored (and leave it so if a later step
  // fails): the handle is typed as a plain one, and the usage is taken from the head last.
  const uint32_t handle_flags = o.info.handleFlags;
  o.info.handleFlags &= ~TEE_HANDLE_FLAG_PERSISTENT;
  auto typed = tee_obj_set_type(o, head.objectType, head.maxObjectSize);
  o.info.handleFlags = handle_flags;
  o.info.objectUsage = 0;
  TRY(std::move(typed));
  o.ds_pos = HEAD_SIZE + head.attr_size;
  if (head.attr_size > 0) {
    SecretBuf blob = TRY(SecretBuf::try_zeroed(head.attr_size));
    size_t n = head.attr_size;
    auto rr = fops->read(*o.fh, HEAD_SIZE, blob.as_mut_slice(), {}, &n);
    if (rr.is_err()) {
      if (rr.unwrap_err() == TeeError::CorruptObject) KLOG_ERROR(TARGET, "attr corrupt");
      return rr;
    }
    if (n != head.attr_size) return lib::Err(TeeError::CorruptObject);
    TRY(tee_obj_attr_from_binary(o, blob.as_slice()));
  } else {
    TRY(tee_obj_attr_from_binary(o, {}));
  }
  o.info.dataSize = size - HEAD_SIZE - head.attr_size;
  o.info.objectSize = head.objectSize;
  o.info.objectType = head.objectType;
  o.have_attrs = head.have_attrs;
  ksync::RwLockWrite<tee_pobj> w(*p);
  w->obj_info_usage = head.objectUsage;
  return lib::Ok();
}

TeeResult<void> tee_svc_storage_init_file(tee_obj& o, bool overwrite, tee_obj* src, bool src_is_dst,
                                          UserRange data) {
  const TeeFileOperations* fops = fops_of(o);
  if (fops == nullptr) return lib::Err(TeeError::BadState);
  const TeePobjRef& p = *o.pobj;
  if (src == nullptr) {
    TRY(tee_obj_set_type(o, tee_type::DATA, 0));
  } else if (!src_is_dst) {
    TRY(tee_obj_set_type(o, src->info.objectType, src->info.maxObjectSize));
    TRY(tee_obj_attr_copy_from(o, *src));
    o.have_attrs = src->have_attrs;
    // A persistent key keeps its usage in its own record.
    uint32_t usage = src->info.objectUsage;
    if (src->is_persistent() && src->pobj.is_some()) {
      ksync::RwLockRead<tee_pobj> r(**src->pobj);
      usage = r->obj_info_usage;
    }
    {
      ksync::RwLockWrite<tee_pobj> w(*p);
      w->obj_info_usage = usage;
    }
    o.info.objectSize = src->info.objectSize;
  }
  size_t blob_len = 0;
  TRY(tee_obj_attr_to_binary(o, {}, blob_len));
  if (blob_len > 0xFFFFFFFF - HEAD_SIZE) return lib::Err(TeeError::Overflow);
  SecretBuf blob;
  if (blob_len != 0) {
    blob = TRY(SecretBuf::try_zeroed(blob_len));
    TRY(tee_obj_attr_to_binary(o, blob.as_mut_slice(), blob_len));
  }
  uint8_t head[HEAD_SIZE];
  {
    ksync::RwLockWrite<tee_pobj> w(*p);
    put_le32(head, uint32_t(blob_len));
    put_le32(head + 4, o.info.objectSize);
    put_le32(head + 8, o.info.maxObjectSize);
    put_le32(head + 12, w->obj_info_usage);
    put_le32(head + 16, o.info.objectType);
    put_le32(head + 20, o.have_attrs);
    auto fh = fops->create(*w, overwrite, lib::Slice<const uint8_t>(head), blob.as_slice(), {},
                           data, data.len);
    if (fh.is_err()) {
      KLOG(failure_level(fh.unwrap_err()), TARGET, "create failed: {:X}", code(fh.unwrap_err()));
      return lib::Err(fh.unwrap_err());
    }
    if (o.fh) fops->close(&o.fh);
    o.fh = std::move(*fh);
  }
  o.ds_pos = HEAD_SIZE + blob_len;
  o.info.dataSize = data.len;
  return lib::Ok();
}

void tee_svc_storage_refresh_size(tee_obj& o) {
  if (!o.is_persistent() || !o.fh) return;
  const TeeFileOperations* fops = fops_of(o);
  if (fops == nullptr || fops->size == nullptr) return;
  auto n = fops->size(*o.fh);
  if (n.is_ok() && *n >= o.ds_pos) o.info.dataSize = *n - o.ds_pos;
}

void remove_corrupt_obj(tee_obj& o) {
  const TeeFileOperations* fops = fops_of(o);
  if (fops == nullptr) return;
  ksync::RwLockWrite<tee_pobj> w(**o.pobj);
  auto r = fops->remove(*w);
  if (r.is_err()) KLOG_ERROR(TARGET, "remove_corrupt_obj: {:X}", code(r.unwrap_err()));
}

tee_storage_enum::tee_storage_enum() = default;
tee_storage_enum::~tee_storage_enum() {
  if (dir && fops != nullptr) fops->closedir(std::move(dir));
}

namespace syscall {

namespace {

// Closes a handle made by the call that fails; the call's own status is what counts.
void close_quietly(uint32_t h) {
  auto r = tee_obj_close(h);
  if (r.is_err()) KLOG_ERROR(TARGET, "tee_obj_close failed: {:X}", code(r.unwrap_err()));
}

TeeResult<TEE_UUID> ta_uuid() {
  auto u = tee_svc_storage_ta_uuid();
  if (u.is_err() && u.unwrap_err() != TeeError::BadFormat)
    KLOG_ERROR(TARGET, "with_tee_ta_ctx error: {:X}", code(u.unwrap_err()));
  return u;
}

}  // namespace

// ---- objects -------------------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_storage_obj_open(uint64_t storage_id, uint64_t object_id,
                                                      uint64_t object_id_len, uint64_t flags,
                                                      uint64_t obj) {
  KLOG_DEBUG(TARGET,
             "syscall_storage_obj_open: storage_id: {}, object_id: {}, object_id_len: {}, "
             "flags: {}, obj: {}",
             storage_id, object_id, object_id_len, flags, obj);
  if (!storage_ok(storage_id)) return lib::Err(TeeError::ItemNotFound);
  if ((flags & ~uint64_t(OPEN_FLAGS)) != 0 || object_id_len > TEE_OBJECT_ID_MAX_LEN)
    return lib::Err(TeeError::BadParameters);
  ua::KernelBuf id = TRY(ua::bb_memdup_user(object_id, object_id_len));
  const TEE_UUID uuid = TRY(ta_uuid());
  const uint32_t f = uint32_t(flags);
  TeePobjRef po = TRY(tee_pobj_get(uuid, bytes_of(id), f, TeePobjUsage::Open, &REE_FS_OPS));
  tee_obj o;
  o.info.handleFlags = f | HANDLE_BITS;
  o.pobj = po;
  auto added = tee_obj_add(std::move(o));
  if (added.is_err()) {
    tee_pobj_release(std::move(po), f, TeePobjUsage::Open);
    return lib::Err(added.unwrap_err());
  }
  const uint32_t h = *added;
  auto r = [&]() -> TeeResult<void> {
    TeeObjRef ref = TRY(tee_obj_get(h));
    TRY(with_pobj_usage_lock(record_flags(po), [&] {
      auto g = ref->lock();
      return tee_svc_storage_read_head(*g);
    }));
    return ua::copy_to_user_struct(obj, h);
  }();
  // Any failure, a corrupt head included, closes the new handle; the stored file stays
  // (the data-stream calls remove a corrupt object they meet).
  if (r.is_err()) {
    close_quietly(h);
    return lib::Err(tampered(r.unwrap_err()));
  }
  return r;
}

TeeResult<void> TeeHandlers::syscall_storage_obj_create(uint64_t storage_id, uint64_t object_id,
                                                        uint64_t object_id_len, uint64_t flags,
                                                        uint64_t attr, uint64_t data, uint64_t len,
                                                        uint64_t obj) {
  KLOG_DEBUG(TARGET,
             "syscall_storage_obj_create: storage_id: {}, object_id: {}, object_id_len: {}, "
             "flags: {}, attr: {}, data: {}, len: {}, obj: {}",
             storage_id, object_id, object_id_len, flags, attr, data, len, obj);
  if ((flags & ~uint64_t(CREATE_FLAGS)) != 0) return lib::Err(TeeError::BadParameters);
  if (!storage_ok(storage_id)) return lib::Err(TeeError::ItemNotFound);
  if (object_id_len > TEE_OBJECT_ID_MAX_LEN || (len != 0 && data == 0))
    return lib::Err(TeeError::BadParameters);
  ua::KernelBuf id = TRY(ua::bb_memdup_user(object_id, object_id_len));
  if (len != 0) TRY(ua::check_user_range(data, size_t(len), false));
  // The handle's destination must take a write (rewritten with what it holds) before
  // anything is made: a create that could not hand its handle back would leave an object.
  if (obj != 0) {
    uint32_t held = 0;
    TRY(ua::copy_from_user_struct(held, obj));
    TRY(ua::copy_to_user_struct(obj, held));
  }
  const TEE_UUID uuid = TRY(ta_uuid());
  const uint32_t f = uint32_t(flags);
  const bool overwrite = (f & TEE_DATA_FLAG_OVERWRITE) != 0;
  const UserRange init{data, size_t(len)};
  TeePobjRef po = TRY(tee_pobj_get(uuid, bytes_of(id), f, TeePobjUsage::Create, &REE_FS_OPS));
  // A failed create gives its record back and returns the status; it never removes a stored
  // object (the back end removes the file it made and did not publish).
  auto fail = [&](TeeError e) -> TeeResult<void> {
    tee_pobj_release(std::move(po), f, TeePobjUsage::Create);
    return lib::Err(tampered(convert_error(e)));
  };

  lib::Option<TeeObjRef> src;
  if (attr != 0) {
    auto s = tee_obj_get(attr);
    if (s.is_err()) return fail(s.unwrap_err());
    if (!(*s)->lock()->is_initialized()) return fail(TeeError::BadParameters);
    src = std::move(*s);
  }

  // A transient key object without a handle to give back becomes the persistent object.
  if (obj == 0 && src.is_some() && !(*src)->lock()->is_persistent()) {
    auto g = (*src)->lock();
    const uint32_t old_flags = g->info.handleFlags;
    g->info.handleFlags = f | HANDLE_BITS;
    {
      ksync::RwLockWrite<tee_pobj> w(*po);
      w->obj_info_usage = g->info.objectUsage;
    }
    g->pobj = po;
    auto r = tee_svc_storage_init_file(*g, overwrite, &*g, true, init);
    if (r.is_err()) {
      g->pobj = lib::None;
      g->info.handleFlags = old_flags;
      return fail(r.unwrap_err());
    }
    // The usage lives in the record now; the record keeps its creating marks while this
    // handle stays open.
    g->info.objectUsage = 0;
    return lib::Ok();
  }

  tee_obj o;
  o.info.handleFlags = f | HANDLE_BITS;
  o.pobj = po;
  TeeResult<void> made = lib::Ok();
  if (src.is_some()) {
    auto g = (*src)->lock();
    made = tee_svc_storage_init_file(o, overwrite, &*g, false, init);
  } else {
    made = tee_svc_storage_init_file(o, overwrite, nullptr, false, init);
  }
  if (made.is_err()) return fail(made.unwrap_err());
  auto added = tee_obj_add(std::move(o));
  if (added.is_err()) {
    // The new object stays stored; only the file left in a record not taken is closed.
    if (o.fh) REE_FS_OPS.close(&o.fh);
    return fail(added.unwrap_err());
  }
  const uint32_t h = *added;
  if (obj != 0) {
    auto c = ua::copy_to_user_struct(obj, h);
    if (c.is_err()) {
      close_quietly(h);
      return c;
    }
  }
  {
    ksync::RwLockWrite<tee_pobj> w(*po);
    tee_pobj_create_final(po, *w);
  }
  if (obj == 0) return tee_obj_close(h);
  return lib::Ok();
}

// The record and back end of a stored object whose handle has write-meta access, which
// deleting and renaming need.
static TeeResult<void> write_meta_pobj(const TeeObjRef& ref, TeePobjRef& po,
                                       const TeeFileOperations*& fops) {
  auto g = ref->lock();
  if ((g->info.handleFlags & TEE_DATA_FLAG_ACCESS_WRITE_META) == 0)
    return lib::Err(TeeError::AccessConflict);
  if (g->pobj.is_none()) return lib::Err(TeeError::BadState);
  po = *g->pobj;
  ksync::RwLockRead<tee_pobj> r(*po);
  // The empty id names an object like any other: only a record without a back end is refused.
  if (r->fops == nullptr) return lib::Err(TeeError::BadState);
  fops = r->fops;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_obj_del(uint64_t obj) {
  KLOG_DEBUG(TARGET, "syscall_storage_obj_del: obj_id: {}", obj);
  TeeObjRef ref = TRY(tee_obj_get(obj));
  TeePobjRef po;
  const TeeFileOperations* fops;
  TRY(write_meta_pobj(ref, po, fops));
  TeeResult<void> removed = lib::Ok();
  {
    ksync::RwLockWrite<tee_pobj> w(*po);
    removed = fops->remove(*w);
  }
  (void)tee_obj_close(obj);
  if (removed.is_err()) return lib::Err(tampered(removed.unwrap_err()));
  return removed;
}

TeeResult<void> TeeHandlers::syscall_storage_obj_rename(uint64_t obj, uint64_t object_id,
                                                        uint64_t object_id_len) {
  if (object_id_len > TEE_OBJECT_ID_MAX_LEN) return lib::Err(TeeError::BadParameters);
  ua::KernelBuf id = TRY(ua::bb_memdup_user(object_id, object_id_len));
  const IdText t = id_text(bytes_of(id));
  KLOG_DEBUG(TARGET, "syscall_storage_obj_rename: obj: {}, object_id: {}, object_id_len: {}", obj,
             lib::StrView(t.s, t.n), object_id_len);
  TeeObjRef ref = TRY(tee_obj_get(obj));
  if (!ref->lock()->is_persistent()) return lib::Err(TeeError::BadState);
  TeePobjRef po;
  const TeeFileOperations* fops;
  TRY(write_meta_pobj(ref, po, fops));
  const TEE_UUID uuid = TRY(ta_uuid());
  auto got =
      tee_pobj_get(uuid, bytes_of(id), TEE_DATA_FLAG_ACCESS_WRITE_META, TeePobjUsage::Rename, fops);
  if (got.is_err()) {
    KLOG(failure_level(got.unwrap_err()), TARGET,
         "syscall_storage_obj_rename: tee_pobj_get error: {:X}", code(got.unwrap_err()));
    return lib::Err(got.unwrap_err());
  }
  TeePobjRef npo = std::move(*got);
  auto release_new = [&] {
    tee_pobj_release(std::move(npo), TEE_DATA_FLAG_ACCESS_WRITE_META, TeePobjUsage::Rename);
  };
  // The current id: the back end would refuse an existing target.
  if (TeePobjRef::ptr_eq(npo, po)) {
    release_new();
    return lib::Err(TeeError::AccessConflict);
  }
  // Other handles of the object are refused before the stored file changes its name.
  if (tee_pobj_handles(po) > 1) {
    release_new();
    return lib::Err(TeeError::BadState);
  }
  auto run = [&](tee_pobj& old_rec, const tee_pobj& new_rec) -> TeeResult<void> {
    auto r = fops->rename(old_rec, new_rec, false);
    if (r.is_err()) {
      KLOG(failure_level(r.unwrap_err()), TARGET,
           "syscall_storage_obj_rename: fops.rename error: {:X}", code(r.unwrap_err()));
      return r;
    }
    return tee_pobj_rename(po, old_rec, bytes_of(id));
  };
  TeeResult<void> r = lib::Ok();
  {
    auto g = ref->lock();
    // Two records' locks in address order, so renames that swap two ids cannot deadlock.
    if (&*po < &*npo) {
      ksync::RwLockWrite<tee_pobj> w(*po);
      ksync::RwLockRead<tee_pobj> rd(*npo);
      r = run(*w, *rd);
    } else {
      ksync::RwLockRead<tee_pobj> rd(*npo);
      ksync::RwLockWrite<tee_pobj> w(*po);
      r = run(*w, *rd);
    }
  }
  release_new();
  if (r.is_err()) return lib::Err(tampered(r.unwrap_err()));
  return r;
}

// ---- enumerators ---------------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_storage_alloc_enum(uint64_t obj_enum) {
  auto made = TeeStorageEnumRef::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeStorageEnumRef e = std::move(*made);
  const uint64_t h = TRY(tee_svc_storage_add_enum(e));
  e->lock()->id = h;
  auto r = ua::copy_to_user_struct(obj_enum, uint32_t(h));
  if (r.is_err()) (void)tee_svc_storage_delete_enum(h);
  return r;
}

TeeResult<void> TeeHandlers::syscall_storage_free_enum(uint64_t obj_enum) {
  TeeStorageEnumRef e = TRY(tee_svc_storage_delete_enum(obj_enum));
  auto g = e->lock();
  if (g->fops == nullptr) return lib::Ok();
  if (!g->dir) return lib::Err(TeeError::BadState);
  g->fops->closedir(std::move(g->dir));
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_reset_enum(uint64_t obj_enum) {
  TeeStorageEnumRef e = TRY(tee_svc_storage_get_enum(obj_enum));
  auto g = e->lock();
  if (g->fops == nullptr) return lib::Ok();
  if (!g->dir) return lib::Err(TeeError::BadState);
  g->fops->closedir(std::move(g->dir));
  g->fops = nullptr;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_start_enum(uint64_t obj_enum, uint64_t storage_id) {
  if (!storage_ok(storage_id)) return lib::Err(TeeError::ItemNotFound);
  TeeStorageEnumRef e = TRY(tee_svc_storage_get_enum(obj_enum));
  auto g = e->lock();
  if (g->dir) {
    if (g->fops == nullptr) return lib::Err(TeeError::BadState);
    g->fops->closedir(std::move(g->dir));
  }
  g->fops = &REE_FS_OPS;
  const TEE_UUID uuid = TRY(ta_uuid());
  auto dir = g->fops->opendir(uuid);
  if (dir.is_err()) return lib::Err(tampered(dir.unwrap_err()));
  g->dir = std::move(*dir);
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_next_enum(uint64_t obj_enum, uint64_t info,
                                                       uint64_t obj_id, uint64_t len) {
  TeeStorageEnumRef e = TRY(tee_svc_storage_get_enum(obj_enum));
  // The fixed-size destinations are checked, and the room for the id read from the size
  // word, before the listing moves on.
  TRY(ua::check_user_range(info, sizeof(tee_raw_sys::utee_object_info), true));
  TRY(ua::check_user_range(len, sizeof(uint64_t), true));
  uint64_t room = 0;
  TRY(ua::copy_from_user_u64(room, len));
  tee_fs_dirent ent;
  const TeeFileOperations* fops;
  int32_t at;  // the listing's position before this entry
  {
    auto g = e->lock();
    if (g->fops == nullptr) return lib::Err(TeeError::ItemNotFound);
    if (!g->dir) return lib::Err(TeeError::BadState);
    fops = g->fops;
    at = g->dir->idx;
    auto r = fops->readdir(*g->dir, &ent);
    if (r.is_err()) {
      // The end of the listing (ITEM_NOT_FOUND) is an ordinary answer.
      KLOG(failure_level(r.unwrap_err()), TARGET, "syscall_storage_next_enum: readdir error: {:X}",
           code(r.unwrap_err()));
      return lib::Err(tampered(r.unwrap_err()));
    }
  }
  // A call refused for the caller's buffers, or failing for want of memory or of the
  // storage key, leaves the listing at this entry: the next call lists it again. An object
  // whose head cannot be read is passed (the listing would never get beyond it).
  auto keep_place = [&](TeeError err) -> TeeResult<void> {
    auto g = e->lock();
    if (g->dir && g->fops == fops) g->dir->idx = at;
    return lib::Err(err);
  };
  // Too little room: the length needed, and nothing else written.
  auto short_buffer = [&](uint32_t needed) -> TeeResult<void> {
    auto told = ua::copy_to_user_u64(len, needed);
    auto kept = keep_place(TeeError::ShortBuffer);
    return told.is_err() ? told : kept;
  };
  if (ent.oid_len > room) return short_buffer(ent.oid_len);
  if (ent.oid_len != 0) {
    auto c = ua::check_user_range(obj_id, ent.oid_len, true);
    if (c.is_err()) return keep_place(c.unwrap_err());
  }
  auto uuid = ta_uuid();
  if (uuid.is_err()) return keep_place(uuid.unwrap_err());
  auto got = tee_pobj_get(*uuid, lib::Slice<const uint8_t>(ent.oid, ent.oid_len), 0,
                          TeePobjUsage::Enum, fops);
  if (got.is_err()) return keep_place(got.unwrap_err());
  TeePobjRef po = std::move(*got);
  const uint32_t flags = record_flags(po);
  tee_obj t;
  t.pobj = po;
  t.info.handleFlags = flags | HANDLE_BITS;
  tee_raw_sys::utee_object_info out{};
  auto r = with_pobj_usage_lock(flags, [&]() -> TeeResult<void> {
    TRY(tee_svc_storage_read_head(t));
    ksync::RwLockRead<tee_pobj> rd(*po);
    out = {t.info.objectType,  t.info.objectSize,         t.info.maxObjectSize,
           rd->obj_info_usage, uint32_t(t.info.dataSize), uint32_t(t.info.dataPosition),
           t.info.handleFlags};
    return lib::Ok();
  });
  bool short_id = false, head_failed = r.is_err();
  uint32_t id_len = 0;
  if (r.is_ok()) {
    r = [&]() -> TeeResult<void> {
      ksync::RwLockRead<tee_pobj> rd(*po);
      // The record's id (renamed since the directory was read, it may be longer).
      id_len = rd->obj_id_len;
      if (id_len > room) {
        short_id = true;
        return lib::Ok();
      }
      if (id_len != 0) TRY(ua::check_user_range(obj_id, id_len, true));
      TRY(ua::copy_to_user_struct(info, out));
      TRY(ua::copy_to_user(obj_id, lib::Slice<const uint8_t>(rd->obj_id.data(), id_len)));
      return ua::copy_to_user_u64(len, id_len);
    }();
  }
  fops->close(&t.fh);
  t.pobj = lib::None;
  tee_pobj_release(std::move(po), 0, TeePobjUsage::Enum);
  if (short_id) return short_buffer(id_len);
  if (r.is_err()) {
    const TeeError err = tampered(r.unwrap_err());
    if (head_failed && err != TeeError::OutOfMemory && err != TeeError::StorageNotAvailable)
      return lib::Err(err);
    return keep_place(err);
  }
  return r;
}

// ---- data streams --------------------------------------------------------------------------

TeeResult<void> TeeHandlers::syscall_storage_obj_read(uint64_t obj, uint64_t data, uint64_t len,
                                                      uint64_t count) {
  KLOG_DEBUG(TARGET, "syscall_storage_obj_read: obj: {}, data_len: {}, count: {}", obj, len, count);
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_persistent()) return lib::Err(TeeError::BadState);
  if ((g->info.handleFlags & TEE_DATA_FLAG_ACCESS_READ) == 0)
    return lib::Err(TeeError::AccessConflict);
  const uint64_t pos = g->info.dataPosition;
  uint64_t end, at;
  if (__builtin_add_overflow(pos, len, &end) || __builtin_add_overflow(pos, g->ds_pos, &at))
    return lib::Err(TeeError::Overflow);
  const TeeFileOperations* fops = fops_of(*g);
  if (fops == nullptr || !g->fh) return lib::Err(TeeError::BadState);
  // The count and the whole buffer must take a write before any byte goes out.
  TRY(ua::check_user_range(count, sizeof(uint64_t), true));
  if (len != 0) TRY(ua::check_user_range(data, size_t(len), true));
  size_t bytes = len;
  auto r = fops->read(*g->fh, at, {}, UserRange{data, size_t(len)}, &bytes);
  if (r.is_err()) {
    // Data blocks that fail their tag are a damaged object: the caller sees
    // CORRUPT_OBJECT, and the object goes.
    const TeeError e = tampered(r.unwrap_err());
    if (e == TeeError::CorruptObject) {
      KLOG_ERROR(TARGET, "Object corrupt");
      remove_corrupt_obj(*g);
    }
    return lib::Err(e);
  }
  // The count reaches the caller before the position moves: a failed copy leaves both.
  TRY(ua::copy_to_user_u64(count, bytes));
  g->info.dataPosition = pos + bytes;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_obj_write(uint64_t obj, uint64_t data, uint64_t len) {
  KLOG_DEBUG(TARGET, "syscall_storage_obj_write: obj: {}, data_len: {}", obj, len);
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_persistent()) return lib::Err(TeeError::BadState);
  if ((g->info.handleFlags & TEE_DATA_FLAG_ACCESS_WRITE) == 0)
    return lib::Err(TeeError::AccessConflict);
  const uint64_t pos = g->info.dataPosition;
  uint64_t end, at;
  if (__builtin_add_overflow(pos, len, &end) || end > TEE_DATA_MAX_POSITION ||
      __builtin_add_overflow(pos, g->ds_pos, &at))
    return lib::Err(TeeError::Overflow);
  const TeeFileOperations* fops = fops_of(*g);
  if (fops == nullptr || !g->fh) return lib::Err(TeeError::BadState);
  // The whole source must be readable before the stream changes.
  if (len != 0) TRY(ua::check_user_range(data, size_t(len), false));
  auto r = fops->write(*g->fh, at, {}, UserRange{data, size_t(len)}, len);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "syscall_storage_obj_write: write failed: {:X}",
         code(r.unwrap_err()));
    // A damaged object goes, as a read that meets it removes it.
    const TeeError e = tampered(r.unwrap_err());
    if (e == TeeError::CorruptObject) remove_corrupt_obj(*g);
    return lib::Err(e);
  }
  g->info.dataPosition = end;
  if (end > g->info.dataSize) g->info.dataSize = end;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_obj_trunc(uint64_t obj, uint64_t len) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_persistent()) return lib::Err(TeeError::BadState);
  if ((g->info.handleFlags & TEE_DATA_FLAG_ACCESS_WRITE) == 0)
    return lib::Err(TeeError::AccessConflict);
  size_t blob_len = 0;
  TRY(tee_obj_attr_to_binary(*g, {}, blob_len));
  const TeeFileOperations* fops = fops_of(*g);
  if (fops == nullptr) return lib::Err(TeeError::BadState);
  if (len > TEE_DATA_MAX_POSITION) return lib::Err(TeeError::Overflow);
  const uint64_t stored = HEAD_SIZE + uint64_t(blob_len) + len;
  if (!g->fh) return lib::Err(TeeError::BadState);
  auto r = fops->truncate(*g->fh, stored);
  if (r.is_err()) {
    const TeeError e = tampered(r.unwrap_err());
    if (e == TeeError::CorruptObject) {
      KLOG_ERROR(TARGET, "Object corruption");
      remove_corrupt_obj(*g);
      return lib::Err(e);
    }
    // Without the storage key, or without room on the disk, the caller learns exactly that.
    if (e == TeeError::StorageNotAvailable || e == TeeError::StorageNoSpace) return lib::Err(e);
    return lib::Err(TeeError::Generic);
  }
  KLOG_DEBUG(TARGET, "truncate success, dataSize from {} to {}", g->info.dataSize, len);
  g->info.dataSize = len;
  return lib::Ok();
}

TeeResult<void> TeeHandlers::syscall_storage_obj_seek(uint64_t obj, int64_t offset,
                                                      uint64_t whence) {
  TeeObjRef ref = TRY(tee_obj_get(obj));
  auto g = ref->lock();
  if (!g->is_persistent()) return lib::Err(TeeError::BadState);
  int64_t base;
  // The whole register counts: 2^40 is no origin, nor is 2^40 + 2.
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = int64_t(g->info.dataPosition);
      break;
    case 2:
      tee_svc_storage_refresh_size(*g);
      base = int64_t(g->info.dataSize);
      break;
    default:
      return lib::Err(TeeError::BadParameters);
  }
  int64_t pos;
  // The whole register counts: an offset beyond 32 bits is not cut to its low half.
  if (__builtin_add_overflow(base, offset, &pos)) return lib::Err(TeeError::Overflow);
  KLOG_DEBUG(TARGET, "syscall_storage_obj_seek: new_pos: 0x{:x}", pos);
  if (pos < 0) pos = 0;
  if (uint64_t(pos) > TEE_DATA_MAX_POSITION) return lib::Err(TeeError::Overflow);
  g->info.dataPosition = size_t(pos);
  return lib::Ok();
}

}  // namespace syscall
}  // namespace tee_kernel
