// Reading and writing: read, write and their vectored and positional forms, lseek, the
// in-kernel copies (sendfile, splice, copy_file_range), the length and sync calls, and the
// placeholder descriptor of the calls the system does not implement.
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/file/pipe.h"
#include "kapi/file/socket.h"
#include "kapi/syscall/fd_calc.h"
#include "kapi/syscall/handlers.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"
#include "klogger/klogger.h"
#include "ktask/api.h"

namespace kapi::syscall {

using kapi::file::File;
using kapi::file::FileLikeRef;
using kerrno::KErrorKind;
using kerrno::KResult;
using Pipe = kapi::file::pipe::Pipe;

namespace {

// The file of a positioned transfer or a seek: a directory is EISDIR, and pipes, sockets and
// the other stream objects, which have no position, are ESPIPE.
KResult<lib::Arc<File>> positioned_file(int32_t fd) {
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  if (auto file = kapi::file::downcast<File>(f); file.is_some()) return std::move(*file);
  if (f->kind() == kapi::file::FileKind::Directory) return lib::Err(KErrorKind::IsADirectory);
  return lib::Err(kerrno::KError(linux_sysno::Errno::ESPIPE));
}

// A kernel buffer as the sink of an object's read and the source of its write.
class KernelSink final : public kio::WriteBuf {
 public:
  explicit KernelSink(lib::MutBytes b) : b_(b) {}
  KResult<size_t> write(lib::Bytes buf) override {
    const size_t n = buf.size() < b_.size() - used_ ? buf.size() : b_.size() - used_;
    kfs::copy_piece(b_.data() + used_, buf.data(), n);
    used_ += n;
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return b_.size() - used_; }
  bool is_full() const override { return used_ == b_.size(); }

 private:
  lib::MutBytes b_;
  size_t used_ = 0;
};

class KernelSource final : public kio::ReadBuf {
 public:
  explicit KernelSource(lib::Bytes b) : b_(b) {}
  KResult<size_t> read(lib::MutBytes buf) override {
    const size_t n = buf.size() < b_.size() - used_ ? buf.size() : b_.size() - used_;
    kfs::copy_piece(buf.data(), b_.data() + used_, n);
    used_ += n;
    return n;
  }
  size_t remaining() const override { return b_.size() - used_; }
  bool is_empty() const override { return used_ == b_.size(); }

 private:
  lib::Bytes b_;
  size_t used_ = 0;
};

// Takes up to `room` bytes and drops them: what a copy into the null device reads into.
class DiscardSink final : public kio::WriteBuf {
 public:
  explicit DiscardSink(size_t room) : room_(room) {}
  KResult<size_t> write(lib::Bytes buf) override {
    const size_t n = buf.size() < room_ ? buf.size() : room_;
    room_ -= n;
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return room_; }

 private:
  size_t room_;
};

// A regular file with a page cache: a source whose bytes can be read without a buffer.
lib::Option<lib::Arc<File>> cached_file(const FileLikeRef& f) {
  auto file = kapi::file::downcast<File>(f);
  if (file.is_none() || (*file)->is_path_only() || !(*file)->inner().backend().is_cached())
    return lib::None;
  return std::move(*file);
}

// A descriptor open for writing on a device that drops what it is given (/dev/null).
bool discarding(const FileLikeRef& f) {
  auto file = kapi::file::downcast<File>(f);
  if (file.is_none() || (*file)->is_path_only()) return false;
  auto dev = (*file)->location().entry().downcast<kcore::vfs::Device>();
  return dev.is_ok() && (*dev)->ops()->discards_writes();
}

// A TCP socket: what a copy into it sends goes through the socket's own send.
bool tcp_socket(const FileLikeRef& f) {
  auto s = kapi::file::downcast<kapi::file::Socket>(f);
  return s.is_some() && (*s)->inner().kind() == knet::SocketKind::Tcp;
}

// Up to `count` bytes of a cached file from `at` on, as the source of a socket's send,
// which takes the page cache's pages by reference (or, where they cannot be lent, reads
// them from the page cache straight into its send ring).
class FileSource final : public kio::ReadBuf {
 public:
  FileSource(File& f, uint64_t at, size_t count) : f_(f), at_(at), left_(count) {}
  size_t lend(lib::FnRef<bool(const kio::LentRun&)> take) override {
    auto r = f_.inner().lend_at(at_, left_, take);
    const size_t n = r.is_ok() ? *r : 0;  // a failure shows in the read that follows
    at_ += n;
    left_ -= n;
    return n;
  }
  KResult<size_t> read(lib::MutBytes buf) override {
    lib::MutBytes b(buf.data(), buf.size() < left_ ? buf.size() : left_);
    const size_t n = TRY(f_.inner().read_at(b, at_));
    at_ += n;
    left_ = n < b.size() ? 0 : left_ - n;  // the file ended early
    return n;
  }
  size_t remaining() const override { return left_; }

