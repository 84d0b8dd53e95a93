// Pidfd: names one process and becomes readable (IN) once that process has exited; it stays
// readable after the process record is gone. It does not keep the record alive.
#pragma once

#include "kapi/file/file_like.h"
#include "kcore/task.h"
#include "kpoll/poll_set.h"
#include "lib/arc.h"

namespace kapi::file {

class PidFd final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::PidFd;

  explicit PidFd(const kcore::task::ProcessDataRef& proc)
      : proc_data_(proc.downgrade()), exit_event_(proc->exit_event()) {}
  static KResult<lib::Arc<PidFd>> new_(const kcore::task::ProcessDataRef& proc) {
    return TRY(lib::Arc<PidFd>::try_make(proc));
  }

  // The process while its record exists (the caller reports NoSuchProcess otherwise).
  lib::Option<kcore::task::ProcessDataRef> process() const { return proc_data_.upgrade(); }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<lib::String> path() override;

 private:
  lib::Weak<kcore::task::ProcessData> proc_data_;
  lib::Arc<kpoll::SmallPollSet> exit_event_;
};

}  // namespace kapi::file
