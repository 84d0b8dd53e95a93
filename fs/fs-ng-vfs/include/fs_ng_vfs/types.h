// Value types that describe a node and a file system.
#pragma once

#include <cstdint>

#include "kplat/kplat.h"
#include "lib/bitflags.h"
#include "lib/option.h"

namespace fs_ng_vfs {

// The kind of a node, numbered as Linux's directory-entry types (DT_*); shifted left by 12
// it is the file-type part of a mode.
enum class NodeType : uint8_t {
  Unknown = 0,
  Fifo = 1,
  CharacterDevice = 2,
  Directory = 4,
  BlockDevice = 6,
  RegularFile = 8,
  Symlink = 10,
  Socket = 12,
};

constexpr uint32_t mode_type_bits(NodeType t) { return uint32_t(t) << 12; }

// The permission part of a mode. The default is 0666.
struct NodePermission {
  uint16_t bits = 0666;

  static constexpr uint16_t OTHER_EXEC = 01;
  static constexpr uint16_t OTHER_WRITE = 02;
  static constexpr uint16_t OTHER_READ = 04;
  static constexpr uint16_t GROUP_EXEC = 010;
  static constexpr uint16_t GROUP_WRITE = 020;
  static constexpr uint16_t GROUP_READ = 040;
  static constexpr uint16_t OWNER_EXEC = 0100;
  static constexpr uint16_t OWNER_WRITE = 0200;
  static constexpr uint16_t OWNER_READ = 0400;
  static constexpr uint16_t STICKY = 01000;
  static constexpr uint16_t SET_GID = 02000;
  static constexpr uint16_t SET_UID = 04000;
  static constexpr uint16_t ALL = 07777;

  static constexpr NodePermission from_bits_truncate(uint16_t b) {
    return NodePermission{uint16_t(b & ALL)};
  }
  constexpr bool contains(uint16_t flags) const { return (bits & flags) == flags; }
  constexpr bool operator==(const NodePermission&) const = default;
};

// A device number in Linux's 64-bit layout (the C library's makedev).
struct DeviceId {
  uint64_t value = 0;

  static constexpr DeviceId make(uint32_t major, uint32_t minor) {
    uint64_t ma = major, mi = minor;
    return DeviceId{((ma & 0xfff) << 8) | ((ma & ~uint64_t(0xfff)) << 32) | (mi & 0xff) |
                    ((mi & ~uint64_t(0xff)) << 12)};
  }
  constexpr uint32_t major() const {
    return uint32_t(((value >> 8) & 0xfff) | ((value >> 32) & ~uint64_t(0xfff)));
  }
  constexpr uint32_t minor() const {
    return uint32_t((value & 0xff) | ((value >> 12) & ~uint64_t(0xff)));
  }
  constexpr bool operator==(const DeviceId&) const = default;
};

using Duration = kplat::Duration;

struct Metadata {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t nlink = 0;
  NodePermission mode{};
  NodeType node_type = NodeType::Unknown;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t block_size = 0;
  uint64_t blocks = 0;
  DeviceId rdev{};
  Duration atime{};
  Duration mtime{};
  Duration ctime{};
};

struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  constexpr bool operator==(const Owner&) const = default;
};

// Changes for update_metadata; an absent field leaves the attribute as it is.
struct MetadataUpdate {
  lib::Option<NodePermission> mode;
  lib::Option<Owner> owner;
  lib::Option<Duration> atime;
  lib::Option<Duration> mtime;
  // The change time to record with the others (a write's one stamp for both); none: the
  // file system's clock, whenever anything changes.
  lib::Option<Duration> ctime;
  // The access stamp of a read: `atime` is taken only as relatime allows (the old access
  // time is not after the modification or change time, or is a day old), and the change
  // time stays.
  bool relatime = false;
};

struct StatFs {
  uint32_t fs_type = 0;
  uint32_t block_size = 0;
  uint64_t blocks = 0;
  uint64_t blocks_free = 0;
  uint64_t blocks_available = 0;
  uint64_t file_count = 0;
  uint64_t free_file_count = 0;
  uint32_t name_length = 0;
  uint32_t fragment_size = 0;
  uint32_t mount_flags = 0;
};

// How the file API and the file objects treat a node. NO_POLL: a device without readiness
// of its own (poll and select see it always ready; epoll refuses to watch it, EPERM).
LIB_BITFLAGS(NodeFlags, uint32_t, (NON_SEEKABLE, 1u), (BYPASS_CACHE, 2u), (ALWAYS_CACHED, 4u),
             (NEVER_BLOCKS, 8u), (NO_POLL, 16u));

}  // namespace fs_ng_vfs
