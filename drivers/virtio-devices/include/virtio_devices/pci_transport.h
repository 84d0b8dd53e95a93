// The virtio 1.x PCI transport: the device's vendor capabilities name four register
// regions (common configuration, notification, interrupt status, device configuration)
// inside its memory BARs; every operation is a volatile access to them.
//
//   auto t = PciTransport<Hal, MmioCam>::create(root, df);   // VirtioPciError on failure
//
// The host decides what configuration space, BARs and registers say: region addresses
// the Hal refuses (outside the platform's device memory) are not used, the notification
// offset of a queue is checked against the region, and the reset wait of the release is
// bounded. Releasing the transport resets the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/pci.h"
#include "virtio_devices/relax.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr uint16_t VIRTIO_VENDOR_ID = 0x1AF4;

// The type of a function when it is a virtio device.
inline lib::Option<DeviceType> virtio_device_type(const pci::DeviceFunctionInfo& info) {
  if (info.vendor_id != VIRTIO_VENDOR_ID) return lib::None;
  return device_type(info.device_id);
}

struct VirtioPciError {
  enum class Kind : uint8_t {
    InvalidDeviceId,
    InvalidVendorId,
    MissingCommonConfig,
    MissingNotifyConfig,
    InvalidNotifyOffMultiplier,
    MissingIsrConfig,
    UnexpectedIoBar,
    BarNotAllocated,
    BarOffsetOutOfRange,
    Misaligned,
    Pci,
  };
  Kind kind;
  uint64_t value = 0;      // the id, multiplier, BAR index or misaligned address
  uint64_t alignment = 0;  // Misaligned only

