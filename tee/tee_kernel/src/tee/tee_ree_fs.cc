// The REE file-system back end: storage files through ReeFsStore, the directory file's
// operations, the system-wide cached directory file and the table REE_FS_OPS.
#include "tee_kernel/tee_ree_fs.h"

#include <atomic>

#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "ksync/sys.h"
#include "lib/intrusive_list.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "tee_kernel/user_access.h"

namespace tee_kernel {

using fs_htree::BLOCK_SIZE;
using fs_htree::TEE_FS_HTREE_HASH_SIZE;

namespace {

constexpr const char* TARGET = "tee_kernel::tee::tee_ree_fs";

// A file number held outside the catalogue while the lock is dropped: a new object's file
// being written, or a replaced object's file being removed. It stays out of the free
// numbers, also when the directory file is opened again meanwhile.
struct Reserved : lib::ListNode<> {
  uint32_t number = 0;
};

// The cached directory file. The handle may be dropped (after a failure) while users
// remain; the next user opens it again.
struct ReeFsDirh {
  lib::Box<TeeFsDirfileDirh> handle;
  lib::IntrusiveList<Reserved> reserved;
  // A catalogue commit is writing its heads with the mutex free: the handle stays until it
  // is done (a drop asked for meanwhile is `drop_after`, done at the commit's end).
  bool committing = false;
  bool drop_after = false;
};

// Served in arrival order: the trusted applications' storage calls take turns (a TA that
// stores in a loop cannot keep another's call waiting beyond the one operation running).
// Held for reading and editing the catalogue, never across a sync.
[[clang::no_destroy]] constinit ksync::Mutex<ReeFsDirh> REE_FS_MUTEX(ksync::raw_init,
                                                                     ksync::MutexOrder::HandOver);
// Catalogue changes one at a time, each until its commit is on the disk (a second change
// would write the slots the first one's durable predecessor still names). Taken before
// REE_FS_MUTEX, in arrival order too; operations that only read never take it.
struct Committer {};
[[clang::no_destroy]] constinit ksync::Mutex<Committer> REE_FS_COMMIT(ksync::raw_init,
                                                                      ksync::MutexOrder::HandOver);
// The operations in flight: running, waiting for a lock, or sleeping for the disk.
constinit std::atomic<uint32_t> IN_FLIGHT{0};

// Held by every operation for its length. One that starts while another is in flight lets
// the processor go first (a yield): the other may have come back from the disk and wait to
// run. Without this a TA that opens in a loop kept another's create, which waits for the
// disk several times, at 3-8 % of its rate (whole 50 ms turns per create), even with woken
// tasks run within a tick, and still at about half of it once the scheduler stopped
// charging disk waits as turns; now the waiting operation runs before the caller's next one, as
// the mutexes' arrival order promises. With nothing else in flight, or nothing else ready,
// the yield costs nothing.
class Turn {
 public:
  Turn() {
    // While the catalogue's mutex is held the caller queues for it in arrival order anyway
    // (and the unlock that hands it over yields): a yield first would add the holder's
    // whole slice to that wait.
    if (IN_FLIGHT.fetch_add(1, std::memory_order_relaxed) != 0 && !REE_FS_MUTEX.raw().is_locked()) {
      // At once where preemption is allowed (it is, outside spin locks), else at the next
      // preemption point.
      ksync::sys::yield_soon();
      ksync::sys::preempt_point();
    }
  }
  ~Turn() { IN_FLIGHT.fetch_sub(1, std::memory_order_relaxed); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

// A test's stop in every commit between its preparation and its syncs.
constinit void (*COMMIT_PAUSE)() = nullptr;
// The cached directory file's users: the open files, the open enumerations and the operation
// running. Counted up under REE_FS_MUTEX, down without it. The cached file stays when the
// last one leaves: opening it again reads and checks the whole catalogue, which a TA that
// opens and closes objects in turn paid at nearly every call.
constinit std::atomic<size_t> DIRH_USERS{0};
// Whether "/tee/" is known to exist; a failed creation is tried again by the next user.
[[clang::no_destroy]] constinit ksync::Mutex<bool> ROOT_TEE_FS_INIT;
[[clang::no_destroy]] constinit ReeDirfOps DIRF_OPS;
constinit ReeFsStore* REE_FS_STORE = nullptr;

using Guard = ksync::MutexLock<ReeFsDirh>;

constexpr size_t min_sz(size_t a, size_t b) { return a < b ? a : b; }

TeeResult<ReeFsStore*> store() {
  ReeFsStore* s = REE_FS_STORE != nullptr ? REE_FS_STORE : ree_fs_default_store();
  if (s == nullptr) return lib::Err(TeeError::Generic);
  return s;
}

TeeResult<void> root_tee_fs_init() {
  ksync::MutexLock<bool> g(ROOT_TEE_FS_INIT);
  if (*g) return lib::Ok();
  ReeFsStore* s = TRY(store());
  if (s->create_dir(TEE_FS_DIR).is_err()) return lib::Err(TeeError::Generic);
  *g = true;
  return lib::Ok();
}

struct FsPath {
  char buf[TEE_FS_NAME_MAX] = {};
  size_t len = 0;
  lib::StrView view() const { return lib::StrView(buf, len); }
};

TeeResult<void> create_filename_from_dfh(FsPath& p, lib::Option<const TeeFsDirfileFileh&> dfh) {
  p.len = TRY(tee_svc_storage_create_filename_dfh(lib::Slice<char>(p.buf), dfh));
  for (size_t i = 0; i < p.len; i++)
    if (uint8_t(p.buf[i]) >= 0x80) return lib::Err(TeeError::BadFormat);
  return lib::Ok();
}

lib::Option<const TeeFsDirfileFileh&> some(const TeeFsDirfileFileh& d) {
  return lib::Option<const TeeFsDirfileFileh&>(d);
}

// The trusted application's object id of a record.
lib::Slice<const uint8_t> oid_of(const tee_pobj& po) {
  return lib::Slice<const uint8_t>(po.obj_id.data(), po.obj_id.size());
}

// ---- the cached directory file ----

// The cached directory file, opened when there is none (the numbers reserved meanwhile
// marked in use again); counts no user.
TeeResult<TeeFsDirfileDirh*> cached_dirh(ReeFsDirh& st) {
  if (!st.handle) {
    auto r = tee_fs_dirfile_open(false, lib::None, DIRF_OPS);
    if (r.is_err() && r.unwrap_err() == TeeError::ItemNotFound)
      r = tee_fs_dirfile_open(true, lib::None, DIRF_OPS);
    if (r.is_err()) return lib::Err(r.unwrap_err());
    for (Reserved& n : st.reserved) TRY(tee_fs_dirfile_mark_in_use(**r, n.number));
    st.handle = std::move(*r);
  }
  return st.handle.get();
}

TeeResult<TeeFsDirfileDirh*> get_dirh(ReeFsDirh& st) {
  TeeFsDirfileDirh* d = TRY(cached_dirh(st));
  DIRH_USERS.fetch_add(1, std::memory_order_relaxed);
  return d;
}

// Drops the cached directory file (after a commit under way, which still writes through it).
void drop_handle(ReeFsDirh& st) {
  if (st.committing) {
    st.drop_after = true;
    return;
  }
  if (st.handle) KLOG_DEBUG(TARGET, "ReeFsDirh::drop: cleaning up cached dirh");
  st.handle = lib::Box<TeeFsDirfileDirh>();
}

void put_dirh_primitive(ReeFsDirh& st, bool close) {
  const size_t users = DIRH_USERS.load(std::memory_order_relaxed);
  if (users == 0) {
    KLOG_WARN(TARGET, "put_dirh_primitive: refcount already 0 (double free or logic error)");
    return;
  }
  DIRH_USERS.fetch_sub(1, std::memory_order_relaxed);
  // After a failure the cached copy may hold uncommitted or poisoned state: the next user
  // reads the directory file afresh. The count of the other users stays.
  if (close) drop_handle(st);
}

// ---- catalogue commits ----

// The heads a catalogue change still has to write: the object's (a write or truncate) and
// the directory file's, each with the storage it goes to.
struct CommitPlan {
  fs_htree::TeeFsHtreeCommit object;
  fs_htree::TeeFsHtreeStorageOps* object_storage = nullptr;
  fs_htree::TeeFsHtreeCommit dirf;
  fs_htree::TeeFsHtreeStorageOps* dirf_storage = nullptr;
};

// The object's head first: the catalogue never names a root that is not on the disk.
TeeResult<void> write_heads(const CommitPlan& p, const char* op) {
  if (p.object_storage != nullptr) {
    auto r = fs_htree::tee_fs_htree_finish_commit(*p.object_storage, p.object);
    if (r.is_err()) {
      KLOG(failure_level(r.unwrap_err()), TARGET, "{}: sync to storage failed: 0x{:08X}", op,
           to_u32(r.unwrap_err()));
      return r;
    }
  }
  if (p.dirf_storage != nullptr) {
    auto r = fs_htree::tee_fs_htree_finish_commit(*p.dirf_storage, p.dirf);
    if (r.is_err()) {
      KLOG(failure_level(r.unwrap_err()), TARGET, "{}: commit writes failed: 0x{:08X}", op,
           to_u32(r.unwrap_err()));
      return r;
    }
  }
  return lib::Ok();
}

// The end of a change, under REE_FS_MUTEX: after a failure the cached directory file is
// ahead of the disk, and the next user reads the file again.
template <class Settled>
TeeResult<void> settle(ReeFsDirh& st, bool user, TeeResult<void> r, Settled& settled) {
  if (st.handle) tee_fs_dirfile_end_change(*st.handle, r.is_ok());
  if (r.is_err() || st.drop_after) {
    st.drop_after = false;
    drop_handle(st);
  }
  TeeResult<void> out = settled(st, std::move(r));
  if (user) put_dirh_primitive(st, out.is_err());
  return out;
}

// Makes a catalogue change durable. `change` edits the directory file under REE_FS_MUTEX
// (a write or truncate makes its object's commit ready there too); the heads are then
// written and synced with the mutex free, the other operations meanwhile reading the
// catalogue as the last commit left it (or, when that cannot be shown, under the mutex);
// `settled` runs under the mutex again with the outcome and gives the result. `user`: the
// operation counts itself a user of the directory file while it runs (a create's user is
// the handle it makes).
template <class Change, class Settled>
TeeResult<void> commit_change(const char* op, bool user, Change change, Settled settled)
    KSPIN_REQUIRES(REE_FS_COMMIT.raw()) {
  CommitPlan plan;
  TeeResult<void> r = lib::Ok();
  {
    Guard g(REE_FS_MUTEX);
    auto got = user ? get_dirh(*g) : cached_dirh(*g);
    if (got.is_err()) return settled(*g, lib::Err(got.unwrap_err()));
    TeeFsDirfileDirh& dirh = **got;
    tee_fs_dirfile_begin_change(dirh);
    r = [&]() -> TeeResult<void> {
      TRY(change(*g, dirh, plan));
      fs_htree::TeeFsHtree& ht = *dirh.fh->ht;
      TRY(fs_htree::tee_fs_htree_prepare_commit(ht, plan.dirf,
                                                lib::Slice<uint8_t>(dirh.fh->dfh.hash)));
      if (plan.dirf.needed) plan.dirf_storage = ht.storage.get();
      return lib::Ok();
    }();
    const bool unlocked = r.is_ok() && plan.dirf.needed && tee_fs_dirfile_show_committed(dirh);
    if (!unlocked) {
      if (r.is_ok()) r = write_heads(plan, op);
      return settle(*g, user, std::move(r), settled);
    }
    g->committing = true;
  }
  if (COMMIT_PAUSE != nullptr) COMMIT_PAUSE();
  r = write_heads(plan, op);
  Guard g(REE_FS_MUTEX);
  g->committing = false;
  return settle(*g, user, std::move(r), settled);
}

// Removes a file the catalogue no longer names, then frees its number.
TeeResult<void> forget_file(const TeeFsDirfileFileh& dfh, Reserved& held, const char* op) {
  auto r = tee_fs_rpc_remove_dfh(some(dfh));
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "{}: replaced file {:x} left behind: {:X}", op,
         dfh.file_number, to_u32(r.unwrap_err()));
  Guard g(REE_FS_MUTEX);
  g->reserved.remove(held);
  if (r.is_ok() && g->handle) tee_fs_dirfile_release_number(*g->handle, dfh.file_number);
  return r;
}

// Keeps the number of a file whose entry a change removes until the file is gone: the
// committed catalogue names it until the change is on the disk.
TeeResult<void> hold_number(ReeFsDirh& st, TeeFsDirfileDirh& dirh, Reserved& held, uint32_t n) {
  TRY(tee_fs_dirfile_mark_in_use(dirh, n));
  held.number = n;
  st.reserved.push_back(held);
  return lib::Ok();
}

// ---- block transfers ----

TeeResult<SecretBuf> get_tmp_block() {
  auto b = SecretBuf::try_zeroed(BLOCK_SIZE);
  if (b.is_err()) {
    KLOG_ERROR(TARGET, "Failed to allocate temporary block: ()");
    return lib::Err(TeeError::OutOfMemory);
  }
  return std::move(*b);
}

// Opens the tree of `fh` again against the hash its catalogue entry names.
TeeResult<void> reopen_tree(TeeFsFd& fh) {
  auto storage = TRY(fh.fd->storage());
  fh.ht = TRY(fs_htree::tee_fs_htree_open(std::move(storage), false,
                                          lib::Slice<uint8_t>(fh.dfh.hash), fh.uuid));
  fh.stale = false;
  return lib::Ok();
}

TeeResult<void> fresh_tree(TeeFsFd& fh) {
  if (fh.stale) TRY(reopen_tree(fh));
  return lib::Ok();
}

// Several handles may share one object file, each with its own tree. When another handle
// has committed since this one last looked, the catalogue entry names a newer root: the
// handle's tree is opened again against it before use, so that its reads see the committed
// state and its writes build on it instead of overwriting it. An entry that no longer names
// this file leaves the handle as it is.
TeeResult<void> follow_catalogue(TeeFsDirfileDirh& dirh, TeeFsFd& fh) {
  if (fh.dfh.idx < 0) return lib::Ok();
  DirFileEntry dent;
  auto r = read_dent(dirh, fh.dfh.idx, dent);
  if (r.is_err()) return r.unwrap_err() == TeeError::ItemNotFound ? lib::Ok() : r;
  if (!dent.in_use() || dent.file_number != fh.dfh.file_number) return lib::Ok();
  if (__builtin_memcmp(dent.hash, fh.dfh.hash, TEE_FS_HTREE_HASH_SIZE) != 0) {
    __builtin_memcpy(fh.dfh.hash, dent.hash, TEE_FS_HTREE_HASH_SIZE);
    fh.stale = true;
  }
  return fresh_tree(fh);
}

void mark_length(TeeFsFd& fh, uint64_t len) {
  fh.ht->data.imeta.meta.length = len;
  fh.ht->data.dirty = true;
  fh.ht->root.dirty = true;
}

// Writes `len` bytes at `pos` through whole blocks: from the kernel buffer, else the user
// range, else zeros.
TeeResult<void> out_of_place_write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> core,
                                   UserRange user, size_t len) {
  if (len == 0) return lib::Err(TeeError::BadParameters);
  SecretBuf block = TRY(get_tmp_block());
  lib::Slice<uint8_t> blk = block.as_mut_slice();
  fs_htree::TeeFsHtree& ht = *fh.ht;
  const uint64_t length = ht.data.imeta.meta.length;
  const uint64_t stored_end = (length + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
  const size_t end = pos + len;
  for (size_t b = pos / BLOCK_SIZE; b <= (end - 1) / BLOCK_SIZE; b++) {
    const size_t start = b * BLOCK_SIZE;
    if (start < stored_end)
      TRY(fs_htree::tee_fs_htree_read_block(ht, b, blk));
    else
      __builtin_memset(blk.data(), 0, BLOCK_SIZE);
    const size_t from = start < pos ? pos : start;
    const size_t off = from - start;
    const size_t n = min_sz(BLOCK_SIZE - off, end - from);
    const size_t src = from - pos;
    if (core.size() != 0) {
      __builtin_memcpy(blk.data() + off, core.data() + src, n);
    } else if (user.len != 0) {
      TRY(user_access::copy_from_user(blk.slice(off, off + n), user.addr + src, n));
    } else {
      __builtin_memset(blk.data() + off, 0, n);
    }
    TRY(fs_htree::tee_fs_htree_write_block(ht, b, blk));
  }
  if (end > length) mark_length(fh, end);
  return lib::Ok();
}

bool fits(lib::Slice<const uint8_t> core, UserRange user, size_t len) {
  if (core.size() != 0) return core.size() >= len;
  if (user.len != 0) return user.len >= len;
  return true;
}

// ---- the object file operations ----

TeeResult<lib::Box<TeeFsFd>> ree_fs_open(const tee_pobj& po, size_t* size,
                                         lib::Slice<uint8_t> head) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  Guard g(REE_FS_MUTEX);
  TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
  auto run = [&]() -> TeeResult<lib::Box<TeeFsFd>> {
    TeeFsDirfileFileh dfh = TRY(tee_fs_dirfile_find(*dirh, po.uuid, oid_of(po)));
    auto fh = ree_fs_open_primitive(false, lib::Slice<uint8_t>(dfh.hash), po.uuid, some(dfh));
    if (fh.is_err()) {
      // The catalogue names a file that is not there.
      if (fh.unwrap_err() == TeeError::ItemNotFound) return lib::Err(TeeError::CorruptObject);
      return lib::Err(fh.unwrap_err());
    }
    const uint64_t length = (*fh)->ht->data.imeta.meta.length;
    if (size != nullptr) *size = size_t(length);
    if (head.size() != 0) {
      size_t n = head.size();
      TRY(ree_fs_read_primitive(**fh, 0, head, {}, &n));
    }
    return std::move(*fh);
  };
  auto r = run();
  if (r.is_err()) put_dirh_primitive(*g, true);
  return r;
}

// Enters the committed new file under the object's name; gives the entry of the object it
// replaced, whose file is left to remove.
TeeResult<lib::Option<TeeFsDirfileFileh>> set_name(TeeFsDirfileDirh& dirh, const tee_pobj& po,
                                                   bool overwrite, TeeFsFd& fh) {
  auto old = tee_fs_dirfile_find(dirh, po.uuid, oid_of(po));
  if (old.is_ok()) {
    if (!overwrite) return lib::Err(TeeError::AccessConflict);
    fh.dfh.idx = old->idx;
  } else if (old.unwrap_err() == TeeError::ItemNotFound) {
    fh.dfh.idx = -1;
  } else {
    return lib::Err(old.unwrap_err());
  }
  TRY(tee_fs_dirfile_rename(dirh, po.uuid, fh.dfh, oid_of(po)));
  if (old.is_err()) return lib::Option<TeeFsDirfileFileh>();
  return lib::Option<TeeFsDirfileFileh>(*old);
}

TeeResult<lib::Box<TeeFsFd>> ree_fs_create(const tee_pobj& po, bool overwrite,
                                           lib::Slice<const uint8_t> head,
                                           lib::Slice<const uint8_t> attr,
                                           lib::Slice<const uint8_t> data_core, UserRange data_user,
                                           size_t data_size) {
  Turn turn;
  if (data_core.size() != 0 && data_core.size() < data_size)
    return lib::Err(TeeError::BadParameters);
  if (data_core.size() == 0 && data_user.len != 0 && data_user.len < data_size)
    return lib::Err(TeeError::BadParameters);
  TRY(tee_fs_ssk_check());
  // The new file's number is taken under the lock and reserved; the file is made, written
  // and committed without the lock (no other operation reaches a number the catalogue does
  // not name), and only the catalogue's update takes it again.
  Reserved mine;
  TeeFsDirfileFileh dfh;
  {
    Guard g(REE_FS_MUTEX);
    TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
    if (auto r = tee_fs_dirfile_get_tmp(*dirh, dfh); r.is_err()) {
      put_dirh_primitive(*g, true);
      return lib::Err(r.unwrap_err());
    }
    mine.number = dfh.file_number;
    g->reserved.push_back(mine);
  }
  auto opened = ree_fs_open_primitive(true, lib::Slice<uint8_t>(dfh.hash), po.uuid, some(dfh));
  if (opened.is_err()) {
    Guard g(REE_FS_MUTEX);
    g->reserved.remove(mine);
    put_dirh_primitive(*g, true);
    return lib::Err(opened.unwrap_err());
  }
  lib::Box<TeeFsFd> fh = std::move(*opened);
  auto write = [&]() -> TeeResult<void> {
    size_t pos = 0;
    if (head.size() != 0) {
      TRY(ree_fs_write_primitive(*fh, pos, head, {}, head.size()));
      pos += head.size();
    }
    if (attr.size() != 0) {
      TRY(ree_fs_write_primitive(*fh, pos, attr, {}, attr.size()));
      pos += attr.size();
    }
    if ((data_core.size() != 0 || data_user.len != 0) && data_size != 0)
      TRY(ree_fs_write_primitive(*fh, pos, data_core, data_user, data_size));
    return fs_htree::tee_fs_htree_sync_to_storage(*fh->ht, lib::Slice<uint8_t>(fh->dfh.hash));
  };
  auto written = write();
  lib::Option<TeeFsDirfileFileh> replaced;
  // Drops the new file under the mutex: its number is free again once it is gone.
  auto abandon = [&](ReeFsDirh& st, TeeError e) -> TeeResult<void> {
    st.reserved.remove(mine);
    put_dirh_primitive(st, true);
    TeeFsDirfileFileh made = fh->dfh;
    fh = lib::Box<TeeFsFd>();
    (void)tee_fs_rpc_remove_dfh(some(made));
    return lib::Err(e);
  };
  if (written.is_err()) {
    Guard g(REE_FS_MUTEX);
    return lib::Err(abandon(*g, written.unwrap_err()).unwrap_err());
  }
  {
    ksync::MutexLock<Committer> c(REE_FS_COMMIT);
    auto r = commit_change(
        "ree_fs_create", false,
        [&](ReeFsDirh&, TeeFsDirfileDirh& dirh, CommitPlan&) -> TeeResult<void> {
          auto named = set_name(dirh, po, overwrite, *fh);
          if (named.is_err()) {
            KLOG(failure_level(named.unwrap_err()), TARGET, "ree_fs_create: set name failed: {:X}",
                 to_u32(named.unwrap_err()));
            return lib::Err(named.unwrap_err());
          }
          replaced = *named;
          return lib::Ok();
        },
        [&](ReeFsDirh& st, TeeResult<void> r) -> TeeResult<void> {
          if (r.is_err()) return abandon(st, r.unwrap_err());
          // The catalogue names the new file; the replaced one keeps its number reserved
          // until it is gone, so that no new object gets that number first.
          st.reserved.remove(mine);
          if (replaced.is_some()) {
            mine.number = replaced->file_number;
            st.reserved.push_back(mine);
          }
          return lib::Ok();
        });
    if (r.is_err()) return lib::Err(r.unwrap_err());
  }
  if (replaced.is_some()) (void)forget_file(*replaced, mine, "ree_fs_create");
  return fh;
}

// Counts one user of the cached directory file out (nothing else changes: no lock).
void leave_dirh() {
  size_t users = DIRH_USERS.load(std::memory_order_relaxed);
  while (users > 0)
    if (DIRH_USERS.compare_exchange_weak(users, users - 1, std::memory_order_relaxed)) return;
  KLOG_WARN(TARGET, "leave_dirh: refcount already 0 (double free or logic error)");
}

void ree_fs_close(lib::Box<TeeFsFd>* fh) {
  Turn turn;
  if (fh == nullptr || !*fh) return;
  lib::Box<TeeFsFd> mine = std::move(*fh);
  leave_dirh();
  // The tree and the file go here, outside any lock.
}

TeeResult<void> ree_fs_read(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf_core,
                            UserRange buf_user, size_t* len) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  Guard g(REE_FS_MUTEX);
  TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
  if (auto r = follow_catalogue(*dirh, fh); r.is_err()) {
    put_dirh_primitive(*g, true);
    return r;
  }
  auto r = ree_fs_read_primitive(fh, pos, buf_core, buf_user, len);
  put_dirh_primitive(*g, false);
  return r;
}

// Makes the object's commit ready and names its next root in its catalogue entry (the
// handle's hash follows once both are on the disk).
TeeResult<void> ready_object(TeeFsDirfileDirh& dirh, TeeFsFd& fh, TeeFsDirfileFileh& next,
                             CommitPlan& plan, const char* op) {
  next = fh.dfh;
  auto r =
      fs_htree::tee_fs_htree_prepare_commit(*fh.ht, plan.object, lib::Slice<uint8_t>(next.hash));
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "{}: sync to storage failed: 0x{:08X}", op,
         to_u32(r.unwrap_err()));
    return r;
  }
  if (plan.object.needed) plan.object_storage = fh.ht->storage.get();
  r = tee_fs_dirfile_update_hash(dirh, next);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "{}: update hash failed: 0x{:08X}", op,
         to_u32(r.unwrap_err()));
    return r;
  }
  return lib::Ok();
}

