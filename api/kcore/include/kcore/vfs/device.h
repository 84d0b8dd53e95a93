// Device nodes: a kit node whose behaviour comes from a shared device-operations object
// (the terminals, null, zero, the frame buffer, ...) and whose metadata carries the device
// number. No RTTI: a device names its concrete type by a token (`type_token`) that the open
// path compares to recognise particular devices (`downcast`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kcore/vfs/simple_fs.h"
#include "kfs/page_cache.h"
#include "kpoll/pollable.h"
#include "memaddr/range.h"
#include "page_table/defs.h"

namespace kcore::vfs {

// How a device maps into a process's memory.
class DeviceMmap {
 public:
  // Anonymous: the device maps as anonymous memory (private: zero pages of its own;
  // shared: one zero-filled region shared by the mapping's copies).
  enum class Kind { None, Physical, ReadOnly, Cache, Anonymous };

  static DeviceMmap none() { return DeviceMmap(Kind::None); }
  static DeviceMmap anonymous() { return DeviceMmap(Kind::Anonymous); }
  // `flags` join the area's flags: a frame buffer on CSV is host-shared and uncached
  // (page_table::PagingFlags::SHARED | UNCACHED); plain RAM-like devices pass none.
  static DeviceMmap physical(memaddr::PhysAddrRange range,
                             page_table::PagingFlags flags = page_table::PagingFlags()) {
    DeviceMmap m(Kind::Physical);
    m.range_ = range;
    m.flags_ = flags;
    return m;
  }
  static DeviceMmap read_only() { return DeviceMmap(Kind::ReadOnly); }
  static DeviceMmap cache(kfs::CachedFile file) {
    DeviceMmap m(Kind::Cache);
    m.cache_.emplace(std::move(file));
    return m;
  }

  Kind kind() const { return kind_; }
  // Physical only.
  const memaddr::PhysAddrRange& range() const { return range_; }
  page_table::PagingFlags flags() const { return flags_; }
  // Cache only.
  const kfs::CachedFile& cached_file() const { return *cache_; }

 private:
  explicit DeviceMmap(Kind k) : kind_(k) {}
  Kind kind_;
  memaddr::PhysAddrRange range_{};
  page_table::PagingFlags flags_;
  lib::Option<kfs::CachedFile> cache_;
};

using fs_ng_vfs::type_id;
using fs_ng_vfs::TypeId;

class DeviceOps {
 public:
  virtual ~DeviceOps() = default;
  virtual KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) = 0;
  virtual KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) = 0;
  virtual KResult<size_t> ioctl(uint32_t cmd, size_t arg) {
    (void)cmd;
    (void)arg;
    return lib::Err(KErrorKind::NotATty);
  }
  // The concrete type's token (type_id<T>() of the class that implements the device).
  virtual TypeId type_token() const = 0;
  // The device's readiness, when it has its own.
  virtual kpoll::Pollable* as_pollable() { return nullptr; }
  virtual DeviceMmap mmap() { return DeviceMmap::none(); }
  virtual NodeFlags flags() { return NodeFlags(); }
  // Writes are taken whole and dropped (the null device): an in-kernel copy into it need
  // not move the bytes.
  virtual bool discards_writes() const { return false; }
  // A device that waits its own way (terminals: VMIN and VTIME, job control) serves a
  // descriptor's whole read and write through stream_read and stream_write, which wait
  // outside every lock of the file layer; the others are read and written by attempts.
  virtual bool has_stream_io() { return false; }
  virtual KResult<size_t> stream_read(lib::Slice<uint8_t> buf, bool non_blocking) {
    (void)non_blocking;
    return read_at(buf, 0);
  }
  virtual KResult<size_t> stream_write(lib::Slice<const uint8_t> buf, bool non_blocking) {
    (void)non_blocking;
    return write_at(buf, 0);
  }
  // An open file over a stream device came or went (a pseudo-terminal hangs up when the
  // last one of its slave goes).
  virtual void stream_file_opened() {}
  virtual void stream_file_closed() {}

  template <class T>
  bool is() const {
    return type_token() == type_id<T>();
  }
};

// The device as T when that is its concrete type.
template <class T>
lib::Option<lib::Arc<T>> downcast(const lib::Arc<DeviceOps>& ops) {
  if (!ops || !ops->is<T>()) return lib::None;
  return ops.template static_pointer_cast<T>();
}

class Device final : public fs_ng_vfs::FileNodeOps {
 public:
  // A kit node (permission 0o666, the given type) with `rdev` set to `id`.
  LIB_INFALLIBLE static lib::Arc<Device> new_(lib::Arc<SimpleFs> fs, NodeType node_type,
                                              DeviceId id, lib::Arc<DeviceOps> ops);
  // As new_; NoMemory (nothing taken) when the node or its number cannot be had.
  static KResult<lib::Arc<Device>> try_new(lib::Arc<SimpleFs> fs, NodeType node_type, DeviceId id,
                                           lib::Arc<DeviceOps> ops);
  Device(lib::Arc<SimpleFs> fs, NodeType node_type, lib::Arc<DeviceOps> ops)
      : node_(std::move(fs), node_type, NodePermission{}), ops_(std::move(ops)) {}
  Device(lib::Arc<SimpleFs> fs, NodeType node_type, lib::Arc<DeviceOps> ops, uint64_t ino)
      : node_(std::move(fs), node_type, NodePermission{}, ino), ops_(std::move(ops)) {}

  void set_device_id(DeviceId id) { node_.set_rdev(id); }
  DeviceMmap mmap() { return ops_->mmap(); }
  const lib::Arc<DeviceOps>& ops() const { return ops_; }

  uint64_t inode() override { return node_.ino(); }
  KResult<Metadata> metadata() override { return node_.metadata(); }
  KResult<void> update_metadata(MetadataUpdate u) override { return node_.update_metadata(u); }
  FilesystemOps& filesystem() override { return node_.filesystem(); }
  KResult<uint64_t> len() override { return uint64_t(0); }
  KResult<void> sync(bool) override { return lib::Err(KErrorKind::InvalidInput); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<Device>(), lib::Arc<fs_ng_vfs::Any>(self));
  }
  NodeFlags flags() override { return ops_->flags(); }

  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;

  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override {
    return ops_->read_at(buf, offset);
  }
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override {
    return ops_->write_at(buf, offset);
  }
  KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t>) override {
    return lib::Err(KErrorKind::NotATty);
  }
  // Any length: an empty write at offset 0 decides (BadFileDescriptor when refused).
  KResult<void> set_len(uint64_t len) override;
  KResult<void> set_symlink(lib::StrView) override {
    return lib::Err(KErrorKind::BadFileDescriptor);
  }
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override { return ops_->ioctl(cmd, arg); }

 private:
  SimpleFsNode node_;
  lib::Arc<DeviceOps> ops_;
};

}  // namespace kcore::vfs