 private:
  File& f_;
  uint64_t at_;
  size_t left_;
};

// Sends up to `n` bytes of a cached file from `at` on (none past its end) into a TCP
// socket in one send: its pages go into the send ring by reference (copied once, into the
// frame), and the stack is driven once per ring's worth rather than once per bounce-buffer
// chunk. The count the socket took.
KResult<size_t> file_to_socket(File& f, uint64_t at, size_t n, FileLikeRef& sock) {
  const uint64_t len = TRY(f.location().len());
  const uint64_t left = len > at ? len - at : 0;
  FileSource src(f, at, left < n ? size_t(left) : n);
  if (src.remaining() == 0) return size_t{0};
  return sock->write(src);
}

// An end moved through the object's own read and write (and its position, if any).
class Direct final : public fdcalc::SendEnd {
 public:
  explicit Direct(FileLikeRef f) : f_(std::move(f)), pipe_(kapi::file::downcast<Pipe>(f_)) {}
  // A pipe is only looked at: its bytes leave it at commit, once the destination took them.
  KResult<size_t> read(lib::MutBytes buf) override {
    last_read_ = 0;
    if (pipe_.is_some()) {
      last_read_ = TRY((*pipe_)->peek(buf, mark_));
      return last_read_;
    }
    KernelSink s(buf);
    last_read_ = TRY(f_->read(s));
    return last_read_;
  }
  // A file's position moves back over what was read and not taken (a destination that
  // filled up), so the next call starts at the first byte not sent; a stream cannot go back.
  void commit(size_t taken) override {
    if (pipe_.is_some()) {
      (*pipe_)->consume(taken < last_read_ ? taken : last_read_, mark_);
      return;
    }
    if (taken >= last_read_) return;
    if (auto file = kapi::file::downcast<File>(f_); file.is_some())
      (void)(*file)->inner().seek(kio::SeekFrom::Current(-int64_t(last_read_ - taken)));
  }
  KResult<size_t> write(lib::Bytes buf) override {
    KernelSource s(buf);
    return f_->write(s);
  }
  // A pipe destination takes what its ring has room for.
  lib::Option<size_t> room() override {
    if (pipe_.is_some() && !(*pipe_)->is_read()) return (*pipe_)->room();
    return lib::None;
  }
  bool ready() override { return f_->poll().contains(kpoll::IoEvents::IN); }
  // Reads up to n bytes of a cached regular file and drops them, moving the position.
  lib::Option<KResult<size_t>> drain(size_t n) {
    auto file = cached_file(f_);
    if (file.is_none()) return lib::None;
    DiscardSink sink(n);
    return (*file)->read(sink);
  }
  // Sends up to n bytes of a cached regular file from its position into a TCP socket,
  // moving the position past what was sent.
  lib::Option<KResult<size_t>> into_socket(FileLikeRef& sock, size_t n) {
    auto file = cached_file(f_);
    if (file.is_none()) return lib::None;
    return [&]() -> KResult<size_t> {
      const uint64_t at = TRY((*file)->inner().seek(kio::SeekFrom::Current(0)));
      const size_t sent = TRY(file_to_socket(**file, at, n, sock));
      TRY((*file)->inner().seek(kio::SeekFrom::Start(at + sent)));
      return sent;
    }();
  }
  const FileLikeRef& object() const { return f_; }
  FileLikeRef& object() { return f_; }