// A failed write or truncate leaves the tree ahead of the file: it is opened again against
// the hash the catalogue names before the next use.
TeeResult<void> ree_fs_write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf_core,
                             UserRange buf_user, size_t len) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  ksync::MutexLock<Committer> c(REE_FS_COMMIT);
  lib::Option<TeeFsDirfileFileh> next;
  return commit_change(
      "ree_fs_write", true,
      [&](ReeFsDirh&, TeeFsDirfileDirh& dirh, CommitPlan& plan) -> TeeResult<void> {
        TRY(follow_catalogue(dirh, fh));
        auto r = ree_fs_write_primitive(fh, pos, buf_core, buf_user, len);
        if (r.is_err()) {
          KLOG(failure_level(r.unwrap_err()), TARGET,
               "ree_fs_write: write primitive failed: 0x{:08X}", to_u32(r.unwrap_err()));
          return r;
        }
        if (!fh.ht->data.dirty) return lib::Ok();  // nothing written
        next = TeeFsDirfileFileh{};
        return ready_object(dirh, fh, *next, plan, "ree_fs_write");
      },
      [&](ReeFsDirh&, TeeResult<void> r) -> TeeResult<void> {
        if (r.is_err())
          fh.stale = true;
        else if (next.is_some())
          fh.dfh = *next;
        return r;
      });
}

