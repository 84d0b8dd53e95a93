// The file system a "tmpfs" mount creates.
#pragma once

#include "fs_ng_vfs/node.h"
#include "kerrno/kerror.h"

namespace kapi::syscall {

// A new, empty tmpfs (mount_standins.cc).
kerrno::KResult<fs_ng_vfs::Filesystem> new_mount_tmpfs();

}  // namespace kapi::syscall
