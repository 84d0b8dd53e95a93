// The kernel's handle of an open file: OpenOptions opens a path or a location, a File reads
// and writes through the node's page cache (Cached) or straight to the node (Direct), keeps
// the position, enforces the access mode fixed at open, and stamps a regular file's times as
// it is used: the access time at its first read, the modification (and change) time with
// its writes. Data operations take a plain byte slice or any kio sink/source (a type with
// remaining_mut()/remaining() and the Write/Read interface).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "fs_ng_vfs/mount.h"
#include "kfs/fs_context.h"
#include "kfs/page_cache.h"
#include "kio/io.h"
#include "kio/rw_buf.h"
#include "kio/seek.h"
#include "lib/bitflags.h"
#include "lib/box.h"

namespace kfs {

using fs_ng_vfs::NodeType;
using fs_ng_vfs::Owner;

LIB_BITFLAGS(FileFlags, uint8_t, (READ, 0x01), (WRITE, 0x02), (APPEND, 0x08), (PATH, 0x10));

// Direct transfers with buffers other than plain slices move at most this much per call.
inline constexpr size_t kBounceSize = 2048;

// No limit on the file size a write may reach.
inline constexpr uint64_t kNoSizeLimit = ~uint64_t{0};
// EFBIG (27): a write or a change of length past the file-size limit.
inline kerrno::KError file_too_big() { return kerrno::KError(linux_sysno::Errno(27)); }

namespace detail {

// At most `cap` bytes of a source.
template <class Src>
class Capped final : public kio::ReadBuf {
 public:
  Capped(Src& src, size_t cap) : src_(src), left_(cap) {}
  KResult<size_t> read(lib::MutBytes buf) override {
    if (buf.size() > left_) buf = buf.first(left_);
    const size_t n = TRY(src_.read(buf));
    left_ -= n;
    return n;
  }
  size_t remaining() const override {
    const size_t r = src_.remaining();
    return r < left_ ? r : left_;
  }

 private:
  Src& src_;
  size_t left_;
};

template <class Src>
size_t src_len(const Src& src) {
  if constexpr (is_plain_bytes<Src>)
    return src.size();
  else
    return src.remaining();
}

// A write of src at offset under a file-size limit (RLIMIT_FSIZE): one that would pass the
// limit is cut to end there; one of at least a byte from the limit on is EFBIG and writes
// nothing. `op` writes whatever source it is given.
template <class Src, class Op>
KResult<size_t> within_limit(Src& src, uint64_t offset, uint64_t limit, Op&& op) {
  const size_t want = src_len(src);
  if (limit == kNoSizeLimit || want == 0 || (offset < limit && want <= limit - offset))
    return op(src);
  if (offset >= limit) return lib::Err(file_too_big());
  const size_t cap = size_t(limit - offset);
  if constexpr (is_plain_bytes<Src>) {
    auto part = src.first(cap);
    return op(part);
  } else {
    Capped<Src> part(src, cap);
    return op(part);
  }
}

}  // namespace detail

// Called whenever a node's times are set explicitly (utimensat and its relatives): the next
// write through any handle stamps its modification time again, even in the same tick.
void note_times_set();

// The data path of a File.
class FileBackend {
 public:
  static FileBackend cached(CachedFile f) { return FileBackend(std::move(f)); }
  // `coherent`: a regular file opened with O_DIRECT, whose transfers go around the node's
  // page cache but stay coherent with it (CachedFile::around_direct).
  static FileBackend direct(Location l, bool coherent = false) {
    FileBackend b(std::move(l));
    b.coherent_ = coherent;
    return b;
  }
  FileBackend(const FileBackend&) = default;
  FileBackend(FileBackend&&) noexcept = default;

  bool is_cached() const { return cached_.is_some(); }
  lib::Option<CachedFile&> as_cached() {
    if (cached_) return *cached_;
    return lib::None;
  }
  const Location& location() const { return cached_ ? cached_->location() : *direct_; }

  template <class Sink>
  KResult<size_t> read_at(Sink& dst, uint64_t offset);
  template <class Src>
  KResult<size_t> write_at(Src& src, uint64_t offset);
  template <class Src>
  KResult<size_t> write_direct(Src& src, uint64_t offset);
  // Writes at the end: (count, new end). A cached file's end is held to `limit`.
  template <class Src>
  KResult<std::pair<size_t, uint64_t>> append(Src& src, uint64_t limit = kNoSizeLimit);
  template <class Src>
  KResult<std::pair<size_t, uint64_t>> append_direct(Src& src);
  KResult<void> set_len(uint64_t len);
  KResult<void> sync(bool data_only);