TeeResult<void> ree_fs_truncate(TeeFsFd& fh, size_t len) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  ksync::MutexLock<Committer> c(REE_FS_COMMIT);
  lib::Option<uint64_t> cut;
  TeeFsDirfileFileh next;
  return commit_change(
      "ree_fs_truncate", true,
      [&](ReeFsDirh&, TeeFsDirfileDirh& dirh, CommitPlan& plan) -> TeeResult<void> {
        TRY(follow_catalogue(dirh, fh));
        const uint64_t length = fh.ht->data.imeta.meta.length;
        if (len > length) {
          TRY(out_of_place_write(fh, size_t(length), {}, {}, size_t(len - length)));
        } else {
          TRY(fs_htree::tee_fs_htree_truncate(*fh.ht, len / BLOCK_SIZE));
          // The end of the version-1 slot of block ceil(len / 4096).
          const uint64_t t = 2 * ((uint64_t(len) + BLOCK_SIZE - 1) / BLOCK_SIZE) + 1;
          cut = BLOCK_SIZE * (3 + t + t / 61);
          mark_length(fh, len);
        }
        return ready_object(dirh, fh, next, plan, "ree_fs_truncate");
      },
      [&](ReeFsDirh&, TeeResult<void> r) -> TeeResult<void> {
        if (r.is_err()) {
          fh.stale = true;
          return r;
        }
        fh.dfh = next;
        // The kernel file is cut only once the directory file names the shorter tree.
        if (cut.is_some()) {
          auto size = fh.fd->size();
          if (size.is_ok() && *size > *cut && fh.fd->set_len(*cut).is_err())
            return lib::Err(TeeError::BadParameters);
        }
        return lib::Ok();
      });
}

