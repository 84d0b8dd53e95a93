// The typed layer over the ext4 engine: the engine's block device over a disk, the mounted
// volume, inode references that are always released, and the inode, file and directory
// operations the kernel's node adapter calls. Errors are `Ext4Error` (an errno and the
// engine step that failed). The volume has one owner, which serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext4/ext4_dir.h"
#include "ext4/ext4_fs.h"
#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"

namespace ext4 {

// Linux error numbers the binding produces itself.
inline constexpr int32_t kEIO = 5;
inline constexpr int32_t kENOENT = 2;
inline constexpr int32_t kEEXIST = 17;
inline constexpr int32_t kENOTDIR = 20;
inline constexpr int32_t kEISDIR = 21;
inline constexpr int32_t kEINVAL = 22;
inline constexpr int32_t kEFBIG = 27;
inline constexpr int32_t kEROFS = 30;
inline constexpr int32_t kEMLINK = 31;
inline constexpr int32_t kENAMETOOLONG = 36;
inline constexpr int32_t kENOTEMPTY = 39;
inline constexpr int32_t kEOPNOTSUPP = 95;

struct Ext4Error {
  int32_t code = kEIO;
  const char* context = nullptr;  // the failing engine function or a short reason

  // "ext4 error {code}: {context}" or "ext4 error {code}".
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
  bool operator==(const Ext4Error& o) const { return code == o.code; }
};

template <class T>
using Ext4Result = lib::Result<T, Ext4Error>;

// The disk in 512-byte blocks.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual Ext4Result<size_t> read_blocks(uint64_t first, lib::Slice<uint8_t> buf) = 0;
  virtual Ext4Result<size_t> write_blocks(uint64_t first, lib::Slice<const uint8_t> buf) = 0;
  virtual uint64_t num_blocks() = 0;
  // Makes written blocks durable (the device's cache flush).
  virtual Ext4Result<void> flush() { return lib::Ok(); }
};

// The ordered flush's own transfers when its caller waits for the device with its lock
// released (Ext4Filesystem::flush(FlushIo*)): each call hands the transfer to the device,
// releases the caller's lock until the device is done and takes the lock again. Meanwhile
// other callers may look names up, read and take attributes under that lock; nothing may
// change the volume (a changing operation is refused, and an orphan's release waits for the
// flush's end), so what the flush writes and its order are those of a flush under the lock.
class FlushIo {
 public:
  virtual ~FlushIo() = default;
  // Writes `buf` (whole 512-byte blocks, from block `first` on).
  virtual Ext4Result<void> write(uint64_t first, lib::Slice<const uint8_t> buf) = 0;
  // The device's cache flush.
  virtual Ext4Result<void> flush() = 0;
};

struct Timespec {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const Timespec&) const = default;
};

// The wall clock.
class SystemHal {
 public:
  virtual ~SystemHal() = default;
  virtual lib::Option<Timespec> now() = 0;
};

// Numbered as the virtual file system's node types.
enum class InodeType : uint8_t {
  Unknown = 0,
  Fifo = 1,
  CharacterDevice = 2,
  Directory = 4,
  BlockDevice = 6,
  RegularFile = 8,
  Symlink = 10,
  Socket = 12,
};

// A directory entry's file-type byte (ext4 numbering) and an inode's mode, as InodeType.
InodeType type_from_dirent(uint8_t de_type);
InodeType type_from_mode(uint32_t mode);
uint8_t dirent_type_of(InodeType t);

// seconds + ((extra & 3) << 32), nanoseconds extra >> 2; and the inverse.
Timespec decode_time(uint32_t secs, uint32_t extra);
void encode_time(Timespec t, uint32_t* secs, uint32_t* extra);

struct FileAttr {
  uint64_t device = 0;
  uint32_t ino = 0;
  uint64_t nlink = 0;
  uint32_t mode = 0;
  InodeType node_type = InodeType::Unknown;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t block_size = 0;
  uint64_t blocks = 0;
  Timespec atime, mtime, ctime;
};

