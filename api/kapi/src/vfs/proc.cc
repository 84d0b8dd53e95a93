// procfs's tree: the fixed entries, the thread directories, "self", task and fd.
#include "kapi/vfs/proc.h"

#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_file.h"

namespace kapi::vfs::proc {

using kcore::vfs::DirMaker;
using kcore::vfs::DirMapping;
using kcore::vfs::SimpleDir;
using kcore::vfs::SimpleFs;

fs_ng_vfs::Filesystem new_procfs() {
  return SimpleFs::new_with("proc", PROC_MAGIC,
                            [](const lib::Arc<SimpleFs>& fs) { return builder(fs); });
}

DirMaker builder(const lib::Arc<SimpleFs>& fs) {
  auto root = lib::Arc<DirMapping>::make();
  return SimpleDir::new_maker(fs, lib::Arc<kcore::vfs::SimpleDirOps>(root));
}

}  // namespace kapi::vfs::proc