TeeResult<void> ree_fs_rename(const tee_pobj& old_po, const tee_pobj& new_po, bool overwrite) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  lib::Option<TeeFsDirfileFileh> replaced;
  Reserved gone;
  // The replaced file goes after the commit lock: only its number is held meanwhile.
  auto r = [&]() -> TeeResult<void> {
    ksync::MutexLock<Committer> c(REE_FS_COMMIT);
    return commit_change(
        "ree_fs_rename", true,
        [&](ReeFsDirh& st, TeeFsDirfileDirh& dirh, CommitPlan&) -> TeeResult<void> {
          auto there = tee_fs_dirfile_find(dirh, new_po.uuid, oid_of(new_po));
          if (there.is_err() && there.unwrap_err() != TeeError::ItemNotFound)
            return lib::Err(there.unwrap_err());
          if (there.is_ok() && !overwrite) return lib::Err(TeeError::AccessConflict);
          TeeFsDirfileFileh dfh = TRY(tee_fs_dirfile_find(dirh, old_po.uuid, oid_of(old_po)));
          // Replacing another object clears its entry in the same commit (the name would
          // stand twice otherwise); its file goes after the commit.
          if (there.is_ok() && there->idx != dfh.idx) {
            TRY(tee_fs_dirfile_remove(dirh, *there));
            TRY(hold_number(st, dirh, gone, there->file_number));
            replaced = *there;
          }
          return tee_fs_dirfile_rename(dirh, new_po.uuid, dfh, oid_of(new_po));
        },
        [&](ReeFsDirh& st, TeeResult<void> r) -> TeeResult<void> {
          if (r.is_err() && replaced.is_some()) st.reserved.remove(gone);
          return r;
        });
  }();
  if (r.is_ok() && replaced.is_some()) (void)forget_file(*replaced, gone, "ree_fs_rename");
  return r;
}