  constexpr bool operator==(const VirtioPciError&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// Offsets inside the common configuration structure.
namespace common_cfg {
inline constexpr size_t DEVICE_FEATURE_SELECT = 0;
inline constexpr size_t DEVICE_FEATURE = 4;
inline constexpr size_t DRIVER_FEATURE_SELECT = 8;
inline constexpr size_t DRIVER_FEATURE = 12;
inline constexpr size_t MSIX_CONFIG = 16;
inline constexpr size_t NUM_QUEUES = 18;
inline constexpr size_t DEVICE_STATUS = 20;
inline constexpr size_t CONFIG_GENERATION = 21;
inline constexpr size_t QUEUE_SELECT = 22;
inline constexpr size_t QUEUE_SIZE = 24;
inline constexpr size_t QUEUE_MSIX_VECTOR = 26;
inline constexpr size_t QUEUE_ENABLE = 28;
inline constexpr size_t QUEUE_NOTIFY_OFF = 30;
inline constexpr size_t QUEUE_DESC = 32;
inline constexpr size_t QUEUE_DRIVER = 40;
inline constexpr size_t QUEUE_DEVICE = 48;
inline constexpr size_t SIZE = 56;
}  // namespace common_cfg

// Vendor capability configuration types.
inline constexpr uint8_t CAP_COMMON_CFG = 1;
inline constexpr uint8_t CAP_NOTIFY_CFG = 2;
inline constexpr uint8_t CAP_ISR_CFG = 3;
inline constexpr uint8_t CAP_DEVICE_CFG = 4;
inline constexpr uint8_t PCI_CAP_ID_VNDR = 9;

struct VirtioCapabilityInfo {
  uint8_t bar = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

template <class T>
inline T mmio_read(uintptr_t addr) {
  return *reinterpret_cast<volatile T*>(addr);
}
template <class T>
inline void mmio_write(uintptr_t addr, T v) {
  *reinterpret_cast<volatile T*>(addr) = v;
}

template <Hal H, pci::ConfigurationAccess C>
class PciTransport {
 public:
  using PciResult = lib::Result<PciTransport, VirtioPciError>;

  static PciResult create(pci::PciRoot<C>& root, pci::DeviceFunction df) {
    using E = VirtioPciError;
    const uint32_t id = root.access().read_word(df, 0x00);
    const uint16_t vendor = uint16_t(id), device = uint16_t(id >> 16);
    if (vendor != VIRTIO_VENDOR_ID) return lib::Err(E{E::Kind::InvalidVendorId, vendor});
    auto type = virtio_devices::device_type(device);
    if (type.is_none()) return lib::Err(E{E::Kind::InvalidDeviceId, device});

    lib::Option<VirtioCapabilityInfo> common, notify, isr, devcfg;
    uint32_t multiplier = 0;
    auto caps = root.capabilities(df);
    while (auto cap = caps.next()) {
      if (cap->id != PCI_CAP_ID_VNDR) continue;
      const uint8_t cap_len = uint8_t(cap->private_header);
      const uint8_t cfg_type = uint8_t(cap->private_header >> 8);
      if (cap_len < 16) continue;
      VirtioCapabilityInfo info;
      info.bar = uint8_t(root.access().read_word(df, uint8_t(cap->offset + 4)));
      info.offset = root.access().read_word(df, uint8_t(cap->offset + 8));
      info.length = root.access().read_word(df, uint8_t(cap->offset + 12));
      switch (cfg_type) {
        case CAP_COMMON_CFG:
          if (common.is_none()) common = info;
          break;
        case CAP_NOTIFY_CFG:
          if (notify.is_none() && cap_len >= 20) {
            notify = info;
            multiplier = root.access().read_word(df, uint8_t(cap->offset + 16));
          }
          break;
        case CAP_ISR_CFG:
          if (isr.is_none()) isr = info;
          break;
        case CAP_DEVICE_CFG:
          if (devcfg.is_none()) devcfg = info;
          break;
        default:
          break;
      }
    }

    // Nothing is kept (and so nothing reset on an error) until every region is mapped.
    if (common.is_none()) return lib::Err(E{E::Kind::MissingCommonConfig});
    const uintptr_t common_va = TRY(map_region(root, df, *common, common_cfg::SIZE, 8));
    if (notify.is_none()) return lib::Err(E{E::Kind::MissingNotifyConfig});
    if (multiplier % 2 != 0) return lib::Err(E{E::Kind::InvalidNotifyOffMultiplier, multiplier});
    const uintptr_t notify_va = TRY(map_region(root, df, *notify, 2, 2));
    if (isr.is_none()) return lib::Err(E{E::Kind::MissingIsrConfig});
    const uintptr_t isr_va = TRY(map_region(root, df, *isr, 1, 1));
    uintptr_t config_va = 0;
    if (devcfg.is_some()) config_va = TRY(map_region(root, df, *devcfg, 4, 4));

    PciTransport t;
    t.device_type_ = *type;
    t.df_ = df;
    t.notify_ = notify_va;
    t.notify_len_ = notify->length / 2 * 2;
    t.multiplier_ = multiplier;
    t.isr_ = isr_va;
    t.config_ = config_va;
    t.config_words_ = devcfg.is_some() ? devcfg->length / 4 : 0;
    t.common_ = common_va;
    return t;
  }

  PciTransport(PciTransport&& o) noexcept { take(o); }
  PciTransport& operator=(PciTransport&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  PciTransport(const PciTransport&) = delete;
  PciTransport& operator=(const PciTransport&) = delete;
  ~PciTransport() { release(); }

  DeviceType device_type() const { return device_type_; }
  pci::DeviceFunction device_function() const { return df_; }

  uint64_t read_device_features() {
    w32(common_cfg::DEVICE_FEATURE_SELECT, 0);
    uint64_t low = r32(common_cfg::DEVICE_FEATURE);
    w32(common_cfg::DEVICE_FEATURE_SELECT, 1);
    uint64_t high = r32(common_cfg::DEVICE_FEATURE);
    return (high << 32) | low;
  }
  void write_driver_features(uint64_t f) {
    w32(common_cfg::DRIVER_FEATURE_SELECT, 0);
    w32(common_cfg::DRIVER_FEATURE, uint32_t(f));
    w32(common_cfg::DRIVER_FEATURE_SELECT, 1);
    w32(common_cfg::DRIVER_FEATURE, uint32_t(f >> 32));
  }
  uint32_t max_queue_size(uint16_t q) {
    w16(common_cfg::QUEUE_SELECT, q);
    return r16(common_cfg::QUEUE_SIZE);
  }
  // Sets up and enables queue q. A notification offset outside the notification region
  // gives IoError before anything is written.
  VResult<void> queue_set(uint16_t q, uint32_t size, uint64_t desc, uint64_t driver,
                          uint64_t device) {
    w16(common_cfg::QUEUE_SELECT, q);
    auto off = notify_offset(q);
    if (off.is_none()) return lib::Err(Error::IoError);
    if (q < kCachedQueues) notify_cache_[q] = uint32_t(*off);
    w16(common_cfg::QUEUE_SIZE, uint16_t(size));
    w64(common_cfg::QUEUE_DESC, desc);
    w64(common_cfg::QUEUE_DRIVER, driver);
    w64(common_cfg::QUEUE_DEVICE, device);
    w16(common_cfg::QUEUE_ENABLE, 1);
    return lib::Ok();
  }
  void queue_unset(uint16_t) {}
  bool queue_used(uint16_t q) {
    w16(common_cfg::QUEUE_SELECT, q);
    return r16(common_cfg::QUEUE_ENABLE) == 1;
  }
  // Writes the queue index into the notification region. The offset of a queue is fixed
  // by the device (checked and kept at queue_set); for a queue not set up here it is read
  // again, and one outside the region drops the notification with a warning.
  void notify(uint16_t q) {
    if (q < kCachedQueues && notify_cache_[q] != kNoOffset) {
      mmio_write<uint16_t>(notify_ + notify_cache_[q], q);
      return;
    }
    w16(common_cfg::QUEUE_SELECT, q);
    auto off = notify_offset(q);
    if (off.is_none()) return;
    mmio_write<uint16_t>(notify_ + *off, q);
  }
  uint32_t get_status() { return r8(common_cfg::DEVICE_STATUS); }
  void set_status(uint32_t s) { w8(common_cfg::DEVICE_STATUS, uint8_t(s)); }
  uint32_t ack_interrupt() { return mmio_read<uint8_t>(isr_); }
  uint32_t read_config_generation() { return r8(common_cfg::CONFIG_GENERATION); }

  template <class T>
  VResult<T> read_config_space(size_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    TRY(check_config<T>(offset));
    return mmio_read<T>(config_ + offset);
  }
  template <class T>
  VResult<void> write_config_space(size_t offset, T v) {
    TRY(check_config<T>(offset));
    mmio_write<T>(config_ + offset, v);
    return lib::Ok();
  }

 private:
  PciTransport() = default;

  static lib::Result<uintptr_t, VirtioPciError> map_region(pci::PciRoot<C>& root,
                                                           pci::DeviceFunction df,
                                                           const VirtioCapabilityInfo& cap,
                                                           size_t min_len, size_t align) {
    using E = VirtioPciError;
    if (cap.bar > 5) return lib::Err(E{E::Kind::BarNotAllocated, cap.bar});
    auto bar = root.bar_info(df, cap.bar);
    if (bar.is_err()) return lib::Err(E{E::Kind::Pci});
    if (bar->is_none()) return lib::Err(E{E::Kind::BarNotAllocated, cap.bar});
    const pci::BarInfo& b = **bar;
    if (!b.is_memory()) return lib::Err(E{E::Kind::UnexpectedIoBar});
    if (b.address == 0) return lib::Err(E{E::Kind::BarNotAllocated, cap.bar});
    if (cap.length < min_len || uint64_t(cap.offset) + cap.length > b.size)
      return lib::Err(E{E::Kind::BarOffsetOutOfRange});
    // The Hal refuses addresses outside the platform's device memory.
    const uintptr_t va = H::mmio_phys_to_virt(b.address + cap.offset, cap.length);
    if (va == 0) return lib::Err(E{E::Kind::BarNotAllocated, cap.bar});
    if (va % align != 0) return lib::Err(E{E::Kind::Misaligned, va, align});
    return va;
  }

  // The byte offset of queue q's notification cell (q selected), if inside the region.
  lib::Option<size_t> notify_offset(uint16_t q) {
    const uint64_t off = uint64_t(r16(common_cfg::QUEUE_NOTIFY_OFF)) * multiplier_;
    if (off + 2 > notify_len_) {
      KLOG_WARN(kTransportTarget, "queue {} notification offset {:#x} outside the region ({:#x})",
                q, off, notify_len_);
      return lib::None;
    }
    return size_t(off);
  }

  template <class T>
  VResult<void> check_config(size_t offset) {
    if (config_ == 0) return lib::Err(Error::ConfigSpaceMissing);
    if (offset % alignof(T) != 0) LIB_PANIC("assertion failed: offset % align_of::<T>() == 0");
    if (config_words_ * 4 < offset + sizeof(T)) return lib::Err(Error::ConfigSpaceTooSmall);
    return lib::Ok();
  }

  void take(PciTransport& o) {
    for (size_t i = 0; i < kCachedQueues; ++i) notify_cache_[i] = o.notify_cache_[i];
    device_type_ = o.device_type_;
    df_ = o.df_;
    common_ = o.common_;
    notify_ = o.notify_;
    notify_len_ = o.notify_len_;
    multiplier_ = o.multiplier_;
    isr_ = o.isr_;
    config_ = o.config_;
    config_words_ = o.config_words_;
    o.common_ = 0;
  }
  // Resets the device and waits (bounded) until it reports the reset done.
  void release() {
    if (common_ == 0) return;
    set_status(0);
    (void)wait_reset(*this);
    common_ = 0;
  }

  uint8_t r8(size_t off) { return mmio_read<uint8_t>(common_ + off); }
  uint16_t r16(size_t off) { return mmio_read<uint16_t>(common_ + off); }
  uint32_t r32(size_t off) { return mmio_read<uint32_t>(common_ + off); }
  void w8(size_t off, uint8_t v) { mmio_write<uint8_t>(common_ + off, v); }
  void w16(size_t off, uint16_t v) { mmio_write<uint16_t>(common_ + off, v); }
  void w32(size_t off, uint32_t v) { mmio_write<uint32_t>(common_ + off, v); }
  // Two 32-bit stores, low half first (the standard allows drivers to split them).
  void w64(size_t off, uint64_t v) {
    w32(off, uint32_t(v));
    w32(off + 4, uint32_t(v >> 32));
  }

  DeviceType device_type_ = DeviceType::Network;
  pci::DeviceFunction df_;
  uintptr_t common_ = 0;
  uintptr_t notify_ = 0;
  uint64_t notify_len_ = 0;
  uint32_t multiplier_ = 0;
  uintptr_t isr_ = 0;
  uintptr_t config_ = 0;
  size_t config_words_ = 0;
  // Notification offsets of the first queues, kept at queue_set.
  static constexpr uint16_t kCachedQueues = 8;
  static constexpr uint32_t kNoOffset = ~uint32_t(0);
  uint32_t notify_cache_[kCachedQueues] = {kNoOffset, kNoOffset, kNoOffset, kNoOffset,
                                           kNoOffset, kNoOffset, kNoOffset, kNoOffset};
};

}  // namespace virtio_devices
