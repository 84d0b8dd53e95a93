/*
 * Makes symlink nodes that lead to the open object they hold, with no lookup of their text. A jump
 * to a file or directory gives that object's own location, a pipe gets a new FIFO entry in the
 * link's place, and an object of another type ends in ENXIO.
 */
#include "kapi/file/fd_link.h"

#include "kapi/file/file.h"

namespace kapi::file {

KResult<lib::Arc<kcore::vfs::SimpleFile>> FdLink::node(const lib::Arc<kcore::vfs::SimpleFs>& fs,
                                                       FileLikeRef object, lib::String text) {
  auto link = TRY(lib::Arc<FdLink>::try_make(fs, std::move(object), std::move(text)));
  return kcore::vfs::SimpleFile::try_new(fs, fs_ng_vfs::NodeType::Symlink,
                                         lib::Arc<kcore::vfs::SimpleFileOps>(std::move(link)));
}

KResult<fs_ng_vfs::Location> FdLink::jump(const fs_ng_vfs::Location& link) {
  if (auto f = downcast<File>(object_); f.is_some()) return (*f)->location();
  if (auto d = downcast<Directory>(object_); d.is_some()) return (*d)->location();
  if (auto p = downcast<pipe::Pipe>(object_); p.is_some()) {
    // Each jump wraps the pipe in a new node and device; none is kept for the next one.
    auto pipe_node = TRY(lib::Arc<PipeNode>::try_make(*p));
    auto node = TRY(kcore::vfs::Device::try_new(fs_, fs_ng_vfs::NodeType::Fifo,
                                                kcore::vfs::DeviceId::make(0, 0),
                                                lib::Arc<kcore::vfs::DeviceOps>(pipe_node)));
    // The new entry takes the link's own parent and name, so the FIFO appears where the link
    // stands.
    auto r = TRY(fs_ng_vfs::Reference::try_new(link.entry().parent(), link.name()));
    fs_ng_vfs::DirEntry e = TRY(fs_ng_vfs::DirEntry::try_new_file(
        fs_ng_vfs::FileNode{lib::Arc<fs_ng_vfs::FileNodeOps>(std::move(node))},
        fs_ng_vfs::NodeType::Fifo, std::move(r)));
    return link.with_entry(std::move(e));
  }
  return lib::Err(kerrno::KError(kerrno::Errno(6)));  // ENXIO
}

}  // namespace kapi::file
