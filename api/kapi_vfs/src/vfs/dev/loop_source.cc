// LOOP_SET_FD's view of a descriptor: the open regular file's back end and access mode.
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/vfs/dev/loop.h"

namespace kapi::vfs::dev {

KResult<LoopSource> loop_source_of_fd(int32_t fd) {
  kapi::file::FileLikeRef obj = TRY(kapi::file::get_file_like(fd));
  auto file = kapi::file::downcast<kapi::file::File>(obj);
  if (file.is_none()) return lib::Err(KErrorKind::InvalidInput);
  const kfs::File& f = (*file)->inner();
  return LoopSource{f.backend(), f.flags().contains(kfs::FileFlags::PATH),
                    f.flags().contains(kfs::FileFlags::WRITE)};
}

}  // namespace kapi::vfs::dev
