// The REE file-system back end of secure storage: every persistent object is one hash-tree
// file "/tee/<n>" (n in lower-case hexadecimal) in the kernel's file system, catalogued by
// the directory file "/tee/dirf.db". The storage calls reach it only through the table
// REE_FS_OPS.
//
//   lib::Box<TeeFsFd> fh = TRY(REE_FS_OPS.create(po, false, head, attr, data, {}, n));
//   TRY(REE_FS_OPS.write(*fh, pos, buf, {}, len));       // committed when it returns
//   REE_FS_OPS.close(&fh);
//
// Commit order (a stop at any point leaves at worst an unreferenced file, never an entry
// naming a missing or mismatching file):
//   create          new file committed under a fresh number -> dirf.db with the entry ->
//                   replaced file removed
//   write/truncate  object file committed -> entry hash -> dirf.db (-> file cut)
//   rename          dirf.db
//   remove          dirf.db without the entry -> object file removed
//
// One global sleeping mutex, REE_FS_MUTEX, serialises every operation; it also guards the
// one system-wide cached directory file. Without the secure-storage key every operation
// answers StorageNotAvailable before it touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/box.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_fs_dirfile.h"

namespace tee_kernel {

// A range of the trusted application's memory; empty when len is 0.
struct UserRange {
  uint64_t addr = 0;
  size_t len = 0;
};

struct tee_fs_dirent {
  uint8_t oid[TEE_OBJECT_ID_MAX_LEN] = {};
  uint32_t oid_len = 0;
};

// One enumeration of a TA's objects: only its owner and position; every readdir reads the
// current catalogue.
struct TeeFsDir {
  TEE_UUID uuid{};
  int32_t idx = -1;
  tee_fs_dirent d;
};

struct TeeFileOperations {
  const char* name;
  // Opens a stored object: its stream's length into *size, and its first bytes into `head`
  // (as many as the stream holds) in the same hold of the back end's lock.
  TeeResult<lib::Box<TeeFsFd>> (*open)(const tee_pobj& po, size_t* size, lib::Slice<uint8_t> head);
  TeeResult<lib::Box<TeeFsFd>> (*create)(const tee_pobj& po, bool overwrite,
                                         lib::Slice<const uint8_t> head,
                                         lib::Slice<const uint8_t> attr,
                                         lib::Slice<const uint8_t> data_core, UserRange data_user,
                                         size_t data_size);
  void (*close)(lib::Box<TeeFsFd>* fh);
  TeeResult<void> (*read)(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf_core, UserRange buf_user,
                          size_t* len);
  TeeResult<void> (*write)(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf_core,
                           UserRange buf_user, size_t len);
  TeeResult<void> (*rename)(const tee_pobj& old_po, const tee_pobj& new_po, bool overwrite);
  TeeResult<void> (*remove)(const tee_pobj& po);
  TeeResult<void> (*truncate)(TeeFsFd& fh, size_t len);
  TeeResult<lib::Box<TeeFsDir>> (*opendir)(const TEE_UUID& uuid);
  TeeResult<void> (*readdir)(TeeFsDir& d, tee_fs_dirent* ent);
  void (*closedir)(lib::Box<TeeFsDir> d);
  // Self-test images only (null in production): "TeeFileOperations->echo".
  const char* (*echo)();
  // The stream's committed length as the catalogue names it now (another handle of the
  // object may have written since this one last looked).
  TeeResult<uint64_t> (*size)(TeeFsFd& fh);
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

extern const TeeFileOperations REE_FS_OPS;

// The directory file's operations over this back end's primitives.
class ReeDirfOps final : public TeeFsDirfileOperations {
 public:
  TeeResult<lib::Box<TeeFsFd>> open(bool create, lib::Option<lib::Slice<uint8_t>> hash,
                                    lib::Option<const TEE_UUID&> uuid,
                                    lib::Option<const TeeFsDirfileFileh&> dfh) override;
  TeeResult<void> read(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf, size_t* len) override;
  TeeResult<void> write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf) override;
  TeeResult<void> commit_writes(TeeFsFd& fh, lib::Option<lib::Slice<uint8_t>> hash) override;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// ---- primitives (callers hold REE_FS_MUTEX; also used by the self-tests) ----

// Opens (or creates) the storage file of `dfh` ("dirf.db" without one) and its tree. A
// failed create removes the file it made; an existing file is never removed here.
TeeResult<lib::Box<TeeFsFd>> ree_fs_open_primitive(bool create,
                                                   lib::Option<lib::Slice<uint8_t>> hash,
                                                   lib::Option<const TEE_UUID&> uuid,
                                                   lib::Option<const TeeFsDirfileFileh&> dfh);
TeeResult<void> ree_fs_read_primitive(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf_core,
                                      UserRange buf_user, size_t* len);
TeeResult<void> ree_fs_write_primitive(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf_core,
                                       UserRange buf_user, size_t len);
// "/tee/" and the file's name into `buf` (creating "/tee/" first); the path length.
TeeResult<size_t> tee_svc_storage_create_filename_dfh(lib::Slice<char> buf,
                                                      lib::Option<const TeeFsDirfileFileh&> dfh);
TeeResult<void> tee_fs_rpc_remove_dfh(lib::Option<const TeeFsDirfileFileh&> dfh);

// The file system the back end uses: the kernel's root file system unless a test put
// another one in place.
ReeFsStore* ree_fs_default_store();

namespace testing {
// Puts `store` in place of the kernel's file system (nullptr: back to the default) and
// forgets every cached state, as a reboot would.
void set_ree_fs_store(ReeFsStore* store);
// Drops the cached directory file and the "/tee/" flag (a reboot; open files stay).
void reset_ree_fs();
// Runs `pause` in every catalogue commit between its preparation and its syncs, with the
// storage mutex free (nullptr: none), so that a test can run other operations there.
void set_commit_pause(void (*pause)());
}  // namespace testing

}  // namespace tee_kernel

// Defined only in images that carry the self-tests.
extern "C" const char* ree_fs_echo() __attribute__((weak));
