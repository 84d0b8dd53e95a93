#include "kapi/file/fd_link.h"

#include "kapi/file/file.h"

namespace kapi::file {

lib::Arc<kcore::vfs::SimpleFile> FdLink::node(const lib::Arc<kcore::vfs::SimpleFs>& fs,
                                              FileLikeRef object, lib::String text) {
  return kcore::vfs::SimpleFile::new_(fs, fs_ng_vfs::NodeType::Symlink,
                                      lib::Arc<kcore::vfs::SimpleFileOps>(lib::Arc<FdLink>::make(
                                          fs, std::move(object), std::move(text))));
}

KResult<fs_ng_vfs::Location> FdLink::jump(const fs_ng_vfs::Location& link) {
  if (auto f = downcast<File>(object_); f.is_some()) return (*f)->location();
  if (auto d = downcast<Directory>(object_); d.is_some()) return (*d)->location();
  if (auto p = downcast<pipe::Pipe>(object_); p.is_some()) {
    auto node =
        kcore::vfs::Device::new_(fs_, fs_ng_vfs::NodeType::Fifo, kcore::vfs::DeviceId::make(0, 0),
                                 lib::Arc<kcore::vfs::DeviceOps>(lib::Arc<PipeNode>::make(*p)));
    fs_ng_vfs::DirEntry e = fs_ng_vfs::DirEntry::new_file(
        fs_ng_vfs::FileNode{lib::Arc<fs_ng_vfs::FileNodeOps>(std::move(node))},
        fs_ng_vfs::NodeType::Fifo, fs_ng_vfs::Reference(link.entry().parent(), link.name()));
    return link.with_entry(std::move(e));
  }
  return lib::Err(kerrno::KError(kerrno::Errno(6)));  // ENXIO
}

}  // namespace kapi::file
