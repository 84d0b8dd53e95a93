// The calling process's descriptor table.
#include "kapi/file/fd_table.h"
#include "kcore/oom.h"
#include "kcore/task.h"
#include "klogger/klogger.h"

// The table lives in the process's scope, which is how held_kernel_pages can reach it for a
// process other than the current one.
LIB_SCOPE_LOCAL(kapi::file::FdTableRef, FD_TABLE, kapi::file::new_fd_table);

namespace kapi::file {

using kerrno::KErrorKind;

namespace {
// Reads the current limit afresh on each call, so a change applies to the next descriptor. The
// calling task must be a thread.
uint64_t nofile_limit() {
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  auto r = t.proc_data()->rlim().read();
  return (*r)[kcore::task::RLIMIT_NOFILE].current;
}
}  // namespace

KResult<int32_t> add_file_like(FileLikeRef f, bool cloexec) {
  // Read before the table is locked, so the limits' lock and the table's lock are not held
  // together.
  const uint64_t limit = nofile_limit();
  FdTableRef table = FD_TABLE.get();
  auto w = table->write();
  return (*w)->add(std::move(f), cloexec, limit);
}

// Claims a number before the file exists, so that running out of descriptors shows up here. The
// holder then calls install to fill the number or release to give it back.
KResult<ReservedFd> ReservedFd::take() {
  const uint64_t limit = nofile_limit();
  FdTableRef table = FD_TABLE.get();
  int32_t fd;
  {
    // The guard must end before the table reference is moved into the result below.
    auto w = table->write();
    fd = TRY((*w)->reserve(limit));
  }
  return ReservedFd(std::move(table), fd);
}

void ReservedFd::release() {
  // A negative fd_ means no number is held, which makes release harmless after install or a second
  // time.
  if (fd_ < 0) return;
  {
    auto w = table_->write();
    (*w)->unreserve(fd_);
  }
  fd_ = -1;
}

int32_t ReservedFd::install(FileLikeRef f, bool cloexec) {
  const int32_t fd = fd_;
  {
    auto w = table_->write();
    (*w)->install(fd, std::move(f), cloexec);
  }
  // Ownership of the number has passed to the table. Without this, a later release would unreserve
  // a descriptor in use.
  fd_ = -1;
  return fd;
}

namespace {
// A descriptor's slot and its object's own record, about.
constexpr size_t DESCRIPTOR_BYTES = 256;
}  // namespace

}  // namespace kapi::file

size_t kcore::oom::held_kernel_pages(kcore::task::ProcessData& pd) {
  using kapi::file::FdTableRef;
  // Copying the reference keeps the table alive while it is counted.
  const FdTableRef table = *static_cast<FdTableRef*>(pd.scope().get_raw(FD_TABLE));
  size_t bytes = 0;
  {
    // A table being changed (perhaps by the faulting task itself) counts nothing.
    auto r = table->try_read();
    if (r.is_none()) return 0;
    (**r)->for_each([&](int32_t, const kapi::file::FileDescriptor& d) {
      bytes += kapi::file::DESCRIPTOR_BYTES + d.inner->kernel_bytes();
    });
  }
  // Rounds down to whole 4096-byte pages: 20 descriptors whose objects report no bytes make 5120,
  // which counts as one page.
  return bytes / 4096;
}

namespace kapi::file {

// The caller gets its own reference, so the file stays usable if another thread closes the
// descriptor meanwhile.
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
    // take calls descriptor_closed while the write lock is held, so that hook must not lock this
    // table again. A bad number returns from here with the table unchanged.
    f = TRY((*w)->take(fd));
  }
  KLOG_DEBUG("kapi::file", "close_file_like <= count: {}", f.strong_count());
  // The object may go here, outside the table's lock.
  return lib::Ok();
}

}  // namespace kapi::file