 private:
  FileLikeRef f_;
  lib::Option<lib::Arc<Pipe>> pipe_;
  size_t last_read_ = 0;
  uint64_t mark_ = 0;
};

KResult<uint64_t> load_offset(uint64_t addr) {
  return TRY(kapi::mm::UserConstPtr<uint64_t>(addr).get_as_ref());
}

// A regular file at the offset kept in the caller's memory: read before and written back
// after every chunk; the file's own position is not touched.
class Offset final : public fdcalc::SendEnd {
 public:
  Offset(lib::Arc<File> f, uint64_t addr) : f_(std::move(f)), addr_(addr) {}
  KResult<size_t> read(lib::MutBytes buf) override {
    at_ = TRY(load_offset(addr_));
    lib::MutBytes b = buf;
    return f_->inner().read_at(b, at_);
  }
  void commit(size_t taken) override { (void)store(at_ + taken); }
  KResult<size_t> write(lib::Bytes buf) override {
    const uint64_t at = TRY(load_offset(addr_));
    lib::Bytes b = buf;
    const size_t n = TRY(f_->write_at(b, at));
    TRY(store(at + n));
    return n;
  }
  bool ready() override { return f_->location().poll().contains(kpoll::IoEvents::IN); }
  lib::Option<KResult<size_t>> drain(size_t n) {
    if (!f_->inner().backend().is_cached()) return lib::None;
    auto at = load_offset(addr_);
    if (at.is_err()) return KResult<size_t>(lib::Err(at.unwrap_err()));
    DiscardSink sink(n);
    auto r = f_->inner().read_at(sink, *at);
    if (r.is_ok()) {
      if (auto st = store(*at + *r); st.is_err()) return KResult<size_t>(lib::Err(st.unwrap_err()));
    }
    return r;
  }
  // The same into a TCP socket, the offset moved past what was sent.
  lib::Option<KResult<size_t>> into_socket(FileLikeRef& sock, size_t n) {
    if (!f_->inner().backend().is_cached()) return lib::None;
    return [&]() -> KResult<size_t> {
      const uint64_t at = TRY(load_offset(addr_));
      const size_t sent = TRY(file_to_socket(*f_, at, n, sock));
      TRY(store(at + sent));
      return sent;
    }();
  }
  const lib::Arc<File>& file() const { return f_; }