TeeResult<void> ree_fs_remove(const tee_pobj& po) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  lib::Option<TeeFsDirfileFileh> removed;
  Reserved gone;
  auto r = [&]() -> TeeResult<void> {
    ksync::MutexLock<Committer> c(REE_FS_COMMIT);
    return commit_change(
        "ree_fs_remove", true,
        [&](ReeFsDirh& st, TeeFsDirfileDirh& dirh, CommitPlan&) -> TeeResult<void> {
          TeeFsDirfileFileh dfh = TRY(tee_fs_dirfile_find(dirh, po.uuid, oid_of(po)));
          TRY(tee_fs_dirfile_remove(dirh, dfh));
          TRY(hold_number(st, dirh, gone, dfh.file_number));
          removed = dfh;
          return lib::Ok();
        },
        [&](ReeFsDirh& st, TeeResult<void> r) -> TeeResult<void> {
          if (r.is_err() && removed.is_some()) st.reserved.remove(gone);
          return r;
        });
  }();
  if (r.is_err()) return r;
  return forget_file(*removed, gone, "ree_fs_remove");
}

TeeResult<lib::Box<TeeFsDir>> ree_fs_opendir_rpc(const TEE_UUID& uuid) {
  Turn turn;
  TRY(tee_fs_ssk_check());
  auto made = lib::Box<TeeFsDir>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  lib::Box<TeeFsDir> d = std::move(*made);
  d->uuid = uuid;
  Guard g(REE_FS_MUTEX);
  TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
  d->idx = -1;
  uint8_t probe[TEE_OBJECT_ID_MAX_LEN];
  auto r = tee_fs_dirfile_get_next(*dirh, uuid, &d->idx, lib::Slice<uint8_t>(probe));
  if (r.is_err()) {
    put_dirh_primitive(*g, false);
    return lib::Err(r.unwrap_err());
  }
  d->idx = -1;
  return d;
}

