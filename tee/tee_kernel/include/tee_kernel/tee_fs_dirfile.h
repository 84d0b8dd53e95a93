// The directory file "/tee/dirf.db": the catalogue of secure storage. Its data stream (a
// hash-tree file like every object file) is a table of 120-byte entries, each tying one
// object (owner UUID and object id) to the number of its file ("/tee/" and the number in
// lower-case hexadecimal) and the root hash that file had at its last commit. Entries never
// move; a removed entry is zeroed and its slot reused.
//
//   auto d = TRY(tee_fs_dirfile_open(false, lib::None, ops));
//   TeeFsDirfileFileh dfh = TRY(tee_fs_dirfile_find(*d, uuid, id));
//   TRY(tee_fs_dirfile_update_hash(*d, dfh));
//   TRY(tee_fs_dirfile_commit_writes(*d, lib::None));
//
// Beside the open file a bitmap of file numbers in use is kept, rebuilt at every open, an
// index of the entries by owner and id (a lookup reads one entry, not the table up to it),
// and a window of entries read ahead (one read decrypts the blocks of many entries instead
// of a block per entry), both kept equal to what this handle writes. Callers serialise every
// use (the back end's storage mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/hash_map.h"
#include "lib/option.h"
#include "lib/siphash.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "tee_kernel/fs_htree.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

using tee_raw_sys::TEE_UUID;

inline constexpr size_t TEE_OBJECT_ID_MAX_LEN = 64;
inline constexpr size_t TEE_DIRNAME_BUFFER_REQUIRED_LEN = 34;
inline constexpr size_t TEE_FS_NAME_MAX = 350;
inline constexpr const char* TEE_FS_DIR = "/tee/";
inline constexpr const char* TEE_DIRF_NAME = "dirf.db";

// One record of the directory file, exactly as stored (little-endian).
struct DirFileEntry {
  TEE_UUID uuid;
  uint8_t oid[TEE_OBJECT_ID_MAX_LEN];
  uint32_t oid_len;
  uint8_t hash[fs_htree::TEE_FS_HTREE_HASH_SIZE];
  uint32_t file_number;
  bool in_use() const { return oid_len != 0 || oid[0] != 0; }
};
static_assert(sizeof(DirFileEntry) == 120);
static_assert(offsetof(DirFileEntry, oid) == 16 && offsetof(DirFileEntry, oid_len) == 80 &&
              offsetof(DirFileEntry, hash) == 84 && offsetof(DirFileEntry, file_number) == 116);

