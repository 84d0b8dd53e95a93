// Stand-in for the tmpfs that mount creates, until tmpfs lands: an empty pseudo directory
// named "tmpfs" (nothing can be created in it). With tmpfs the body is
//   return kapi::vfs::tmp::MemoryFs::new_();   // #include "kapi/vfs/tmp.h"
#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_fs.h"
#include "mount_fs.h"

namespace kapi::syscall {

kerrno::KResult<fs_ng_vfs::Filesystem> new_mount_tmpfs() {
  return kcore::vfs::SimpleFs::new_with("tmpfs", 0x01021994, [](lib::Arc<kcore::vfs::SimpleFs> f) {
    return kcore::vfs::SimpleDir::new_maker(f, lib::Arc<kcore::vfs::DirMapping>::make());
  });
}

}  // namespace kapi::syscall