TeeResult<void> ree_fs_readdir_rpc(TeeFsDir& d, tee_fs_dirent* ent) {
  Turn turn;
  if (ent == nullptr) return lib::Err(TeeError::BadParameters);
  TRY(tee_fs_ssk_check());
  Guard g(REE_FS_MUTEX);
  TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
  auto r = tee_fs_dirfile_get_next(*dirh, d.uuid, &d.idx, lib::Slice<uint8_t>(d.d.oid));
  if (r.is_ok()) {
    d.d.oid_len = uint32_t(*r);
    *ent = d.d;
  }
  put_dirh_primitive(*g, r.is_err() && r.unwrap_err() != TeeError::ItemNotFound);
  if (r.is_err()) return lib::Err(r.unwrap_err());
  return lib::Ok();
}

TeeResult<uint64_t> ree_fs_size(TeeFsFd& fh) {
  TRY(tee_fs_ssk_check());
  Guard g(REE_FS_MUTEX);
  TeeFsDirfileDirh* dirh = TRY(get_dirh(*g));
  if (auto r = follow_catalogue(*dirh, fh); r.is_err()) {
    put_dirh_primitive(*g, true);
    return lib::Err(r.unwrap_err());
  }
  const uint64_t n = fh.ht->data.imeta.meta.length;
  put_dirh_primitive(*g, false);
  return n;
}

