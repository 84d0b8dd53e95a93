// Cycle counters per stage of the file read path, for profiling: while profiling is on
// (the boot option "profile=stages") each StageTimer adds the time-stamp counter cycles of
// its scope and one call to its stage, and every process's exit prints and clears the
// counters ("PROFILE ..." lines on the console). Stages nest (a page-cache read holds the ext4 read
// that holds the block transfer), so the figures are inclusive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lib::prof {

enum class Stage : uint8_t {
  FileRead,      // a read of a file object (each chunk of a sendfile is one)
  PathLookup,    // path resolution
  CacheRead,     // the page cache's read: lookups, fills, copies
  CacheFill,     // filling missing pages from the file system
  Ext4Read,      // the ext4 engine's read of file contents
  BlockIo,       // disk transfers
  Copy,          // page pieces to their destination
  Exec,          // loading a program image (execve, the first process)
  UserFault,     // resolving a page fault of user mode
  ExecCall,      // the whole execve system call
  ExecDrop,      // exec: unmapping the old image
  ExecMap,       // exec: mapping the new image, its interpreter, the vDSO
  ExecStack,     // exec: the new stack's area and contents
  CloneCall,     // the whole clone system call (fork, vfork, threads)
  ForkSpace,     // fork: the copy-on-write copy of the address space
  ExitMemory,    // a process's end: clearing its address space
  WaitCall,      // the whole wait4 system call, the wait included
  Cr3Write,      // events (calls only): address-space loads,
  Invlpg,        // single-page TLB invalidations,
  FlushAll,      // and full TLB flushes (CR3 reloads, CR4.PGE toggles)
  SyncCall,      // fsync and fdatasync of a disk file once its data is written
  DiskFlush,     // the disk's cache flushes of the ext4 volume
  ExitCall,      // a process's end from its last thread's exit on (its memory included)
  Reap,          // wait: taking a zombie out of the tables and freeing its records
  ReapRelease,   // reap: freeing the ended leader task and the process's records
  ReapTrim,      // reap: giving whole free heap pages back
  UnlistenBusy,  // events: a removal that found the listener list's lock held
  Unlisten,      // a mapping's end: removing its page-cache eviction listener (wait included)
  Count,
};

inline constexpr const char* kStageNames[] = {
    "file_read",    "path_lookup", "cache_read",    "cache_fill",  "ext4_read", "block_io",
    "copy",         "exec",        "user_fault",    "exec_call",   "exec_drop", "exec_map",
    "exec_stack",   "clone_call",  "fork_space",    "exit_memory", "wait_call", "cr3_write",
    "invlpg",       "flush_all",   "sync_call",     "disk_flush",  "exit_call", "reap",
    "reap_release", "reap_trim",   "unlisten_busy", "unlisten"};
static_assert(sizeof(kStageNames) / sizeof(kStageNames[0]) == size_t(Stage::Count));

struct Counter {
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> calls{0};
};

inline constinit Counter g_counters[size_t(Stage::Count)];

// Set at start-up by the boot option "profile=stages"; off, a timer costs one load.
inline constinit std::atomic<bool> g_enabled{false};

// Counts one event of a stage that has no duration.
inline void count_event(Stage s) {
  if (g_enabled.load(std::memory_order_relaxed))
    g_counters[size_t(s)].calls.fetch_add(1, std::memory_order_relaxed);
}

class StageTimer {
 public:
  explicit StageTimer(Stage s)
      : s_(s), t0_(g_enabled.load(std::memory_order_relaxed) ? __builtin_ia32_rdtsc() : 0) {}
  ~StageTimer() {
    if (t0_ == 0) return;
    Counter& c = g_counters[size_t(s_)];
    c.cycles.fetch_add(__builtin_ia32_rdtsc() - t0_, std::memory_order_relaxed);
    c.calls.fetch_add(1, std::memory_order_relaxed);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage s_;
  uint64_t t0_;
};

}  // namespace lib::prof