 private:
  KResult<void> store(uint64_t v) { return kapi::mm::UserPtr<uint64_t>(addr_).write(v); }
  lib::Arc<File> f_;
  uint64_t addr_;
  uint64_t at_ = 0;
};

// One end of a copy, Direct or Offset (no heap: both kinds live in the caller's frame).
struct SendFile {
  lib::Option<Direct> direct;
  lib::Option<Offset> offset;
  fdcalc::SendEnd& get() {
    if (direct.is_some()) return *direct;
    return *offset;
  }
  lib::Option<KResult<size_t>> drain(size_t n) {
    if (direct.is_some()) return direct->drain(n);
    return offset->drain(n);
  }
  lib::Option<KResult<size_t>> into_socket(FileLikeRef& sock, size_t n) {
    if (direct.is_some()) return direct->into_socket(sock, n);
    return offset->into_socket(sock, n);
  }
};

// The copy through a bounce buffer, in a frame of its own: its 16 KiB are on the stack only
// here, not under a socket send that drives the network stack (whose receive path, a new
// connection added on the way, is deep: together they overran the kernel stack).
[[gnu::noinline]] KResult<size_t> send_bounced(SendFile& src, SendFile& dst, size_t n) {
  uint8_t buf[fdcalc::SEND_CHUNK];
  return fdcalc::do_send(src.get(), dst.get(), n, lib::MutBytes(buf, sizeof(buf)));
}

KResult<size_t> send(SendFile& src, SendFile& dst, uint64_t count) {
  const size_t n = count > fdcalc::MAX_RW_COUNT ? size_t(fdcalc::MAX_RW_COUNT) : size_t(count);
  // Into the null device a cached file is read in one pass with nothing copied (cat of a
  // file to /dev/null); the destination's write is still checked once.
  if (n > 0 && dst.direct.is_some() && discarding(dst.direct->object())) {
    KernelSource probe{lib::Bytes()};
    TRY(dst.direct->object()->write(probe));
    if (auto r = src.drain(n); r.is_some()) return *r;
  }
  if (n > 0 && dst.direct.is_some() && tcp_socket(dst.direct->object())) {
    if (auto r = src.into_socket(dst.direct->object(), n); r.is_some()) return *r;
  }
  return send_bounced(src, dst, n);
}

bool same_file(const File& a, const File& b) {
  return &a.location().filesystem() == &b.location().filesystem() &&
         a.location().inode() == b.location().inode();
}

// The position a copy end starts at: its offset variable, else the file's position.
KResult<uint64_t> start_of(File& f, uint64_t offset_addr) {
  if (offset_addr != 0) return load_offset(offset_addr);
  return f.inner().seek(kio::SeekFrom::Current(0));
}

// A change of a regular file's length that grows it past the caller's RLIMIT_FSIZE: EFBIG,
// with SIGXFSZ (truncate, ftruncate, fallocate).
KResult<void> check_len_limit(kfs::File& f, uint64_t len) {
  if (!f.backend().is_cached() || len <= kapi::file::file_size_limit()) return lib::Ok();
  if (len <= TRY(f.location().len())) return lib::Ok();
  kapi::file::raise_file_size();
  return lib::Err(kfs::file_too_big());
}

KResult<lib::Arc<File>> writable_file(int32_t fd) {
  auto f = TRY(kapi::file::from_fd<File>(fd));
  const kfs::FileFlags fl = f->inner().flags();
  if (!fl.contains(kfs::FileFlags::WRITE) || fl.contains(kfs::FileFlags::PATH))
    return lib::Err(KErrorKind::BadFileDescriptor);
  return f;
}

}  // namespace

Outcome KernelHandlers::sys_read(int32_t fd, uint64_t buf, uint64_t len) {
  KAPI_SYSCALL_ARGS("sys_read", "fd: {}, buf: {:#x}, len: {}", fd, buf, len);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  kapi::mm::VmBytesMut dst(buf, TRY(fdcalc::user_range(buf, len)));
  return int64_t(TRY(f->read(dst)));
}

Outcome KernelHandlers::sys_write(int32_t fd, uint64_t buf, uint64_t len) {
  KAPI_SYSCALL_ARGS("sys_write", "fd: {}, buf: {:#x}, len: {}", fd, buf, len);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  kapi::mm::VmBytes src(buf, TRY(fdcalc::user_range(buf, len)));
  return int64_t(TRY(f->write(src)));
}

Outcome KernelHandlers::sys_readv(int32_t fd, uint64_t iov, int32_t iovcnt) {
  KAPI_SYSCALL_ARGS("sys_readv", "fd: {}, iovcnt: {}", fd, iovcnt);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  auto io = TRY(kapi::mm::IoVectorBufIo::new_(iov, iovcnt));
  return int64_t(TRY(f->read(io)));
}

Outcome KernelHandlers::sys_writev(int32_t fd, uint64_t iov, int32_t iovcnt) {
  KAPI_SYSCALL_ARGS("sys_writev", "fd: {}, iovcnt: {}", fd, iovcnt);
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  auto io = TRY(kapi::mm::IoVectorBufIo::new_(iov, iovcnt));
  return int64_t(TRY(f->write(io)));
}

Outcome KernelHandlers::sys_pread64(int32_t fd, uint64_t buf, uint64_t len, int64_t offset) {
  auto f = TRY(positioned_file(fd));
  const size_t n = TRY(fdcalc::user_range(buf, len));
  TRY(fdcalc::check_offset(offset, n));
  kapi::mm::VmBytesMut dst(buf, n);
  return int64_t(TRY(f->inner().read_at(dst, uint64_t(offset))));
}

Outcome KernelHandlers::sys_pwrite64(int32_t fd, uint64_t buf, uint64_t len, int64_t offset) {
  if (len == 0) return int64_t{0};
  auto f = TRY(positioned_file(fd));
  const size_t n = TRY(fdcalc::user_range(buf, len));
  TRY(fdcalc::check_offset(offset, n));
  kapi::mm::VmBytes src(buf, n);
  return int64_t(TRY(f->write_at(src, uint64_t(offset))));
}

namespace {
constexpr uint32_t RWF_SUPPORTED = 0x1f;  // RWF_HIPRI ... RWF_APPEND

// The offset of a vectored positional transfer: -1 is the file's position, which the
// transfer then advances.
template <class Op>
Outcome positional_v(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset, uint32_t flags,
                     Op op) {
  if (flags & ~RWF_SUPPORTED) return lib::Err(KErrorKind::OperationNotSupported);
  auto f = TRY(positioned_file(fd));
  auto io = TRY(kapi::mm::IoVectorBufIo::new_(iov, iovcnt));
  if (offset == -1) return int64_t(TRY(op(*f, io, lib::Option<uint64_t>())));
  TRY(fdcalc::check_offset(offset, io.remaining()));
  return int64_t(TRY(op(*f, io, lib::Option<uint64_t>(uint64_t(offset)))));
}
}  // namespace

// preadv and pwritev take no flags, and their offset is never the file's position: a
// negative one is EINVAL.
Outcome KernelHandlers::sys_preadv(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset) {
  if (offset < 0) return lib::Err(KErrorKind::InvalidInput);
  return sys_preadv2(fd, iov, iovcnt, offset, 0);
}

Outcome KernelHandlers::sys_pwritev(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset) {
  if (offset < 0) return lib::Err(KErrorKind::InvalidInput);
  return sys_pwritev2(fd, iov, iovcnt, offset, 0);
}

Outcome KernelHandlers::sys_preadv2(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset,
                                    uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_preadv2", "fd: {}, iovcnt: {}, offset: {}, flags: {:#x}", fd, iovcnt,
                    offset, flags);
  return positional_v(
      fd, iov, iovcnt, offset, flags,
      [](File& f, kapi::mm::IoVectorBufIo& io, lib::Option<uint64_t> at) -> KResult<size_t> {
        if (at.is_none()) return f.read(io);
        return f.inner().read_at(io, *at);
      });
}

Outcome KernelHandlers::sys_pwritev2(int32_t fd, uint64_t iov, int32_t iovcnt, int64_t offset,
                                     uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_pwritev2", "fd: {}, iovcnt: {}, offset: {}, flags: {:#x}", fd, iovcnt,
                    offset, flags);
  return positional_v(
      fd, iov, iovcnt, offset, flags,
      [](File& f, kapi::mm::IoVectorBufIo& io, lib::Option<uint64_t> at) -> KResult<size_t> {
        if (at.is_none()) return f.write(io);
        return f.write_at(io, *at);
      });
}

namespace {

// A directory's listing position, as getdents64 leaves it in d_off: SEEK_SET and SEEK_CUR
// move it (rewinddir and seekdir are lseek), the other origins are EINVAL.
Outcome seek_directory(kapi::file::Directory& d, int64_t offset, uint32_t whence) {
  auto pos = d.offset.lock();
  int64_t next;
  if (whence == 0) {
    next = offset;
  } else if (whence == 1) {
    if (__builtin_add_overflow(int64_t(*pos), offset, &next))
      return lib::Err(KErrorKind::InvalidInput);
  } else {
    return lib::Err(KErrorKind::InvalidInput);
  }
  if (next < 0) return lib::Err(KErrorKind::InvalidInput);
  *pos = uint64_t(next);
  return next;
}

// SEEK_DATA and SEEK_HOLE on a file: the whole file counts as data with one hole at its
// end (what lseek(2) allows a file system that does not track holes). An offset at or past
// the end, or negative, is ENXIO.
Outcome seek_data_hole(File& f, int64_t offset, bool hole) {
  if (f.is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  const fs_ng_vfs::Metadata md = TRY(f.location().metadata());
  if (md.node_type != fs_ng_vfs::NodeType::RegularFile) return lib::Err(KErrorKind::InvalidInput);
  const uint64_t len = TRY(f.location().len());
  if (offset < 0 || uint64_t(offset) >= len)
    return lib::Err(kerrno::KError(linux_sysno::Errno::ENXIO));
  const uint64_t to = hole ? len : uint64_t(offset);
  return int64_t(TRY(f.inner().seek(kio::SeekFrom::Start(to))));
}

}  // namespace

Outcome KernelHandlers::sys_lseek(int32_t fd, int64_t offset, uint32_t whence) {
  KAPI_SYSCALL_ARGS("sys_lseek", "{} {} {}", fd, offset, whence);
  // SEEK_SET, SEEK_CUR, SEEK_END, SEEK_DATA and SEEK_HOLE; the rest are refused before the
  // descriptor is looked at.
  if (whence > 4) return lib::Err(KErrorKind::InvalidInput);
  FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(obj); dir.is_some())
    return seek_directory(**dir, offset, whence);
  // eventfd, signalfd and epoll descriptors take any seek and stay at 0, as Linux's.
  const kapi::file::FileKind k = obj->kind();
  if (k == kapi::file::FileKind::EventFd || k == kapi::file::FileKind::SignalFd ||
      k == kapi::file::FileKind::Epoll)
    return int64_t{0};
  auto f = TRY(positioned_file(fd));
  if (whence >= 3) return seek_data_hole(*f, offset, whence == 4);
  kio::SeekFrom from = kio::SeekFrom::Start(0);
  if (whence == 0) {
    // A device without a position (/dev/null, /dev/zero, /dev/full) takes any offset and
    // stays at 0, as Linux's.
    if (offset < 0 && f->inner().has_position()) return lib::Err(KErrorKind::InvalidInput);
    from = kio::SeekFrom::Start(uint64_t(offset));
  } else if (whence == 1) {
    from = kio::SeekFrom::Current(offset);
  } else {
    from = kio::SeekFrom::End(offset);
  }
  return int64_t(TRY(f->inner().seek(from)));
}

Outcome KernelHandlers::sys_sendfile(int32_t out_fd, int32_t in_fd, uint64_t offset,
                                     uint64_t count) {
  KAPI_SYSCALL_ARGS("sys_sendfile", "out_fd: {}, in_fd: {}, offset: {:#x}, count: {}", out_fd,
                    in_fd, offset, count);
  SendFile src, dst;
  if (offset != 0) {
    const uint64_t v = TRY(load_offset(offset));
    if (v >> 32) return lib::Err(KErrorKind::InvalidInput);
    // The offset is written back: a read-only place for it is EFAULT before any byte moves.
    TRY(kapi::mm::UserPtr<uint64_t>(offset).update([](uint64_t&) {}));
    src.offset.emplace(TRY(kapi::file::from_fd<File>(in_fd)), offset);
  } else {
    src.direct.emplace(TRY(kapi::file::get_file_like(in_fd)));
  }
  FileLikeRef out = TRY(kapi::file::get_file_like(out_fd));
  // A file opened without write access is EBADF, as for write(2).
  if (kapi::file::downcast<File>(out).is_some()) TRY(writable_file(out_fd));
  dst.direct.emplace(std::move(out));
  return int64_t(TRY(send(src, dst, count)));
}

namespace {

// Whether `f` was opened for reading (or writing): an O_PATH descriptor is neither.
bool open_for(const FileLikeRef& f, bool write) {
  if (f->kind() == kapi::file::FileKind::Dummy) return false;
  if (auto file = kapi::file::downcast<File>(f); file.is_some()) {
    if ((*file)->is_path_only()) return false;
    return (*file)->inner().flags().contains(write ? kfs::FileFlags::WRITE : kfs::FileFlags::READ);
  }
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(f); dir.is_some())
    return !write && !(*dir)->is_path_only();
  if (auto p = kapi::file::downcast<Pipe>(f); p.is_some()) return (*p)->is_read() != write;
  return true;
}

// Whether data moves through `f` by splice: files, pipes, terminals and sockets, not
// directories, event counters, signal or process descriptors or epoll sets.
bool spliceable(const FileLikeRef& f) {
  switch (f->kind()) {
    case kapi::file::FileKind::File:
    case kapi::file::FileKind::Pipe:
    case kapi::file::FileKind::Console:
    case kapi::file::FileKind::Socket:
      return true;
    default:
      return false;
  }
}

bool is_unix_socket(const FileLikeRef& f) {
  auto s = kapi::file::downcast<kapi::file::Socket>(f);
  return s.is_some() && (*s)->inner().kind() == knet::SocketKind::Unix;
}

}  // namespace