void ree_fs_closedir_rpc(lib::Box<TeeFsDir> d) {
  if (d) leave_dirh();
}

}  // namespace

// ---- records ----

lib::fmt::Result TeeFsFd::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsFd")
      .field("ht", *ht)
      .field("dfh", dfh)
      .field("uuid", uuid)
      .finish_non_exhaustive();
}

lib::fmt::Result ReeDirfOps::fmt_debug(lib::fmt::Formatter& f) const {
  return f.write_str("ReeDirfOps");
}

lib::fmt::Result TeeFileOperations::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFileOperations")
      .field("name", lib::StrView(name))
      .finish_non_exhaustive();
}

// ---- directory-file operations ----

TeeResult<lib::Box<TeeFsFd>> ReeDirfOps::open(bool create, lib::Option<lib::Slice<uint8_t>> hash,
                                              lib::Option<const TEE_UUID&> uuid,
                                              lib::Option<const TeeFsDirfileFileh&> dfh) {
  KLOG_DEBUG(TARGET, "ReeDirfOps::open: create: {}, hash: {}, uuid: {}, dfh: {}", create,
             hash.is_some(), uuid.is_some(), dfh.is_some());
  return ree_fs_open_primitive(create, hash, uuid, dfh);
}

TeeResult<void> ReeDirfOps::read(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf, size_t* len) {
  auto r = ree_fs_read_primitive(fh, pos, buf, {}, len);
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "ReeDirfOps::read: error: {:X}",
         to_u32(r.unwrap_err()));
  return r;
}

TeeResult<void> ReeDirfOps::write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf) {
  return ree_fs_write_primitive(fh, pos, buf, {}, buf.size());
}

TeeResult<void> ReeDirfOps::commit_writes(TeeFsFd& fh, lib::Option<lib::Slice<uint8_t>> hash) {
  TRY(fs_htree::tee_fs_htree_sync_to_storage(*fh.ht, lib::Slice<uint8_t>(fh.dfh.hash)));
  if (hash.is_some() && hash->size() >= TEE_FS_HTREE_HASH_SIZE)
    __builtin_memcpy(hash->data(), fh.dfh.hash, TEE_FS_HTREE_HASH_SIZE);
  return lib::Ok();
}

// ---- primitives ----

TeeResult<size_t> tee_svc_storage_create_filename_dfh(lib::Slice<char> buf,
                                                      lib::Option<const TeeFsDirfileFileh&> dfh) {
  TRY(root_tee_fs_init());
  const size_t prefix = 5;
  if (buf.size() <= prefix) return lib::Err(TeeError::ShortBuffer);
  __builtin_memcpy(buf.data(), TEE_FS_DIR, prefix);
  size_t n = TRY(tee_fs_dirfile_fileh_to_fname(dfh, buf.slice_from(prefix)));
  return n + prefix;
}

TeeResult<void> tee_fs_rpc_remove_dfh(lib::Option<const TeeFsDirfileFileh&> dfh) {
  FsPath p;
  TRY(create_filename_from_dfh(p, dfh));
  ReeFsStore* s = TRY(store());
  auto r = s->remove(p.view());
  if (r.is_ok() || r.unwrap_err() == TeeError::ItemNotFound) return lib::Ok();
  KLOG(failure_level(r.unwrap_err()), TARGET, "tee_fs_rpc_remove_dfh: remove file failed: {:X}",
       to_u32(r.unwrap_err()));
  return r;
}

