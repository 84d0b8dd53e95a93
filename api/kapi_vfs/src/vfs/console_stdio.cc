/*
 * Gives a descriptor table its standard streams by opening /dev/console twice, once only for
 * reading and once only for writing, and passing both files to add_stdio.
 */
#include "kapi/vfs/console_stdio.h"

#include "kapi/file/file.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"

namespace kapi::vfs {

namespace {

kerrno::KResult<kapi::file::FileLikeRef> open_console(const kfs::FsContext& ctx, bool write) {
  kfs::OpenOptions opts;
  opts.read = !write;
  opts.write = write;
  opts.mode = 0666;
  kfs::File f = TRY(TRY(opts.open(ctx, "/dev/console")).into_file());
  return kapi::file::FileLikeRef(TRY(kapi::file::File::new_(std::move(f), false)));
}

}  // namespace

kerrno::KResult<void> add_console_stdio(kapi::file::FdTable& table) {
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  // One lock covers both opens, and an error in either returns before the table is touched.
  ksync::MutexLock<kfs::FsContext> ctx(*shared);
  kapi::file::FileLikeRef in = TRY(open_console(*ctx, false));
  kapi::file::FileLikeRef out = TRY(open_console(*ctx, true));
  return kapi::file::add_stdio(table, std::move(in), std::move(out));
}

}  // namespace kapi::vfs