// Changes of update_attrs; absent fields stay. The change time is always set to now.
struct AttrUpdate {
  lib::Option<uint32_t> mode;  // permission bits (low 12)
  lib::Option<uint32_t> uid, gid;
  lib::Option<Timespec> atime, mtime;
  lib::Option<Timespec> ctime;  // none: now, when anything changes
  bool relatime = false;        // an access stamp of a read (see fs_ng_vfs::MetadataUpdate)
};

struct FsConfig {
  uint32_t bcache_size = 256;
};

// Why a volume was mounted read-only.
enum class ReadOnlyReason : uint8_t {
  None,
  Features,         // read-only-compatible features the engine does not support
  JournalRecovery,  // the journal holds changes that were never replayed
  LargeBlocks,      // blocks above 4096 bytes: growing files is not supported there
};

class Ext4Filesystem;

// An engine inode reference; released when dropped.
class InodeRef {
 public:
  InodeRef() = default;
  InodeRef(InodeRef&& o) noexcept : r_(o.r_) { o.r_ = ext4_inode_ref{}; }
  InodeRef& operator=(InodeRef&& o) noexcept;
  InodeRef(const InodeRef&) = delete;
  ~InodeRef() { release(); }

  ext4_inode_ref* raw() { return &r_; }
  ext4_inode* inode() { return r_.inode; }
  uint32_t ino() const { return r_.index; }
  void mark_dirty() { r_.dirty = true; }
  // The changes made through this reference are attributes only (EXT4_CHANGED_ATTRS).
  void attrs_only() { r_.attrs_only = true; }
  void release();

 private:
  friend class Ext4Filesystem;
  ext4_inode_ref r_{};
};

struct LookupResult {
  uint32_t ino;
  InodeType type;
};

// What an unlink or a replacing rename did to the inode that lost a name.
struct Unlinked {
  uint32_t ino = 0;
  // The inode lost its last name while in use: the caller frees it later (release_orphan).
  bool orphaned = false;
};

// Whether an inode is still named by a live node (and must outlive its last link).
using InUseFn = lib::FnRef<bool(uint32_t)>;

// A directory listing in progress: the current entry's name, inode and type.
class DirReader {
 public:
  DirReader(DirReader&&) = delete;
  ~DirReader();
  bool has_entry() const { return it_.curr != nullptr; }
  lib::Slice<const uint8_t> name() const;
  uint32_t ino() const { return it_.curr->inode; }
  // The entry's type; taken from the inode when the volume keeps none in entries.
  Ext4Result<InodeType> type();
  // The byte offset of the current entry (the position to resume at).
  uint64_t offset() const { return it_.curr_off; }
  Ext4Result<void> step();

  // Made by Ext4Filesystem::read_dir.
  DirReader(Ext4Filesystem* fs, InodeRef dir) : fs_(fs), dir_(static_cast<InodeRef&&>(dir)) {}

 private:
  friend class Ext4Filesystem;
  Ext4Filesystem* fs_;
  InodeRef dir_;
  ext4_dir_iter it_{};
  bool open_ = false;
};

class Ext4Filesystem {
 public:
  static Ext4Result<lib::Box<Ext4Filesystem>> new_(lib::Box<BlockDevice> disk, SystemHal* hal,
                                                   FsConfig config = {});
  ~Ext4Filesystem();
  Ext4Filesystem(const Ext4Filesystem&) = delete;