 private:
  explicit FileBackend(CachedFile f) : cached_(std::move(f)) {}
  explicit FileBackend(Location l) : direct_(std::move(l)) {}
  FileNodeOps& node() const { return *location().entry().as_file().unwrap()->ops; }
  using DirectStep = CachedFileShared::DirectStep;
  // The page cache's side of a coherent direct transfer (a write-back failure fails it).
  KResult<void> around_direct(uint64_t offset, uint64_t len, DirectStep step) const;
  // After a direct write: the cache forgets the range (a failure is only logged).
  void after_direct_write(uint64_t offset, uint64_t len) const;

  lib::Option<CachedFile> cached_;
  lib::Option<Location> direct_;
  bool coherent_ = false;
};

class File final : public kio::Write {
 public:
  LIB_INFALLIBLE File(FileBackend backend, FileFlags flags);
  // As the constructor; NoMemory when the position's record cannot be made.
  static KResult<File> try_new(FileBackend backend, FileFlags flags);
  File(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&&) = delete;
  ~File() override;

  // Opens `path` for writing, creating or truncating it.
  static KResult<File> create(const FsContext& ctx, Path path);

  FileFlags flags() const {
    FileFlags f = flags_;
    f.set(FileFlags::APPEND, append_.load(std::memory_order_relaxed));
    return f;
  }
  // Turns appending on or off (fcntl's F_SETFL); a file opened with O_PATH never appends.
  void set_append(bool on) {
    if (!flags_.contains(FileFlags::PATH)) append_.store(on, std::memory_order_relaxed);
  }
  const FileBackend& backend() const { return inner_; }
  FileBackend& backend() { return inner_; }
  const Location& location() const { return inner_.location(); }
  uint8_t access_flags() const { return access_flags_.load(); }
  // O_NOATIME: reads through this open file leave the access time as it is.
  void keep_access_time() { access_flags_.fetch_or(1); }
  // False for a node without positions (a stream device): reads and writes go to offset 0.
  bool has_position() const { return position_.is_some(); }

  template <class Sink>
  KResult<size_t> read_at(Sink& dst, uint64_t offset) {
    if (!flags_.contains(FileFlags::READ) || flags_.contains(FileFlags::PATH))
      return lib::Err(KErrorKind::BadFileDescriptor);
    if (!(access_flags_.fetch_or(1) & 1)) stamp_accessed();
    return inner_.read_at(dst, offset);
  }
  // Lends the cached file's bytes from `offset` on (see CachedFileShared::lend_at); 0 for a
  // file without a page cache.
  KResult<size_t> lend_at(uint64_t offset, size_t len, FnRef<bool(const kio::LentRun&)> take) {
    if (!flags_.contains(FileFlags::READ) || flags_.contains(FileFlags::PATH))
      return lib::Err(KErrorKind::BadFileDescriptor);
    auto cached = inner_.as_cached();
    if (cached.is_none()) return size_t(0);
    if (!(access_flags_.fetch_or(1) & 1)) stamp_accessed();
    return cached->lend_at(offset, len, take);
  }
  // `limit`: the size the write may carry the file to (see detail::within_limit). A file
  // opened for appending appends whatever the offset, as pwrite(2) on Linux, and leaves
  // its position.
  template <class Src>
  KResult<size_t> write_at(Src& src, uint64_t offset, uint64_t limit = kNoSizeLimit) {
    if (!flags_.contains(FileFlags::WRITE) || flags_.contains(FileFlags::PATH))
      return lib::Err(KErrorKind::BadFileDescriptor);
    if (position_ && append_.load(std::memory_order_relaxed)) {
      auto [n, end] = TRY(inner_.append(src, limit));
      (void)end;
      if (n != 0) stamp_modified();
      return n;
    }
    const size_t n = TRY(detail::within_limit(src, offset, limit, [&](auto& s) -> KResult<size_t> {
      return inner_.write_at(s, offset);
    }));
    if (n != 0) stamp_modified();
    return n;
  }
  template <class Sink>
  KResult<size_t> read(Sink& dst) {
    if (!position_) return read_at(dst, 0);
    auto pos = (*position_)->lock();
    size_t n = TRY(read_at(dst, *pos));
    *pos += n;
    return n;
  }
  template <class Src>
  KResult<size_t> write(Src& src, uint64_t limit = kNoSizeLimit) {
    if (!position_) return write_at(src, 0, limit);
    auto pos = (*position_)->lock();
    if (append_.load(std::memory_order_relaxed) && !flags_.contains(FileFlags::PATH)) {
      if (!flags_.contains(FileFlags::WRITE)) return lib::Err(KErrorKind::BadFileDescriptor);
      auto [n, end] = TRY(inner_.append(src, limit));
      *pos = end;
      if (n != 0) stamp_modified();
      return n;
    }
    size_t n = TRY(write_at(src, *pos, limit));
    *pos += n;
    return n;
  }
  KResult<uint64_t> seek(kio::SeekFrom from);
  KResult<void> sync(bool data_only);