// A reference to one entry: the object file's root hash, its number and the entry's index
// (negative: the file has no entry yet).
struct TeeFsDirfileFileh {
  uint8_t hash[fs_htree::TEE_FS_HTREE_HASH_SIZE] = {};
  uint32_t file_number = 0;
  int32_t idx = 0;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// The file system beneath the back end: one directory of storage files.
class ReeFsFile {
 public:
  virtual ~ReeFsFile() = default;
  // A new hash-tree storage object over this file.
  virtual TeeResult<lib::Box<fs_htree::TeeFsHtreeStorageOps>> storage() = 0;
  // Sets the file's length (BadParameters on failure).
  virtual TeeResult<void> set_len(uint64_t len) = 0;
  virtual TeeResult<uint64_t> size() = 0;
};

class ReeFsStore {
 public:
  virtual ~ReeFsStore() = default;
  // An existing directory is success; any other failure Generic.
  virtual TeeResult<void> create_dir(lib::StrView path) = 0;
  // Read-write, synchronous writes, mode 0644; ItemNotFound when missing (not creating),
  // BadParameters for any other failure.
  virtual TeeResult<lib::Box<ReeFsFile>> open(lib::StrView path, bool create) = 0;
  // ItemNotFound for a missing file, Generic otherwise.
  virtual TeeResult<void> remove(lib::StrView path) = 0;
};

// One open storage file of the back end.
struct TeeFsFd {
  lib::Box<fs_htree::TeeFsHtree> ht;
  lib::Box<ReeFsFile> fd;
  TeeFsDirfileFileh dfh;
  TEE_UUID uuid{};
  // A write or truncate of this file failed: its tree is opened again against dfh.hash
  // (the last state the catalogue names) before the next use.
  bool stale = false;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// The operations the directory file runs over its hash-tree file.
class TeeFsDirfileOperations {
 public:
  virtual ~TeeFsDirfileOperations() = default;
  virtual TeeResult<lib::Box<TeeFsFd>> open(bool create, lib::Option<lib::Slice<uint8_t>> hash,
                                            lib::Option<const TEE_UUID&> uuid,
                                            lib::Option<const TeeFsDirfileFileh&> dfh) = 0;
  virtual TeeResult<void> read(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf, size_t* len) = 0;
  virtual TeeResult<void> write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf) = 0;
  virtual TeeResult<void> commit_writes(TeeFsFd& fh, lib::Option<lib::Slice<uint8_t>> hash) = 0;
};

// The open directory file.
struct TeeFsDirfileDirh {
  lib::Vec<uint8_t> files;  // bitmap of file numbers in use
  lib::Box<TeeFsFd> fh;
  size_t nbits = 0;
  size_t ndents = 0;
  TeeFsDirfileOperations* fops = nullptr;
  // Entries read ahead: `win_count` whole entries from index `win_first` (none when the
  // buffer could not be had; entries are then read one by one).
  SecretBuf window;
  size_t win_first = 0;
  size_t win_count = 0;
  // The index, built at open from the entries read there and changed with every entry
  // written: `keys[n]` is entry n's key (a digest of its owner and id, top bit set; 0: a
  // free slot, 1: in use under no id a lookup can name), missing past the last entry in use;
  // `by_key` the entry of each key. Only in memory: the file's format is the same with or
  // without it. `indexed` false (lookups then read the table from entry 0, as the index
  // would otherwise answer) when memory ran out or two entries share a key (a repeated
  // id, or two ids whose digests are equal). The digest is keyed with `index_key`, drawn
  // from the random generator at every open and never stored, so no TA can choose ids
  // whose digests are equal.
  lib::SipKey index_key;
  lib::Vec<uint64_t> keys;
  lib::HashMap<uint64_t, uint32_t> by_key;
  bool indexed = false;
  // A change on its way to the disk: the entries it overwrote, as the last commit left them
  // (`present` false: beyond the table's end then). While `committed_view` is set every
  // read answers from these, so readers see the committed catalogue although the tree
  // already holds the change. `unrecorded`: entries changed since the last commit that are
  // not kept here (outside a change, or more than fit), so the committed state cannot be
  // shown.
  struct Before {
    size_t idx = 0;
    bool present = false;
    DirFileEntry dent{};
  };
  static constexpr size_t MAX_BEFORE = 4;
  Before before[MAX_BEFORE];
  size_t nbefore = 0;
  bool recording = false;
  bool committed_view = false;
  bool unrecorded = false;
};

TeeResult<lib::Box<TeeFsDirfileDirh>> tee_fs_dirfile_open(bool create,
                                                          lib::Option<lib::Slice<uint8_t>> hash,
                                                          TeeFsDirfileOperations& fops);
TeeResult<TeeFsDirfileFileh> tee_fs_dirfile_find(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                                 lib::Slice<const uint8_t> oid);
// The next entry of `uuid` after *idx (from 0 when *idx + 1 is not positive) with a
// non-empty id: its id into `oid`, its index into *idx, the id's length returned.
// ShortBuffer leaves *idx alone.
TeeResult<size_t> tee_fs_dirfile_get_next(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                          int32_t* idx, lib::Slice<uint8_t> oid);
// The lowest free file number into dfh.file_number, marked in use.
TeeResult<void> tee_fs_dirfile_get_tmp(TeeFsDirfileDirh& dirh, TeeFsDirfileFileh& dfh);
// Marks file number `n` in use (a number held outside the catalogue).
TeeResult<void> tee_fs_dirfile_mark_in_use(TeeFsDirfileDirh& dirh, uint32_t n);
TeeResult<void> tee_fs_dirfile_rename(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                      TeeFsDirfileFileh& dfh, lib::Slice<const uint8_t> oid);
// A handle that no longer matches its entry (a stale one): BadState, nothing changed.
TeeResult<void> tee_fs_dirfile_remove(TeeFsDirfileDirh& dirh, const TeeFsDirfileFileh& dfh);
TeeResult<void> tee_fs_dirfile_update_hash(TeeFsDirfileDirh& dirh, const TeeFsDirfileFileh& dfh);
TeeResult<void> tee_fs_dirfile_commit_writes(TeeFsDirfileDirh& dirh,
                                             lib::Option<lib::Slice<uint8_t>> hash);
// A change in three steps: `begin` keeps each entry's committed value as the change
// overwrites it; `show_committed` (the change made, its commit under way) makes reads
// answer with those values, false (and nothing shown) when they were not all kept; `end`
// forgets them (`committed`: the change is now the committed state).
void tee_fs_dirfile_begin_change(TeeFsDirfileDirh& dirh);
bool tee_fs_dirfile_show_committed(TeeFsDirfileDirh& dirh);
void tee_fs_dirfile_end_change(TeeFsDirfileDirh& dirh, bool committed);
// Frees file number `n` again (its file is gone and no entry names it).
void tee_fs_dirfile_release_number(TeeFsDirfileDirh& dirh, uint32_t n);
TeeResult<void> read_dent(TeeFsDirfileDirh& dirh, int32_t idx, DirFileEntry& dent);

// "dirf.db" without a handle, else the file number in lower-case hexadecimal; no
// terminating zero. ShortBuffer when `buf` is shorter than the name.
TeeResult<size_t> tee_fs_dirfile_fileh_to_fname(lib::Option<const TeeFsDirfileFileh&> dfh,
                                                lib::Slice<char> buf);
// "/" and the UUID's 16 memory bytes as 32 upper-case hexadecimal digits, then a zero byte.
TeeResult<void> tee_svc_storage_create_dirname(lib::Slice<char> buf, const TEE_UUID& uuid);

}  // namespace tee_kernel
