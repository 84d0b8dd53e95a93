// The root file system (kernel only): start-up opens the ext4 volume on the last block
// device found and makes it the root mount and ROOT_FS_CONTEXT; shut-down unmounts every
// file system below the root and flushes the root.
#pragma once

#include "fs_ng_vfs/node.h"
#include "kdriver/kdriver.h"
#include "lib/fn_ref.h"
#include "lib/option.h"

namespace kfs {

using BlockDevices = decltype(kdriver::AllDevices::block);

// Start-up step 17's first call: every failure panics ("No block device found!", "Failed to
// initialize filesystem ...").
void init_filesystems(BlockDevices devices);

// main's shut-down: `Location::unmount_all` on the root, then the root's flush (panics
// "Failed to unmount all filesystems" and "Failed to flush rootfs").
void shutdown_filesystems();

// The root file system's handle, once start-up made it.
lib::Option<fs_ng_vfs::Filesystem> root_filesystem();

// Runs `f` on the root disk under the file-system lock (for the disk's self-tests, which
// use sectors outside the file system); false when there is no root disk.
bool with_root_disk(lib::FnRef<void(kdriver::BlkDev&)> f);

}  // namespace kfs
