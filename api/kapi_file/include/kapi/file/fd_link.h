// The links of /proc/PID/fd. Each reads as its descriptor's path ("pipe:[N]", a file's
// path) and, when followed, leads to what the descriptor holds, as Linux's: a file or a
// directory to its own place, a pipe to a node whose open makes a new end of that pipe
// (`PipeNode`). Other objects (sockets, epoll and event descriptors, ...) are not opened
// again: following their link is ENXIO.
#pragma once

#include "fs_ng_vfs/mount.h"
#include "kapi/file/file_like.h"
#include "kapi/file/pipe.h"
#include "kcore/vfs/device.h"
#include "kcore/vfs/simple_file.h"
#include "lib/string.h"

namespace kapi::file {

class FdLink final : public kcore::vfs::SimpleFileOps, public fs_ng_vfs::JumpLink {
 public:
  FdLink(lib::Arc<kcore::vfs::SimpleFs> fs, FileLikeRef object, lib::String text)
      : fs_(std::move(fs)), object_(std::move(object)), text_(std::move(text)) {}
  // The link's node: a kit symbolic link over a new FdLink.
  static KResult<lib::Arc<kcore::vfs::SimpleFile>> node(const lib::Arc<kcore::vfs::SimpleFs>& fs,
                                                        FileLikeRef object, lib::String text);

  // The text stays with this object, which the reading node holds.
  KResult<kcore::vfs::FileContent> read_all() override {
    return kcore::vfs::FileContent::borrowed(text_.as_str());
  }
  fs_ng_vfs::JumpLink* jump_link() override { return this; }
  KResult<fs_ng_vfs::Location> jump(const fs_ng_vfs::Location& link) override;

 private:
  lib::Arc<kcore::vfs::SimpleFs> fs_;
  FileLikeRef object_;
  lib::String text_;
};

// What a pipe's link leads to: a FIFO node that is never read or written itself; the open
// call turns it into a new end of the pipe (reading for O_RDONLY, writing for O_WRONLY, the
// held end's side for O_RDWR).
class PipeNode final : public kcore::vfs::DeviceOps {
 public:
  explicit PipeNode(lib::Arc<pipe::Pipe> end) : end_(std::move(end)) {}
  KResult<lib::Arc<pipe::Pipe>> open_end(bool read, bool write) {
    return end_->reopen(read && write ? end_->is_read() : read);
  }
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override {
    return lib::Err(kerrno::KErrorKind::BadFileDescriptor);
  }
  // An empty write succeeds: O_TRUNC (a shell's `>/dev/stdout`) truncates through one.
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t) override {
    if (buf.size() == 0) return size_t(0);
    return lib::Err(kerrno::KErrorKind::BadFileDescriptor);
  }
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<PipeNode>(); }

 private:
  lib::Arc<pipe::Pipe> end_;
};

}  // namespace kapi::file
