// procfs: the proc file system of /proc, built from the pseudo file-system kit. Fixed files
// (mounts, meminfo, meminfo2, instret, interrupts, sys/kernel/pid_max), a directory per live
// user thread and "self" for the calling thread. Contents are produced when read.
#pragma once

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

// A new procfs ("proc", magic 0x9fa0), ready to mount on /proc.
fs_ng_vfs::Filesystem new_procfs();

// The root's maker: the fixed entries (they take inode numbers 1 to 6) under the handler of
// thread ids and "self".
kcore::vfs::DirMaker builder(const lib::Arc<kcore::vfs::SimpleFs>& fs);

// ---- The texts, byte for byte ----

// /proc/mounts and /proc/<id>/mounts: the live mounts below `top` in Linux's format, in the
// order they were made; /proc/<id>/mountinfo the same in its format.
lib::String mounts_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top);
lib::String mountinfo_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top);
// /proc/meminfo: a fixed table.
lib::StrView meminfo_text();
// /proc/<id>/maps: the same four lines for every thread.
lib::StrView maps_text();
// /proc/meminfo2: the heap's usage counters in their record form and a line feed.
lib::String meminfo2_text();
// /proc/interrupts: "0: " and the tick count, no line feed.
lib::String interrupts_text(uint64_t ticks);
// /proc/<id>/status: eight lines, no final line feed.
lib::String status_text(uint32_t tgid, uint32_t tid);
// /proc/<id>/comm: 16 bytes: the name cut to 15 bytes, a line feed, zero bytes.
lib::Vec<uint8_t> comm_bytes(lib::StrView name);
// /proc/<id>/cmdline: each argument followed by a zero byte.
lib::Vec<uint8_t> cmdline_bytes(lib::Slice<const lib::String> args);
// /proc/<id>/oom_score_adj: decimal, no line feed.
lib::String oom_score_adj_text(int32_t value);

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