Outcome KernelHandlers::sys_splice(int32_t in_fd, uint64_t in_off, int32_t out_fd, uint64_t out_off,
                                   uint64_t len, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_splice", "in_fd: {}, in_off: {}, out_fd: {}, out_off: {}, len: {}", in_fd,
                    in_off != 0, out_fd, out_off != 0, len);
  if (flags & ~0xfu) return lib::Err(KErrorKind::InvalidInput);
  FileLikeRef in = TRY(kapi::file::get_file_like(in_fd));
  FileLikeRef out = TRY(kapi::file::get_file_like(out_fd));
  // Each side open for its direction first (EBADF), then one side a pipe and the other a
  // kind that splices at all (EINVAL), before either is touched.
  if (!open_for(in, false) || !open_for(out, true)) return lib::Err(KErrorKind::BadFileDescriptor);
  SendFile src, dst;
  const bool in_pipe = kapi::file::downcast<Pipe>(in).is_some();
  const bool out_pipe = kapi::file::downcast<Pipe>(out).is_some();
  if ((!in_pipe && !out_pipe) || !spliceable(in) || !spliceable(out))
    return lib::Err(KErrorKind::InvalidInput);
  // A pipe has no position: an offset for its side is ESPIPE (splice(2)).
  if ((in_off != 0 && in_pipe) || (out_off != 0 && out_pipe))
    return lib::Err(kerrno::KError(linux_sysno::Errno::ESPIPE));
  if (in_off != 0) {
    if (int64_t(TRY(load_offset(in_off))) < 0) return lib::Err(KErrorKind::InvalidInput);
    src.offset.emplace(TRY(kapi::file::from_fd<File>(in_fd)), in_off);
  } else {
    if (auto p = kapi::file::downcast<Pipe>(in); p.is_some()) {
      if (!(*p)->is_read()) return lib::Err(KErrorKind::BadFileDescriptor);
    } else if (auto f = kapi::file::downcast<File>(in); f.is_some() && (*f)->is_path_only()) {
      return lib::Err(KErrorKind::InvalidInput);
    }
    src.direct.emplace(in);
  }
  if (out_off != 0) {
    if (int64_t(TRY(load_offset(out_off))) < 0) return lib::Err(KErrorKind::InvalidInput);
    dst.offset.emplace(TRY(writable_file(out_fd)), out_off);
  } else {
    if (auto p = kapi::file::downcast<Pipe>(out); p.is_some()) {
      if ((*p)->is_read()) return lib::Err(KErrorKind::BadFileDescriptor);
    } else if (auto f = kapi::file::downcast<File>(out);
               f.is_some() && !(*f)->is_path_only() &&
               (*f)->inner().flags().contains(kfs::FileFlags::APPEND)) {
      return lib::Err(KErrorKind::InvalidInput);
    }
    KernelSource probe{lib::Bytes()};
    TRY(out->write(probe));
    dst.direct.emplace(out);
  }
  auto moved = send(src, dst, len);
  // An unconnected Unix socket has nothing to splice from: EINVAL, as Linux.
  if (moved.is_err() && moved.unwrap_err() == kerrno::KError(KErrorKind::NotConnected) &&
      is_unix_socket(in))
    return lib::Err(KErrorKind::InvalidInput);
  return int64_t(TRY(std::move(moved)));
}

