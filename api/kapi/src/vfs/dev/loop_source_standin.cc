// Stand-in until open files exist as descriptor objects: no descriptor names an open
// regular file yet, so LOOP_SET_FD finds none.
#include "kapi/file/fd_table.h"
#include "kapi/vfs/dev/loop.h"

namespace kapi::vfs::dev {

KResult<LoopSource> loop_source_of_fd(int32_t fd) {
  (void)TRY(kapi::file::get_file_like(fd));
  return lib::Err(KErrorKind::InvalidInput);
}

}  // namespace kapi::vfs::dev
