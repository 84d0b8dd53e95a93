/*
 * Builds the tree of /dev: one DirMapping is filled with device nodes, symbolic links, a socket
 * node and subdirectories, then wrapped as the root directory's maker. Devices without outside
 * dependencies are created here, while the console, the input directory and the optional frame
 * buffer arrive ready-made in the parts argument.
 */
#include "kapi/vfs/dev/devfs.h"

#include "kapi/vfs/dev/csv_guest.h"
#include "kapi/vfs/dev/loop.h"
#include "kapi/vfs/dev/pty.h"
#include "kapi/vfs/dev/simple.h"
#include "kapi/vfs/dev/tty.h"
#include "kcore/vfs/simple_file.h"
#include "lib/fmt.h"

namespace kapi::vfs::dev {

using kcore::vfs::Device;
using kcore::vfs::DeviceId;
using kcore::vfs::DeviceOps;
using kcore::vfs::DirMapping;
using kcore::vfs::NodeType;
using kcore::vfs::SimpleDir;
using kcore::vfs::SimpleFile;
using kcore::vfs::SimpleFs;

kcore::vfs::DirMaker devfs_builder(const lib::Arc<SimpleFs>& fs, DevfsParts parts) {
  auto root = lib::Arc<DirMapping>::make();
  auto chr = [&](lib::StrView name, uint32_t major, uint32_t minor, lib::Arc<DeviceOps> ops) {
    root->add(name, Device::new_(fs, NodeType::CharacterDevice, DeviceId::make(major, minor),
                                 std::move(ops)));
  };
  // Turns an Arc of a concrete device into the Arc<DeviceOps> that chr and Device::new_ take.
  auto ops = [](auto dev) { return lib::Arc<DeviceOps>(std::move(dev)); };

  chr("null", 1, 3, ops(lib::Arc<Null>::make()));
  chr("zero", 1, 5, ops(lib::Arc<Zero>::make()));
  chr("full", 1, 7, ops(lib::Arc<Full>::make()));
  chr("random", 1, 8, ops(lib::Arc<Random>::make()));
  // The false argument marks the device as unpolled, which adds NO_POLL to its flags; random keeps
  // the default of true.
  chr("urandom", 1, 9, ops(lib::Arc<Random>::make(false)));
  chr("rtc0", 250, 0, ops(lib::Arc<Rtc>::make()));
  // Without a display there is no fb0 node at all, so looking it up gives NotFound.
  if (parts.fb.is_some()) chr("fb0", 29, 0, std::move(*parts.fb));
  chr("tty", 5, 0, ops(lib::Arc<CurrentTty>::make()));
  chr("console", 5, 1, std::move(parts.console));
  // Opening ptmx makes a new pair (the open call asks Ptmx::open_pair); pts lists the slaves.
  chr("ptmx", 5, 2, ops(lib::Arc<Ptmx>::make(fs)));
  root->add("pts",
            SimpleDir::new_maker(fs, lib::Arc<kcore::vfs::SimpleDirOps>(lib::Arc<PtsDir>::make())));
  // What a Linux system's boot makes: the descriptors of the caller through procfs.
  auto link = [&](lib::StrView name, lib::StrView target) {
    // The closure keeps a view, not a copy, of the target text, so link must be given strings that
    // outlive the node, such as the literals below.
    root->add(name, SimpleFile::new_(fs, NodeType::Symlink,
                                     kcore::vfs::read_only([target] { return target; })));
  };
  link("fd", "/proc/self/fd");
  link("stdin", "/proc/self/fd/0");
  link("stdout", "/proc/self/fd/1");
  link("stderr", "/proc/self/fd/2");
  // bind_dev_log later binds the kernel's datagram socket to this node, so it has to exist by
  // then.
  root->add("log", SimpleFile::new_(fs, NodeType::Socket,
                                    kcore::vfs::read_only([] { return lib::StrView(""); })));
  chr("cpu_dma_latency", 10, 1024, ops(lib::Arc<CpuDmaLatency>::make()));
  // An empty directory that serves as the mount point for the tmpfs on /dev/shm.
  root->add("shm", SimpleDir::new_maker(
                       fs, lib::Arc<kcore::vfs::SimpleDirOps>(lib::Arc<DirMapping>::make())));
  for (uint32_t i = 0; i < 16; ++i) {
    const lib::String name = lib::format("loop{}", i);
    // All sixteen nodes share one device id; only the name and the number passed to LoopDevice
    // differ, so loop7 gets 7.
    root->add(name.as_str(), Device::new_(fs, NodeType::BlockDevice, DeviceId{loop::DEV_ID},
                                          ops(lib::Arc<LoopDevice>::make(i))));
  }
  root->add("input", SimpleDir::new_maker(fs, lib::Arc<kcore::vfs::SimpleDirOps>(parts.input)));
  chr("csv-guest", 30, 1, ops(lib::Arc<CsvGuestDevice>::make()));
  return SimpleDir::new_maker(fs, lib::Arc<kcore::vfs::SimpleDirOps>(root));
}

}  // namespace kapi::vfs::dev
