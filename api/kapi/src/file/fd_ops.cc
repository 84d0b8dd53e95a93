// The calling process's descriptor table.
#include "kapi/file/fd_table.h"
#include "kcore/task.h"
#include "klogger/klogger.h"

LIB_SCOPE_LOCAL(kapi::file::FdTableRef, FD_TABLE, kapi::file::new_fd_table);

namespace kapi::file {

using kerrno::KErrorKind;

KResult<int32_t> add_file_like(FileLikeRef f, bool cloexec) {
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  uint64_t limit;
  {
    auto r = t.proc_data()->rlim().read();
    limit = (*r)[kcore::task::RLIMIT_NOFILE].current;
  }
  FdTableRef table = FD_TABLE.get();
  auto w = table->write();
  return (*w)->add(std::move(f), cloexec, limit);
}

KResult<FileLikeRef> get_file_like(int32_t fd) {
  FdTableRef table = FD_TABLE.get();
  auto r = table->read();
  return (*r)->get(fd);
}

KResult<void> close_file_like(int32_t fd) {
  FdTableRef table = FD_TABLE.get();
  FileLikeRef f;
  {
    auto w = table->write();
    f = TRY((*w)->take(fd));
  }
  KLOG_DEBUG("kapi::file", "close_file_like <= count: {}", f.strong_count());
  // The object may go here, outside the table's lock.
  return lib::Ok();
}

}  // namespace kapi::file
