// devfs: the file system mounted on /dev, built once from a fixed table with the pseudo
// file-system kit. The devices that come from elsewhere (the frame buffer, the console
// terminal, the input devices) are handed to the builder, so host tests build the table
// over fakes.
#pragma once

#include "kcore/vfs/device.h"
#include "kcore/vfs/simple_dir.h"
#include "kcore/vfs/simple_fs.h"
#include "lib/option.h"

namespace kapi::vfs::dev {

inline constexpr uint32_t DEVFS_MAGIC = 0x01021994;

struct DevfsParts {
  // /dev/fb0, only when a display exists.
  lib::Option<lib::Arc<kcore::vfs::DeviceOps>> fb;
  // /dev/console: the console terminal.
  lib::Arc<kcore::vfs::DeviceOps> console;
  // /dev/input: the event-device mapping.
  lib::Arc<kcore::vfs::DirMapping> input;
};

// The root directory's maker: the table in its order (the mapping lists names ascending).
kcore::vfs::DirMaker devfs_builder(const lib::Arc<kcore::vfs::SimpleFs>& fs, DevfsParts parts);

// devfs with the kernel's devices: fb0 when the frame-buffer front end has a display (its
// refresh task starts here), the console terminal, every input device of the front end.
kcore::vfs::Filesystem new_devfs();

}  // namespace kapi::vfs::dev
