// procfs: the proc file system of /proc, built from the pseudo file-system kit. Fixed files
// (mounts, meminfo, meminfo2, instret, interrupts, sys/kernel/pid_max), a directory per live
// user thread and "self" for the calling thread. Contents are produced when read.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs_ng_vfs/mount.h"
#include "fs_ng_vfs/node.h"
#include "kcore/vfs/simple_fs.h"
#include "kerrno/kerror.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kapi::vfs::proc {

inline constexpr uint32_t PROC_MAGIC = 0x9fa0;

// Timer ticks counted by the tick callback that start-up registers (/proc/interrupts).
inline constinit std::atomic<uint64_t> IRQ_CNT{0};
inline uint64_t irq_cnt() { return IRQ_CNT.load(std::memory_order_relaxed); }

// A new procfs ("proc", magic 0x9fa0), ready to mount on /proc.
fs_ng_vfs::Filesystem new_procfs();

// The root's maker: the fixed entries (they take inode numbers 1 to 6) under the handler of
// thread ids and "self".
kcore::vfs::DirMaker builder(const lib::Arc<kcore::vfs::SimpleFs>& fs);

// ---- The texts, byte for byte ----

// /proc/mounts and /proc/<id>/mounts: the live mounts below `top` in Linux's format, in the
// order they were made; /proc/<id>/mountinfo the same in its format.
kerrno::KResult<lib::String> mounts_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top);
kerrno::KResult<lib::String> mountinfo_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top);
// /proc/meminfo: Linux's 57 lines, filled from the kernel's counters (kB). What the kernel
// has no such thing for (swap, huge-page pools, vmalloc, ...) or does not count is 0.
inline constexpr size_t MEMINFO_LINES = 57;
struct MeminfoFigures {
  uint64_t total_kb = 0;          // pages the page allocator manages
  uint64_t free_kb = 0;           // of them free
  uint64_t available_kb = 0;      // free for new programs without reclaiming anything
  uint64_t cached_kb = 0;         // page cache (tmpfs contents included, as Linux)
  uint64_t shmem_kb = 0;          // tmpfs contents
  uint64_t dirty_kb = 0;          // cached file pages written and not yet written back
  uint64_t anon_kb = 0;           // frames of user address spaces
  uint64_t slab_kb = 0;           // the kernel's byte heap (its seed and growth runs)
  uint64_t page_tables_kb = 0;    // page-table frames
  uint64_t committed_kb = 0;      // the areas of all processes
  uint64_t direct_map_4k_kb = 0;  // RAM in the kernel's direct map (4 KiB pages only)
};
kerrno::KResult<lib::String> meminfo_text(const MeminfoFigures& m);
// One line of /proc/<id>/maps, as Linux writes it: "start-end perms offset major:minor inode",
// then, when there is a name, spaces up to column 73 and the name; a line feed.
struct MapsLine {
  uint64_t start = 0, end = 0;
  bool read = false, write = false, exec = false, shared = false;
  uint64_t offset = 0;
  uint64_t device = 0;  // Linux's encoding
  uint64_t inode = 0;
  lib::StrView name;
};
// False when memory ran out (the line may be cut short).
[[nodiscard]] bool append_maps_line(lib::String& out, const MapsLine& line);
// /proc/meminfo2: the heap's usage counters in their record form and a line feed.
kerrno::KResult<lib::String> meminfo2_text();
// /proc/interrupts: "0: " and the tick count, no line feed.
kerrno::KResult<lib::String> interrupts_text(uint64_t ticks);
// /proc/<id>/status: Linux's fields in Linux's order, for those this kernel has (tab
// separated, one line feed after each); a zombie has no Umask and no memory lines.
struct StatusFigures {
  lib::StrView name;
  lib::Option<uint32_t> umask;  // the process's file-mode creation mask (none: a zombie)
  char state = 'R';             // R, S, T or Z
  uint32_t tgid = 0, pid = 0, ppid = 0, pgid = 0, sid = 0, threads = 0;
  bool has_memory = true;
  uint64_t vm_size_kb = 0, vm_rss_kb = 0;
  uint64_t sig_queued = 0, sig_queue_max = 0;
  uint64_t sig_pnd = 0, shd_pnd = 0, sig_blk = 0, sig_ign = 0, sig_cgt = 0;
};
kerrno::KResult<lib::String> status_text(const StatusFigures& s);
// /proc/<id>/comm: the name cut to 15 bytes and a line feed.
kerrno::KResult<lib::Vec<uint8_t>> comm_bytes(lib::StrView name);
// /proc/<id>/cmdline: each argument followed by a zero byte (NoMemory when it cannot be
// made: the arguments may take megabytes).
kerrno::KResult<lib::Vec<uint8_t>> cmdline_bytes(lib::Slice<const lib::String> args);
// /proc/<id>/oom_score_adj: decimal, no line feed.
kerrno::KResult<lib::String> oom_score_adj_text(int32_t value);

// ---- Names and written contents ----

// A directory name as an id: an optional "+", then decimal digits (leading zeros allowed),
// at most 4294967295. Anything else is not an id.
lib::Option<uint32_t> parse_id(lib::StrView name);
// The new oom_score_adj from a written content: none for an empty content (nothing
// changes); InvalidInput unless it is a signed 32-bit decimal number (one trailing line
// feed accepted).
kerrno::KResult<lib::Option<int32_t>> parse_oom_score_adj(lib::Slice<const uint8_t> content);
// The new task name from a written content: none for an empty content; at most the first
// 15 bytes, cut at the first zero byte; InvalidInput unless UTF-8.
kerrno::KResult<lib::Option<lib::String>> parse_comm(lib::Slice<const uint8_t> content);

}  // namespace kapi::vfs::proc