  // kio::Write: File::write of a plain slice.
  KResult<size_t> write(lib::Bytes buf) override {
    lib::Bytes b = buf;
    return write<lib::Bytes>(b);
  }
  KResult<void> flush() override { return lib::Ok(); }

 private:
  File(FileBackend backend, FileFlags flags,
       lib::Option<lib::Box<ksync::Mutex<uint64_t>>> position);
  // The access time of a regular file, at its first read through this handle.
  void stamp_accessed();
  // The modification and change time of a regular file after a write: once per 10 ms tick
  // per handle, unless times were set explicitly since (then the next write stamps).
  void stamp_modified();

  lib::Option<lib::Box<ksync::Mutex<uint64_t>>> position_;
  FileBackend inner_;
  FileFlags flags_;
  std::atomic<bool> append_{false};
  std::atomic<uint8_t> access_flags_{0};  // bit 0: read from
  std::atomic<uint64_t> stamped_tick_{UINT64_MAX};
  std::atomic<uint64_t> stamped_generation_{0};
  bool writer_ = false;  // counted among its mount's writers
};

class OpenResult {
 public:
  static OpenResult file(File f) { return OpenResult(std::move(f)); }
  static OpenResult dir(Location l) { return OpenResult(std::move(l)); }
  OpenResult(OpenResult&&) noexcept = default;

  bool is_dir() const { return dir_.is_some(); }
  KResult<File> into_file() &&;
  Location into_location() &&;

 private:
  explicit OpenResult(File f) : file_(std::move(f)) {}
  explicit OpenResult(Location l) : dir_(std::move(l)) {}
  lib::Option<File> file_;
  lib::Option<Location> dir_;
};

struct OpenOptions {
  lib::Option<Owner> user;
  uint32_t mode = 0666;
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  bool directory = false;
  bool no_follow = false;
  bool direct = false;
  bool path = false;
  NodeType node_type = NodeType::RegularFile;

  static OpenOptions new_() { return OpenOptions(); }
  KResult<OpenResult> open(const FsContext& ctx, Path path) const;
  KResult<OpenResult> _open(const Location& location) const;