  // Called once per write-back period: drops the clean cached blocks nobody holds that no
  // access used during the last `periods` calls (at most 15), so metadata a burst brought
  // in (thousands of directories made and removed) leaves the heap once the volume idles,
  // as Linux reclaims clean buffers. Returns the blocks dropped.
  size_t drop_idle_blocks(uint32_t periods);
  // Every dirty cached block in the safe order (see write_phases), then the inodes that lost
  // their last name and the held-back frees, with a clean superblock (the free counts) in
  // the last step; the disk's own flush after each step. Nothing to write: nothing is done.
  // With `io`, each transfer of the flush goes through it (see FlushIo); the caller keeps
  // every changing operation out until the flush returns.
  Ext4Result<void> flush(FlushIo* io = nullptr);
  // fsync (fdatasync when `data_only`) of an inode whose data is written: the ordered
  // steps when the inode changed since the last flush in what the call makes durable (its
  // size, block map or links; for fsync its attributes too), else only the disk's own
  // flush. The steps write every dirty block, with the releases earlier flushes made due
  // (see flush_steps), but leave the ones they make due themselves to a later flush.
  Ext4Result<void> sync_inode(uint32_t ino, bool data_only, FlushIo* io = nullptr);
  // fsync or fdatasync of a directory: the flush above when its names or attributes changed
  // since the last flush, else nothing.
  Ext4Result<void> sync_dir(uint32_t ino, FlushIo* io = nullptr);
  // Whether a flush would hand blocks or inodes back (a failed allocation may retry after
  // one).
  bool can_free_space() const;
  bool read_only() const;
  ReadOnlyReason read_only_reason() const { return ro_reason_; }
  uint32_t block_size() const;
  const ext4_sblock& superblock() const;
  ext4_fs* raw();
  BlockDevice& disk();

  Ext4Result<InodeRef> inode_ref(uint32_t ino);

  // Operations by inode number. Names are raw bytes (no terminator).
  Ext4Result<uint32_t> create(uint32_t parent, lib::StrView name, InodeType type, uint32_t mode);
  Ext4Result<void> link(uint32_t dir, lib::StrView name, uint32_t ino);
  Ext4Result<Unlinked> unlink(uint32_t dir, lib::StrView name, InUseFn in_use);
  // Replacing an existing destination reports what happened to it.
  Ext4Result<Unlinked> rename(uint32_t src_dir, lib::StrView src_name, uint32_t dst_dir,
                              lib::StrView dst_name, InUseFn in_use);
  Ext4Result<LookupResult> lookup(uint32_t dir, lib::StrView name);
  // The reader lives on the heap: it may not move while open.
  Ext4Result<lib::Box<DirReader>> read_dir(uint32_t dir, uint64_t offset);
  Ext4Result<size_t> read_at(uint32_t ino, lib::Slice<uint8_t> buf, uint64_t offset);
  Ext4Result<size_t> write_at(uint32_t ino, lib::Slice<const uint8_t> buf, uint64_t offset);
  Ext4Result<void> set_len(uint32_t ino, uint64_t len);
  Ext4Result<void> set_symlink(uint32_t ino, lib::Slice<const uint8_t> target);
  Ext4Result<FileAttr> get_attr(uint32_t ino);
  Ext4Result<uint64_t> size(uint32_t ino);
  // Of the pages (`page` bytes each) numbered in `pages`, the blocks inside the file's size
  // that no block of the disk backs yet (cached data not written back).
  Ext4Result<uint64_t> unbacked_blocks(uint32_t ino, lib::Slice<const uint32_t> pages,
                                       uint32_t page);
  // Blocks and inodes that removals have freed but the volume hands out only once the
  // metadata without them is on the disk (counted free by statfs, as Linux counts them).
  std::pair<uint64_t, uint64_t> pending_frees();
  Ext4Result<void> update_attrs(uint32_t ino, const AttrUpdate& u);
  // Whether a read's access stamp at `now` (AttrUpdate::relatime) would move the access
  // time; changes nothing.
  Ext4Result<bool> access_stamp_due(uint32_t ino, Timespec now);
  // Frees an inode that lost its last name while it was in use.
  Ext4Result<void> release_orphan(uint32_t ino);

  lib::Option<Timespec> now();

  struct Engine;
  // Made by new_.
  explicit Ext4Filesystem(lib::Box<Engine> e);

