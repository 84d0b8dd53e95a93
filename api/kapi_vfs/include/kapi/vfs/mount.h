// Mounting the pseudo file systems at start-up: devfs on /dev, tmpfs on /dev/shm, /tmp and
// /sys, procfs on /proc, the fixed link under /sys, then the kernel log socket.
#pragma once

#include "fs_ng_vfs/node.h"
#include "kerrno/kerror.h"
#include "kfs/fs_context.h"
#include "lib/str.h"

namespace kapi::vfs {

// Mounts `fs` on `path` (links followed), first creating the last component as a directory
// (0o755) when it is missing; logs "Mounted {} at {}". A location that carries a mount
// already gives ResourceBusy.
kerrno::KResult<void> mount_at(const kfs::FsContext& ctx, lib::StrView path,
                               const fs_ng_vfs::Filesystem& fs);

// The start-up mounts in the calling task's file-system context. A failure of the mounts
// is returned; a failure to bind /dev/log stops the kernel ("Failed to bind /dev/log").
kerrno::KResult<void> mount_all();

}  // namespace kapi::vfs
