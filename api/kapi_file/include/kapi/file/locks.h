// Advisory file locks, as Linux's fcntl(2) and flock(2) keep them:
//
// - POSIX record locks (F_SETLK, F_SETLKW, F_GETLK): owned by a descriptor table (a process
//   and the threads sharing its table), byte ranges that split and merge per owner, gone
//   when the owner closes any descriptor of the file or the table goes; a wait that would
//   close a cycle of POSIX waiters is EDEADLK.
// - Open-file-description locks (F_OFD_*): the same ranges in the same list, owned by the
//   open file description; they conflict with POSIX locks of the same process.
// - flock(2) locks: whole-file shared or exclusive, one per open file description, in a
//   list of their own (flock and fcntl locks never conflict).
//
// Description-owned locks go when the description does. Every node keeps its locks in its
// user data (one FileLocks for all names of the inode); all lists are guarded by one mutex.
// Waits run through block_io on the node's FileLocks, woken by every release.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs_ng_vfs/mount.h"
#include "kerrno/kerror.h"
#include "kpoll/poll_set.h"
#include "kpoll/pollable.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/vec.h"

namespace kapi::file::locks {

using kerrno::KResult;

inline constexpr int16_t RDLCK = 0;
inline constexpr int16_t WRLCK = 1;
inline constexpr int16_t UNLCK = 2;
// The last byte of a lock "to the end of the file" (l_len 0).
inline constexpr uint64_t TO_END = UINT64_MAX;

struct Record {
  uint64_t start = 0;
  uint64_t last = TO_END;  // inclusive
  uintptr_t owner = 0;     // the descriptor table (POSIX) or the open file description
  int32_t pid = 0;         // what F_GETLK reports: the locking process, -1 for OFD locks
  int16_t type = RDLCK;    // RDLCK or WRLCK (UNLCK only in requests)
  bool posix = true;       // false: an OFD or flock lock

  bool overlaps(const Record& o) const { return start <= o.last && o.start <= last; }
  bool same_owner(const Record& o) const { return owner == o.owner && posix == o.posix; }
  // Two locks of different owners exclude each other when they overlap and one writes.
  bool conflicts(const Record& o) const {
    return !same_owner(o) && overlaps(o) && (type == WRLCK || o.type == WRLCK);
  }
};

// One list of locks (unordered; conflicts are reported lowest start first). `apply` gives the owner
// of `req` exactly `req` over its range: its locks there are replaced, split around it or merged
// with it (same type, overlapping or adjacent); UNLCK only removes. NoMemory leaves the list
// unchanged.
class LockList {
 public:
  lib::Option<const Record&> first_conflict(const Record& req) const;
  KResult<void> apply(const Record& req);
  // Removes every lock `pred` accepts; the number removed.
  template <class P>
  size_t remove_if(P&& pred) {
    size_t n = 0;
    for (size_t i = 0; i < records_.size();) {
      if (pred(records_[i])) {
        (void)records_.swap_remove(i);
        ++n;
      } else {
        ++i;
      }
    }
    return n;
  }
  const lib::Vec<Record>& records() const { return records_; }
  size_t size() const { return records_.size(); }

 private:
  lib::Vec<Record> records_;
};

// The locks of one node, and the waiters for them.
class FileLocks final : public kpoll::Pollable {
 public:
  kpoll::IoEvents poll() override { return kpoll::IoEvents(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents) override;

  // Guarded by the locks' one mutex (locks.cc).
  LockList ranges;  // POSIX and OFD locks
  LockList flocks;  // flock(2) locks
  kpoll::PollSet waiters;
};

// The FileLocks of the node `l` names (made on first use), or none when it has none.
KResult<lib::Arc<FileLocks>> locks_of(const fs_ng_vfs::Location& l);
lib::Option<lib::Arc<FileLocks>> existing_locks_of(const fs_ng_vfs::Location& l);

// F_SETLK/F_SETLKW and the OFD forms: `req` (UNLCK releases). A conflict is WouldBlock
// without `wait`; with it the call sleeps until the range is free (Interrupted by a
// signal), or fails with DeadlockWouldOccur when the POSIX waits would form a cycle.
KResult<void> set_range(FileLocks& f, const Record& req, bool wait);
// F_GETLK: the first lock that would block `req`, or none.
lib::Option<Record> test_range(FileLocks& f, const Record& req);
// flock(2): `type` RDLCK (LOCK_SH), WRLCK (LOCK_EX) or UNLCK for the description `owner`.
// Changing the type first lets the old lock go, as Linux's conversion does.
KResult<void> set_flock(FileLocks& f, uintptr_t owner, int16_t type, bool wait);

// A descriptor of the node was closed by the descriptor table `table`: its POSIX locks on
// the node go.
void release_posix(const fs_ng_vfs::Location& l, uintptr_t table);
// The open file description `desc` went: its OFD and flock locks go.
void release_description(const fs_ng_vfs::Location& l, uintptr_t desc);
// Whether any POSIX lock is held anywhere (a close need not look otherwise).
bool any_posix_locks();

}  // namespace kapi::file::locks