 private:
  Ext4Result<size_t> read_ref(InodeRef& ref, lib::Slice<uint8_t> buf, uint64_t offset);
  Ext4Result<size_t> write_ref(InodeRef& ref, lib::Slice<const uint8_t> buf, uint64_t offset);
  Ext4Result<void> set_len_ref(InodeRef& ref, uint64_t len);
  Ext4Result<bool> has_children(InodeRef& dir);
  Ext4Result<void> free_ref(InodeRef& ref);
  // The blocks an inode holds, in file-system blocks.
  uint64_t held_blocks(InodeRef& ref);
  // Drops one link of `child` (all of a directory's) after its `name` left `dir`; frees it
  // at 0 unless in use, or unless another entry of `dir` still names it (damage a power
  // cut can leave: the count is then kept).
  Ext4Result<Unlinked> drop_links(InodeRef& dir, lib::StrView name, InodeRef& child, bool is_dir,
                                  InUseFn in_use);
  // Whether an entry of `dir` names `ino` (an error counts as yes); an indexed directory is
  // searched where a cut-short split can have left a second `name`.
  bool names_inode(InodeRef& dir, uint32_t ino, lib::StrView name);
  Ext4Result<void> check_writable() const;
  // check_writable, and the ordered flush when dirty blocks have grown the cache past its
  // size.
  Ext4Result<void> begin_change();
  // The dirty cached blocks in the safe order (no frees applied); `last`: the flush's last
  // step also writes the clean superblock.
  Ext4Result<void> write_phases(bool last);
  // Writes the clean superblock unless the disk holds it already; whether it wrote.
  Ext4Result<bool> write_clean_sb();
  Ext4Result<void> barrier();
  // The flush's steps (flush without its bookkeeping of `io`). Each first finishes what
  // the last completed one made due: it frees what the metadata it wrote no longer uses
  // (bitmaps in step 0) and drops the inodes whose last name it removed (inode tables in
  // step 2). `whole`: then every inode that lost its last name and every free held back,
  // in two more rounds of steps, so the volume on the disk is complete.
  Ext4Result<void> flush_steps(bool whole);
  // Drops the link of the first `n` held-back last links (frees the inode when released).
  void drop_last_links(size_t n);
  // Frees the orphans whose release came while a flush waited for the device.
  void release_later_orphans();
  // Runs `f` (a flush's steps, or the disk's flush of an fsync) with the flush's own
  // transfers through `io`, then frees the orphans released meanwhile.
  template <class F>
  Ext4Result<void> with_io(FlushIo* io, F f);
  // Runs `f` once more after a flush when it failed for space a flush would give back.
  template <class F>
  auto with_space(F f) -> decltype(f()) {
    auto r = f();
    if (r.is_err() && r.unwrap_err().code == 28 && can_free_space() && flush().is_ok()) return f();
    return r;
  }
  Ext4Result<uint32_t> create_once(uint32_t parent, lib::StrView name, InodeType type,
                                   uint32_t mode);
  Ext4Result<void> link_once(uint32_t dir, lib::StrView name, uint32_t ino);
  Ext4Result<Unlinked> rename_once(uint32_t src_dir, lib::StrView src_name, uint32_t dst_dir,
                                   lib::StrView dst_name, InUseFn in_use);
  Ext4Result<void> set_symlink_once(uint32_t ino, lib::Slice<const uint8_t> target);
  // Writes disk block `pblk` whole: the n bytes of data, then zeros.
  int write_padded(uint64_t pblk, const uint8_t* data, size_t n);
  // The inode lost its last name (held back until the flush), if so: its index there.
  lib::Option<size_t> last_link_of(uint32_t ino) const;
  // A directory that lost its name (rmdir, or replaced by a rename) while still held, as a
  // working directory or an open descriptor: it takes no new names.
  bool removed_dir(InodeRef& d) const;
  void stamp_times(InodeRef& ref, bool a, bool m, bool c);

  lib::Box<Engine> e_;
  ReadOnlyReason ro_reason_ = ReadOnlyReason::None;
};

}  // namespace ext4