Outcome KernelHandlers::sys_copy_file_range(int32_t in_fd, uint64_t in_off, int32_t out_fd,
                                            uint64_t out_off, uint64_t len, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_copy_file_range",
                    "in_fd: {}, in_off: {}, out_fd: {}, out_off: {}, len: {}, flags: {}", in_fd,
                    in_off != 0, out_fd, out_off != 0, len, flags);
  if (flags != 0) return lib::Err(KErrorKind::InvalidInput);
  SendFile src, dst;
  if (in_off != 0)
    src.offset.emplace(TRY(kapi::file::from_fd<File>(in_fd)), in_off);
  else
    src.direct.emplace(TRY(kapi::file::get_file_like(in_fd)));
  if (out_off != 0)
    dst.offset.emplace(TRY(writable_file(out_fd)), out_off);
  else
    dst.direct.emplace(TRY(kapi::file::get_file_like(out_fd)));
  // A copy within one file must not overlap: a forward copy would re-read its own output.
  auto a = kapi::file::from_fd<File>(in_fd);
  auto b = kapi::file::from_fd<File>(out_fd);
  if (a.is_ok() && b.is_ok() && same_file(**a, **b)) {
    const uint64_t from = TRY(start_of(**a, in_off));
    const uint64_t to = TRY(start_of(**b, out_off));
    const uint64_t n = len > fdcalc::MAX_RW_COUNT ? fdcalc::MAX_RW_COUNT : len;
    if (fdcalc::ranges_overlap(from, to, n)) return lib::Err(KErrorKind::InvalidInput);
  }
  return int64_t(TRY(send(src, dst, len)));
}

