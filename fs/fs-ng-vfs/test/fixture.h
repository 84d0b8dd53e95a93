// Shared helpers of the VFS host tests: a memfs mounted as the root, and short forms.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fs_ng_vfs/mem_fs.h"
#include "fs_ng_vfs/mount.h"

namespace vfs_test {

using namespace fs_ng_vfs;
using fs_ng_vfs::testing::MemFile;
using fs_ng_vfs::testing::MemFs;
using kerrno::KError;
using kerrno::KErrorKind;

inline std::string str(lib::StrView v) { return std::string(v.data(), v.size()); }

template <class T>
KError err_of(const KResult<T>& r) {
  EXPECT_TRUE(r.is_err());
  return r.is_err() ? r.unwrap_err() : KError();
}

struct Tree {
  Filesystem fs = MemFs::make();
  lib::Arc<Mountpoint> mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  // Cached children and their parents keep each other alive until the caches are
  // forgotten, as unmounting at shut-down does.
  ~Tree() { (void)root.unmount_all(); }
  MemFs& mem() { return fs_ng_vfs::testing::mem_fs(fs); }

  Location mkdir(const Location& at, const char* name) {
    return at.create(name, NodeType::Directory, NodePermission{}).unwrap();
  }
  Location touch(const Location& at, const char* name, const char* content = "") {
    Location l = at.create(name, NodeType::RegularFile, NodePermission{}).unwrap();
    write(l, content);
    return l;
  }
  Location symlink(const Location& at, const char* name, const char* target) {
    Location l = at.create(name, NodeType::Symlink, NodePermission{}).unwrap();
    (void)(*l.entry().as_file().unwrap())->set_symlink(target).unwrap();
    return l;
  }
  static void write(const Location& l, const char* content) {
    std::string c(content);
    (void)(*l.entry().as_file().unwrap())
        ->write_at(lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size()),
                   0)
        .unwrap();
  }
};

}  // namespace vfs_test
