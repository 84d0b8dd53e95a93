// Text forms and device-id tables of the virtio vocabulary.
#include "virtio_devices/types.h"

#include "virtio_devices/pci_transport.h"

namespace virtio_devices {

// Gives the shared virtio vocabulary its text forms and maps device ids to device types. PCI ids
// are resolved in two steps: a fixed list for the transitional ones, then an offset that hands the
// rest to the plain virtio id lookup. Feature sets print through one routine driven by name
// tables, so a new set needs only its table. Nothing here keeps state.
lib::fmt::Result fmt_debug(const Error& e, lib::fmt::Formatter& f) {
  // Indexed by the enumerator's value, so the order must match the declaration of Error: QueueFull
  // is 0 and SocketDeviceError is 10. A new error needs its name at the same position, or the
  // index picks a wrong name or runs past the end.
  static constexpr const char* kNames[] = {
      "QueueFull",           "NotReady",           "WrongToken",       "AlreadyUsed",
      "InvalidParam",        "DmaError",           "IoError",          "Unsupported",
      "ConfigSpaceTooSmall", "ConfigSpaceMissing", "SocketDeviceError"};
  return f.write_str(kNames[size_t(e)]);
}

namespace {
struct TypeName {
  DeviceType type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {DeviceType::Network, "Network"},
    {DeviceType::Block, "Block"},
    {DeviceType::Console, "Console"},
    {DeviceType::EntropySource, "EntropySource"},
    {DeviceType::MemoryBallooning, "MemoryBallooning"},
    {DeviceType::IoMemory, "IoMemory"},
    {DeviceType::Rpmsg, "Rpmsg"},
    {DeviceType::ScsiHost, "ScsiHost"},
    {DeviceType::_9P, "_9P"},
    {DeviceType::Mac80211, "Mac80211"},
    {DeviceType::RprocSerial, "RprocSerial"},
    {DeviceType::VirtioCAIF, "VirtioCAIF"},
    {DeviceType::MemoryBalloon, "MemoryBalloon"},
    {DeviceType::GPU, "GPU"},
    {DeviceType::Timer, "Timer"},
    {DeviceType::Input, "Input"},
    {DeviceType::Socket, "Socket"},
    {DeviceType::Crypto, "Crypto"},
    {DeviceType::SignalDistributionModule, "SignalDistributionModule"},
    {DeviceType::Pstore, "Pstore"},
    {DeviceType::IOMMU, "IOMMU"},
    {DeviceType::Memory, "Memory"},
    {DeviceType::Sound, "Sound"},
};
}  // namespace

lib::fmt::Result fmt_debug(const DeviceType& t, lib::fmt::Formatter& f) {
  for (const auto& n : kTypeNames)
    if (n.type == t) return f.write_str(n.name);
  // A value with no row in the table, such as 14, falls back to its number.
  return f.write_fmt("{}", uint8_t(t));
}

lib::Option<DeviceType> device_type_from_id(uint16_t id) {
  // Must come before the range test: 5 lies within 1..13 and would otherwise come out as
  // MemoryBallooning.
  if (id == 5) return DeviceType::MemoryBalloon;
  // The cast is sound because each number in these two ranges has an enumerator; 0, 14, 15 and
  // anything above 25 give none.
  if ((id >= 1 && id <= 13) || (id >= 16 && id <= 25)) return DeviceType(id);
  return lib::None;
}

lib::Option<DeviceType> device_type(uint16_t pci_device_id) {
  // These ids follow no offset rule, so each is listed: 0x1002 is the balloon, although virtio id
  // 2 is Block.
  switch (pci_device_id) {
    case 0x1000:
      return DeviceType::Network;
    case 0x1001:
      return DeviceType::Block;
    case 0x1002:
      return DeviceType::MemoryBalloon;
    case 0x1003:
      return DeviceType::Console;
    case 0x1004:
      return DeviceType::ScsiHost;
    case 0x1005:
      return DeviceType::EntropySource;
    case 0x1009:
      return DeviceType::_9P;
    default:
      break;
  }
  // Rejects unlisted low ids such as 0x1006 before the subtraction could go negative. From here
  // 0x1042 becomes 2, Block, while 0x1040 becomes 0 and gives none.
  if (pci_device_id < 0x1040) return lib::None;
  return device_type_from_id(uint16_t(pci_device_id - 0x1040));
}

lib::fmt::Result fmt_feature_set(lib::fmt::Formatter& f, const char* type_name,
                                 lib::Slice<const FeatureName> names,
                                 lib::Slice<const FeatureName> more, uint64_t bits) {
  TRY(f.write_str(type_name));
  TRY(f.write_str("("));
  // Without this early return an empty set would print as empty parentheses.
  if (bits == 0) return f.write_str("0x0)");
  bool first = true;
  // Bits not yet named. With the common names, bits 28 and 0 set print RING_INDIRECT_DESC first,
  // then the leftover 0x1.
  uint64_t rest = bits;
  for (size_t i = 0; i < names.size() + more.size(); ++i) {
    // Walks both tables as one: with 3 entries in names, i = 3 reads more[0].
    const FeatureName& n = i < names.size() ? names[i] : more[i - names.size()];
    const uint64_t b = 1ull << n.bit;
    if (!(bits & b)) continue;
    if (!first) TRY(f.write_str(" | "));
    TRY(f.write_str(n.name));
    first = false;
    rest &= ~b;
  }
  if (rest != 0) {
    if (!first) TRY(f.write_str(" | "));
    TRY(f.write_fmt("{:#x}", rest));
  }
  return f.write_str(")");
}

lib::fmt::Result VirtioPciError::fmt_debug(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::InvalidDeviceId:
      return f.write_fmt("InvalidDeviceId({})", value);
    case Kind::InvalidVendorId:
      return f.write_fmt("InvalidVendorId({})", value);
    case Kind::MissingCommonConfig:
      return f.write_str("MissingCommonConfig");
    case Kind::MissingNotifyConfig:
      return f.write_str("MissingNotifyConfig");
    case Kind::InvalidNotifyOffMultiplier:
      return f.write_fmt("InvalidNotifyOffMultiplier({})", value);
    case Kind::MissingIsrConfig:
      return f.write_str("MissingIsrConfig");
    case Kind::UnexpectedIoBar:
      return f.write_str("UnexpectedIoBar");
    case Kind::BarNotAllocated:
      return f.write_fmt("BarNotAllocated({})", value);
    case Kind::BarOffsetOutOfRange:
      return f.write_str("BarOffsetOutOfRange");
    case Kind::Misaligned:
      return f.write_fmt("Misaligned {{ address: {:#x}, alignment: {} }}", value, alignment);
    case Kind::Pci:
      return f.write_str("Pci(InvalidBarType)");
  }
  // A kind outside the cases writes nothing and still reports success.
  return lib::Ok();
}

}  // namespace virtio_devices