 private:
  // `depth` counts the dangling links whose targets O_CREAT followed.
  KResult<OpenResult> open_at_depth(const FsContext& ctx, Path path, size_t depth) const;
  KResult<OpenResult> open_without_name(const FsContext& ctx, Path path) const;
};

// ---- FileBackend data paths ----

template <class Sink>
KResult<size_t> FileBackend::read_at(Sink& dst, uint64_t offset) {
  if (cached_) return cached_->read_at(dst, offset);
  if (coherent_) {
    size_t want;
    if constexpr (detail::is_plain_mut_bytes<Sink>)
      want = dst.size();
    else
      want = dst.remaining_mut();
    TRY(around_direct(offset, want, DirectStep::BeforeRead));
  }
  if constexpr (detail::is_plain_mut_bytes<Sink>) {
    return node().read_at(dst, offset);
  } else {
    // Piece by piece until the sink is full or the node gives less than a whole piece (a
    // device such as /dev/zero fills any length, as Linux's does); an error after progress
    // ends the read with the count.
    uint8_t buf[kBounceSize];
    size_t total = 0;
    while (dst.remaining_mut() > 0) {
      size_t want = dst.remaining_mut() < kBounceSize ? dst.remaining_mut() : kBounceSize;
      auto r = node().read_at(lib::MutBytes(buf, want), offset + total);
      if (r.is_err()) {
        if (total) return total;
        return lib::Err(r.unwrap_err());
      }
      const size_t n = *r;
      if (n) {
        auto w = dst.write_all(lib::Bytes(buf, n));
        if (w.is_err()) {
          if (total) return total;
          return lib::Err(w.unwrap_err());
        }
      }
      total += n;
      if (n < want) break;
    }
    return total;
  }
}

namespace detail {
// Writes all of `chunk` with `put(bytes, done)`: the count written, which is short only when
// an error came after some bytes went (the error is reported when none went).
template <class Put>
KResult<size_t> put_all(lib::Bytes chunk, Put&& put) {
  size_t done = 0;
  while (done < chunk.size()) {
    auto r = put(chunk.slice_from(done), done);
    if (r.is_err()) {
      if (done) return done;
      return lib::Err(r.unwrap_err());
    }
    if (*r == 0) {
      if (done) return done;
      return lib::Err(KErrorKind::WriteZero);
    }
    done += *r;
  }
  return done;
}
}  // namespace detail

template <class Src>
KResult<size_t> FileBackend::write_at(Src& src, uint64_t offset) {
  if (cached_) {
    ksync::RawRwLock& l = cached_->shared().append_lock;
    l.lock_shared();
    auto r = cached_->write_at_locked(src, offset);
    l.unlock_shared();
    return r;
  }
  if (coherent_) {
    const size_t want = detail::src_len(src);
    TRY(around_direct(offset, want, DirectStep::BeforeWrite));
    auto r = write_direct(src, offset);
    after_direct_write(offset, want);
    return r;
  }
  return write_direct(src, offset);
}

template <class Src>
KResult<size_t> FileBackend::write_direct(Src& src, uint64_t offset) {
  if constexpr (detail::is_plain_bytes<Src>) {
    return node().write_at(lib::Bytes(src.data(), src.size()), offset);
  } else {
    // Piece by piece until the source is drained; the bytes taken from the source are
    // written until all are in or an error comes, which after progress ends the write with
    // the count.
    uint8_t buf[kBounceSize];
    size_t total = 0;
    while (src.remaining() > 0) {
      size_t want = src.remaining() < kBounceSize ? src.remaining() : kBounceSize;
      auto got = src.read(lib::MutBytes(buf, want));
      if (got.is_err()) {
        if (total) return total;
        return lib::Err(got.unwrap_err());
      }
      auto r = detail::put_all(lib::Bytes(buf, *got), [&](lib::Bytes b, size_t done) {
        return node().write_at(b, offset + total + done);
      });
      if (r.is_err()) {
        if (total) return total;
        return lib::Err(r.unwrap_err());
      }
      total += *r;
      if (*r < *got || *got == 0) break;
    }
    return total;
  }
}

template <class Src>
KResult<std::pair<size_t, uint64_t>> FileBackend::append(Src& src, uint64_t limit) {
  using Out = std::pair<size_t, uint64_t>;
  if (cached_) {
    // Exclusive across every handle of the node: appends never overlap.
    ksync::RawRwLock& l = cached_->shared().append_lock;
    l.lock_exclusive();
    auto len = node().len();
    if (len.is_err()) {
      l.unlock_exclusive();
      return lib::Err(len.unwrap_err());
    }
    auto r = detail::within_limit(src, *len, limit, [&](auto& s) -> KResult<size_t> {
      return cached_->write_at_locked(s, *len);
    });
    l.unlock_exclusive();
    size_t n = TRY(std::move(r));
    return Out(n, *len + n);
  }
  if (coherent_) {
    // The end as it is now: the range the append will cover, unless another writer moves
    // the end meanwhile (then the cache's pages past it are dropped after as well).
    const uint64_t end = TRY(node().len());
    const size_t want = detail::src_len(src);
    TRY(around_direct(end, want, DirectStep::BeforeWrite));
    auto r = append_direct(src);
    if (r.is_ok()) after_direct_write(r->second - r->first, r->first);
    return r;
  }
  return append_direct(src);
}

template <class Src>
KResult<std::pair<size_t, uint64_t>> FileBackend::append_direct(Src& src) {
  using Out = std::pair<size_t, uint64_t>;
  if constexpr (detail::is_plain_bytes<Src>) {
    return node().append(lib::Bytes(src.data(), src.size()));
  } else {
    uint8_t buf[kBounceSize];
    size_t want = src.remaining() < kBounceSize ? src.remaining() : kBounceSize;
    if (want == 0) {
      uint64_t len = TRY(node().len());
      return Out(0, len);
    }
    size_t got = TRY(src.read(lib::MutBytes(buf, want)));
    uint64_t end = 0;
    size_t n =
        TRY(detail::put_all(lib::Bytes(buf, got), [&](lib::Bytes b, size_t) -> KResult<size_t> {
          auto [w, e] = TRY(node().append(b));
          end = e;
          return w;
        }));
    return Out(n, end);
  }
}

}  // namespace kfs
