// The vocabulary the virtio drivers share: error kinds, device types, buffer directions,
// device status bits and the feature bits common to every device (virtio 1.x).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"

namespace virtio_devices {

enum class Error : uint8_t {
  QueueFull,
  NotReady,
  WrongToken,
  AlreadyUsed,
  InvalidParam,
  DmaError,
  IoError,
  Unsupported,
  ConfigSpaceTooSmall,
  ConfigSpaceMissing,
  SocketDeviceError,
};
lib::fmt::Result fmt_debug(const Error& e, lib::fmt::Formatter& f);

template <class T>
using VResult = lib::Result<T, Error>;

enum class DeviceType : uint8_t {
  Network = 1,
  Block = 2,
  Console = 3,
  EntropySource = 4,
  MemoryBallooning = 5,
  IoMemory = 6,
  Rpmsg = 7,
  ScsiHost = 8,
  _9P = 9,
  Mac80211 = 10,
  RprocSerial = 11,
  VirtioCAIF = 12,
  MemoryBalloon = 13,
  GPU = 16,
  Timer = 17,
  Input = 18,
  Socket = 19,
  Crypto = 20,
  SignalDistributionModule = 21,
  Pstore = 22,
  IOMMU = 23,
  Memory = 24,
  Sound = 25,
};
lib::fmt::Result fmt_debug(const DeviceType& t, lib::fmt::Formatter& f);

// A virtio device id: 1..13 and 16..25 (5 is the balloon, 13's number).
lib::Option<DeviceType> device_type_from_id(uint16_t id);
// A PCI device id: transitional ids below 0x1040, modern ones 0x1040 + device id.
lib::Option<DeviceType> device_type(uint16_t pci_device_id);

enum class BufferDirection : uint8_t { DriverToDevice = 0, DeviceToDriver = 1, Both = 2 };

// Device status bits.
namespace status {
inline constexpr uint32_t ACKNOWLEDGE = 1;
inline constexpr uint32_t DRIVER = 2;
inline constexpr uint32_t DRIVER_OK = 4;
inline constexpr uint32_t FEATURES_OK = 8;
inline constexpr uint32_t DEVICE_NEEDS_RESET = 64;
inline constexpr uint32_t FAILED = 128;
inline constexpr uint32_t ALL = 0xCF;
}  // namespace status

// Feature bits common to every device.
namespace feature {
inline constexpr uint64_t NOTIFY_ON_EMPTY = 1ull << 24;
inline constexpr uint64_t ANY_LAYOUT = 1ull << 27;
inline constexpr uint64_t RING_INDIRECT_DESC = 1ull << 28;
inline constexpr uint64_t RING_EVENT_IDX = 1ull << 29;
inline constexpr uint64_t UNUSED = 1ull << 30;
inline constexpr uint64_t VERSION_1 = 1ull << 32;
inline constexpr uint64_t ACCESS_PLATFORM = 1ull << 33;
inline constexpr uint64_t RING_PACKED = 1ull << 34;
inline constexpr uint64_t IN_ORDER = 1ull << 35;
inline constexpr uint64_t ORDER_PLATFORM = 1ull << 36;
inline constexpr uint64_t SR_IOV = 1ull << 37;
inline constexpr uint64_t NOTIFICATION_DATA = 1ull << 38;
}  // namespace feature

// A named feature bit, for debug forms.
struct FeatureName {
  const char* name;
  uint8_t bit;
};

// The features every device type shares, by name.
inline constexpr FeatureName COMMON_FEATURE_NAMES[] = {
    {"NOTIFY_ON_EMPTY", 24}, {"ANY_LAYOUT", 27},  {"RING_INDIRECT_DESC", 28},
    {"RING_EVENT_IDX", 29},  {"UNUSED", 30},      {"VERSION_1", 32},
    {"ACCESS_PLATFORM", 33}, {"RING_PACKED", 34}, {"IN_ORDER", 35},
    {"ORDER_PLATFORM", 36},  {"SR_IOV", 37},      {"NOTIFICATION_DATA", 38}};

// "Name(A | B | 0x..)" over a table of named bits and a second one after it (which may be
// empty); an empty set prints "Name(0x0)".
lib::fmt::Result fmt_feature_set(lib::fmt::Formatter& f, const char* type_name,
                                 lib::Slice<const FeatureName> names,
                                 lib::Slice<const FeatureName> more, uint64_t bits);

// A feature set type: its bits and the names it knows.
template <class F>
concept FeatureSet = requires(const F& f, uint64_t b) {
  { F::from_bits_truncate(b) } -> std::same_as<F>;
  { f.bits() } -> std::same_as<uint64_t>;
};

// The bit-set part of a feature set `Self`, which names its bits in `Self::kNames` and its
// debug form in `Self::kLabel`: bits outside the names are dropped on the way in. A set
// whose `Self::kWithCommon` is true also knows every common feature (COMMON_FEATURE_NAMES,
// named after its own).
template <class Self>
class FeatureBits {
 public:
  static constexpr uint64_t known() {
    uint64_t b = 0;
    for (const auto& n : Self::kNames) b |= 1ull << n.bit;
    for (const auto& n : common()) b |= 1ull << n.bit;
    return b;
  }
  static constexpr Self from_bits_truncate(uint64_t b) {
    Self s;
    static_cast<FeatureBits&>(s).bits_ = b & known();
    return s;
  }
  constexpr uint64_t bits() const { return bits_; }
  constexpr bool contains(uint64_t b) const { return (bits_ & b) == b; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return fmt_feature_set(f, Self::kLabel, lib::Slice<const FeatureName>(Self::kNames), common(),
                           bits_);
  }

 private:
  static constexpr lib::Slice<const FeatureName> common() {
    if constexpr (requires { Self::kWithCommon; }) {
      if (Self::kWithCommon) {
        return lib::Slice<const FeatureName>(COMMON_FEATURE_NAMES);
      }
    }
    return lib::Slice<const FeatureName>();
  }
  uint64_t bits_ = 0;
};

// The common features as a set.
class Feature : public FeatureBits<Feature> {
 public:
  static constexpr const auto& kNames = COMMON_FEATURE_NAMES;
  static constexpr const char* kLabel = "Feature";
};

}  // namespace virtio_devices