TeeResult<lib::Box<TeeFsFd>> ree_fs_open_primitive(bool create,
                                                   lib::Option<lib::Slice<uint8_t>> hash,
                                                   lib::Option<const TEE_UUID&> uuid,
                                                   lib::Option<const TeeFsDirfileFileh&> dfh) {
  FsPath p;
  TRY(create_filename_from_dfh(p, dfh));
  ReeFsStore* s = TRY(store());
  auto made = lib::Box<TeeFsFd>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  lib::Box<TeeFsFd> fh = std::move(*made);
  fh->fd = TRY(s->open(p.view(), create));
  if (dfh.is_some()) fh->dfh = *dfh;
  if (uuid.is_some()) fh->uuid = *uuid;
  auto tree = [&]() -> TeeResult<lib::Box<fs_htree::TeeFsHtree>> {
    auto storage = TRY(fh->fd->storage());
    return fs_htree::tee_fs_htree_open(std::move(storage), create, hash, uuid);
  }();
  if (tree.is_err()) {
    KLOG(failure_level(tree.unwrap_err()), TARGET, "ree_fs_open_primitive: open htree error: {:X}",
         to_u32(tree.unwrap_err()));
    // Only a file this call made goes: an existing file that does not open (wrong key,
    // read error, damage) stays for the caller to judge.
    if (create) {
      fh = lib::Box<TeeFsFd>();
      TRY(tee_fs_rpc_remove_dfh(dfh));
    }
    return lib::Err(tree.unwrap_err());
  }
  fh->ht = std::move(*tree);
  // A new tree's root hash (or the one it was opened against) is the file's.
  if (hash.is_some() && hash->size() >= TEE_FS_HTREE_HASH_SIZE)
    __builtin_memcpy(fh->dfh.hash, hash->data(), TEE_FS_HTREE_HASH_SIZE);
  return fh;
}

TeeResult<void> ree_fs_read_primitive(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf_core,
                                      UserRange buf_user, size_t* len) {
  TRY(fresh_tree(fh));
  const uint64_t length = fh.ht->data.imeta.meta.length;
  size_t n = *len;
  if (pos >= length || pos + n < pos)
    n = 0;
  else if (n > length - pos)
    n = size_t(length - pos);
  if (!fits(buf_core, buf_user, n)) return lib::Err(TeeError::BadParameters);
  *len = n;
  if (n == 0) return lib::Ok();
  SecretBuf block = TRY(get_tmp_block());
  lib::Slice<uint8_t> blk = block.as_mut_slice();
  const size_t end = pos + n;
  for (size_t b = pos / BLOCK_SIZE; b <= (end - 1) / BLOCK_SIZE; b++) {
    TRY(fs_htree::tee_fs_htree_read_block(*fh.ht, b, blk));
    const size_t start = b * BLOCK_SIZE;
    const size_t from = start < pos ? pos : start;
    const size_t off = from - start;
    const size_t k = min_sz(BLOCK_SIZE - off, end - from);
    const size_t dst = from - pos;
    if (buf_core.size() != 0) {
      __builtin_memcpy(buf_core.data() + dst, blk.data() + off, k);
    } else if (buf_user.len != 0) {
      TRY(user_access::copy_to_user(buf_user.addr + dst, blk.slice(off, off + k)));
    }
  }
  return lib::Ok();
}

TeeResult<void> ree_fs_write_primitive(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf_core,
                                       UserRange buf_user, size_t len) {
  TRY(fresh_tree(fh));
  if (len == 0) return lib::Ok();
  if (pos + len < pos) return lib::Err(TeeError::BadParameters);
  if (!fits(buf_core, buf_user, len)) return lib::Err(TeeError::BadParameters);
  const uint64_t length = fh.ht->data.imeta.meta.length;
  if (pos > length) TRY(out_of_place_write(fh, size_t(length), {}, {}, size_t(pos - length)));
  return out_of_place_write(fh, pos, buf_core, buf_user, len);
}

const TeeFileOperations REE_FS_OPS = {
    "REE_FS_OPS",       ree_fs_open,         ree_fs_create, ree_fs_close,    ree_fs_read,
    ree_fs_write,       ree_fs_rename,       ree_fs_remove, ree_fs_truncate, ree_fs_opendir_rpc,
    ree_fs_readdir_rpc, ree_fs_closedir_rpc, ree_fs_echo,   ree_fs_size,
};

namespace testing {
void set_ree_fs_store(ReeFsStore* s) {
  reset_ree_fs();
  REE_FS_STORE = s;
}
void reset_ree_fs() {
  {
    Guard g(REE_FS_MUTEX);
    g->handle = lib::Box<TeeFsDirfileDirh>();
    g->committing = false;
    g->drop_after = false;
    DIRH_USERS.store(0, std::memory_order_relaxed);
  }
  ksync::MutexLock<bool> g(ROOT_TEE_FS_INIT);
  *g = false;
}
void set_commit_pause(void (*pause)()) { COMMIT_PAUSE = pause; }
}  // namespace testing

}  // namespace tee_kernel