Outcome KernelHandlers::sys_truncate(uint64_t path, int64_t length) {
  kapi::mm::UserPath p;
  const lib::StrView name = TRY(p.load(path));
  KAPI_SYSCALL_ARGS("sys_truncate", "path: {:?}, length: {}", name, length);
  if (length < 0) return lib::Err(KErrorKind::InvalidInput);
  if (name.empty()) return lib::Err(KErrorKind::NotFound);
  kfs::OpenOptions opts;
  opts.write = true;
  opts.mode = 0666;
  kfs::File f = TRY(TRY(kapi::file::with_fs(kapi::file::AT_FDCWD, [&](const kfs::FsContext& ctx) {
                      return opts.open(ctx, fs_ng_vfs::Path(name));
                    })).into_file());
  TRY(check_len_limit(f, uint64_t(length)));
  TRY(f.backend().set_len(uint64_t(length)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_ftruncate(int32_t fd, int64_t length) {
  KAPI_SYSCALL_ARGS("sys_ftruncate", "fd: {}, length: {}", fd, length);
  // As Linux: a descriptor that is not open (or only a path) is EBADF; anything but a
  // regular file open for writing, and a negative length, is EINVAL.
  FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  if (obj->kind() == kapi::file::FileKind::Directory) {
    auto dir = kapi::file::downcast<kapi::file::Directory>(obj);
    if (dir.is_some() && (*dir)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
    return lib::Err(KErrorKind::InvalidInput);
  }
  auto file = kapi::file::downcast<File>(obj);
  if (file.is_none()) return lib::Err(KErrorKind::InvalidInput);
  lib::Arc<File> f = std::move(*file);
  if (f->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  if (length < 0 || !f->inner().flags().contains(kfs::FileFlags::WRITE))
    return lib::Err(KErrorKind::InvalidInput);
  if (TRY(f->location().metadata()).node_type != fs_ng_vfs::NodeType::RegularFile)
    return lib::Err(KErrorKind::InvalidInput);
  TRY(check_len_limit(f->inner(), uint64_t(length)));
  TRY(f->inner().backend().set_len(uint64_t(length)));
  return int64_t{0};
}

namespace {

// fsync and fdatasync: a file writes back its pages and node; a directory's node makes its
// entries durable (ext4: the volume's flush when they changed since the last one); pipes,
// sockets and the other objects cannot be synced (EINVAL, as Linux).
Outcome sync_fd(int32_t fd, bool data_only) {
  kapi::file::FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  if (auto dir = kapi::file::downcast<kapi::file::Directory>(obj); dir.is_some()) {
    if ((*dir)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
    TRY((*dir)->location().sync(data_only));
    return int64_t{0};
  }
  auto f = kapi::file::downcast<File>(obj);
  if (f.is_none()) return lib::Err(KErrorKind::InvalidInput);
  TRY((*f)->inner().sync(data_only));
  return int64_t{0};
}

}  // namespace

Outcome KernelHandlers::sys_fsync(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_fsync", "fd: {}", fd);
  return sync_fd(fd, false);
}

Outcome KernelHandlers::sys_fdatasync(int32_t fd) {
  KAPI_SYSCALL_ARGS("sys_fdatasync", "fd: {}", fd);
  return sync_fd(fd, true);
}

Outcome KernelHandlers::sys_fallocate(int32_t fd, uint32_t mode, int64_t offset, int64_t length) {
  KAPI_SYSCALL_ARGS("sys_fallocate", "fd: {}, mode: {}, offset: {}, length: {}", fd, mode, offset,
                    length);
  TRY(fdcalc::fallocate_length(mode, offset, length, 0));
  // As Linux: a pipe's write end is ESPIPE (its read end EBADF, not open for writing), a
  // directory EBADF, any other object that is not a file ENODEV.
  FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  if (auto p = kapi::file::downcast<Pipe>(obj); p.is_some())
    return lib::Err((*p)->is_read() ? kerrno::KError(KErrorKind::BadFileDescriptor)
                                    : kerrno::KError(linux_sysno::Errno::ESPIPE));
  if (obj->kind() == kapi::file::FileKind::Directory)
    return lib::Err(KErrorKind::BadFileDescriptor);
  if (kapi::file::downcast<File>(obj).is_none()) return lib::Err(KErrorKind::NoSuchDevice);
  auto f = TRY(writable_file(fd));
  const uint64_t now = TRY(f->location().len());
  const uint64_t want = TRY(fdcalc::fallocate_length(mode, offset, length, now));
  TRY(check_len_limit(f->inner(), want));
  // A file in memory (tmpfs) takes its pages now, so writes into the range find room; the
  // disk's blocks come with the writes.
  if (auto cached = f->inner().backend().as_cached(); cached.is_some())
    TRY(cached->reserve(uint64_t(offset), uint64_t(length)));
  if (want != now) TRY(f->inner().backend().set_len(want));
  return int64_t{0};
}

Outcome KernelHandlers::sys_fadvise64(int32_t fd, int64_t offset, int64_t length, uint32_t advice) {
  KAPI_SYSCALL_ARGS("sys_fadvise64", "fd: {}, offset: {}, length: {}, advice: {}", fd, offset,
                    length, advice);
  // A descriptor that is not open is EBADF; a pipe is ESPIPE.
  FileLikeRef f = TRY(kapi::file::get_file_like(fd));
  if (f->kind() == kapi::file::FileKind::Pipe)
    return lib::Err(kerrno::KError(linux_sysno::Errno::ESPIPE));
  if (length < 0 || advice > 5) return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

Outcome KernelHandlers::sys_dummy_fd(Sysno member) {
  if (ktask::current().name().as_str().starts_with("qemu-"))
    return lib::Err(KErrorKind::Unsupported);
  KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Dummy fd created: {}", member.name());
  using Watch = kapi::file::DummyFd::Watch;
  Watch watch = Watch::Accepted;
  if (member == Sysno::open_tree)
    watch = Watch::PathOnly;
  else if (member == Sysno::fsopen || member == Sysno::fspick || member == Sysno::memfd_secret)
    watch = Watch::NotPollable;
  auto d = lib::Arc<kapi::file::DummyFd>::try_make(watch);
  if (d.is_err()) return lib::Err(KErrorKind::NoMemory);
  return int64_t(TRY(kapi::file::add_file_like(FileLikeRef(std::move(*d)), false)));
}

}  // namespace kapi::syscall
