// PCI configuration space: a memory-mapped window (256 bytes per function, or the PCI
// Express 4 KiB layout), bus enumeration, BAR sizing, the command register and the
// capability list. Everything is a template over the configuration accessor so that host
// tests run it over a fake configuration space.
//
//   PciRoot root(MmioCam(window_vaddr, Cam::Ecam));
//   for (auto it = root.enumerate_bus(0); auto found = it.next();) { ... }
//   auto bar = root.bar_info(df, 0);   // Result<Option<BarInfo>, PciError>
//
// No locking and no state beyond the window: every access is one 32-bit volatile load or
// store. Accessors made by unsafe_clone share the window and must not be used at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"

namespace virtio_devices::pci {

inline constexpr const char* kPciTarget = "virtio_devices::transport::pci::bus";

// Selects how many bytes of the window a function takes: `cam_offset` shifts by 8 bits for
// `MmioCam` and by 12 for `Ecam`.
enum class Cam : uint8_t { MmioCam = 0, Ecam = 1 };

// The address of one function; valid when device < 32 and function < 8.
struct DeviceFunction {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;

  constexpr bool valid() const { return device < 32 && function < 8; }
  constexpr bool operator==(const DeviceFunction&) const = default;
  // "00:1f.3"
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{:02x}:{:02x}.{}", bus, device, function);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("DeviceFunction")
        .field("bus", bus)
        .field("device", device)
        .field("function", function)
        .finish();
  }
};

// The header-type byte without its multi-function bit.
struct HeaderType {
  enum Kind : uint8_t { Standard = 0, PciPciBridge = 1, PciCardbusBridge = 2, Unrecognised };
  Kind kind = Standard;
  uint8_t raw = 0;

  // Clears bit 7 first, so 0x80 gives Standard with raw 0. A value above 2 becomes Unrecognised
  // but stays in `raw`: 0x85 gives raw 5.
  static constexpr HeaderType from_byte(uint8_t b) {
    b &= 0x7f;
    return HeaderType{b <= 2 ? Kind(b) : Unrecognised, b};
  }
  constexpr bool operator==(const HeaderType&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    switch (kind) {
      case Standard:
        return f.write_str("Standard");
      case PciPciBridge:
        return f.write_str("PciPciBridge");
      case PciCardbusBridge:
        return f.write_str("PciCardbusBridge");
      default:
        return f.write_fmt("Unrecognised({})", raw);
    }
  }
};

struct DeviceFunctionInfo {
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint8_t class_ = 0;
  uint8_t subclass = 0;
  uint8_t prog_if = 0;
  uint8_t revision = 0;
  HeaderType header_type;

  // "1af4:1041 (class 02.00, rev 01) Standard"
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{:04x}:{:04x} (class {:02x}.{:02x}, rev {:02x}) {:?}", vendor_id, device_id,
                       class_, subclass, revision, header_type);
  }
};

// Status register bits kept (the DEVSEL timing field is dropped).
inline constexpr uint16_t STATUS_MASK = 0xF9B8;
inline constexpr uint16_t STATUS_CAPABILITIES_LIST = 0x0010;
// Command register bits kept.
inline constexpr uint16_t COMMAND_MASK = 0x077F;
inline constexpr uint16_t COMMAND_IO_SPACE = 0x0001;
inline constexpr uint16_t COMMAND_MEMORY_SPACE = 0x0002;
inline constexpr uint16_t COMMAND_BUS_MASTER = 0x0004;

// The two type bits of a memory BAR. The fourth encoding, 3, has no enumerator, so `bar_info` must
// reject it before casting.
enum class MemoryBarType : uint8_t { Width32 = 0, Below1MiB = 1, Width64 = 2 };

struct BarInfo {
  enum class Kind : uint8_t { Memory, IO };
  Kind kind = Kind::Memory;
  MemoryBarType address_type = MemoryBarType::Width32;
  bool prefetchable = false;
  uint64_t address = 0;
  uint64_t size = 0;

  constexpr bool is_memory() const { return kind == Kind::Memory; }
  // A 64-bit memory BAR keeps its upper half in the next BAR register, so a caller stepping
  // through indices must skip index + 1 after one of these.
  constexpr bool takes_two_entries() const {
    return kind == Kind::Memory && address_type == MemoryBarType::Width64;
  }
  constexpr bool operator==(const BarInfo&) const = default;
};

// Returned by `bar_info` for the type encoding 3, and for a 64-bit BAR at index 5, which has no
// following register for its upper half.
enum class PciError : uint8_t { InvalidBarType };
inline lib::fmt::Result fmt_debug(const PciError&, lib::fmt::Formatter& f) {
  return f.write_str("InvalidBarType");
}

struct CapabilityInfo {
  uint8_t offset = 0;
  uint8_t id = 0;
  // The upper half of the capability's first word, whose meaning depends on `id`. For vendor
  // capabilities the virtio transport takes its low byte as the length and its high byte as the
  // configuration type.
  uint16_t private_header = 0;
  constexpr bool operator==(const CapabilityInfo&) const = default;
};

// A configuration accessor: the memory-mapped window or a host test's fake.
template <class C>
concept ConfigurationAccess = requires(C& c, const C& cc, DeviceFunction df, uint8_t reg,
                                       uint32_t v) {
  { cc.read_word(df, reg) } -> std::same_as<uint32_t>;
  { c.write_word(df, reg, v) } -> std::same_as<void>;
  { cc.unsafe_clone() } -> std::same_as<C>;
};

// Byte offset of a register inside the window.
constexpr size_t cam_offset(Cam cam, DeviceFunction df, uint8_t reg) {
  // Device 32 would spill into the bus bits and address device 0 of the next bus, so a bad address
  // panics instead of reaching another function.
  if (!df.valid()) LIB_PANIC("assertion failed: device_function.valid()");
  // The accessors divide the offset by 4, which would silently turn an unaligned register into the
  // word containing it.
  if (reg % 4 != 0) LIB_PANIC("assertion failed: register % 4 == 0");
  const size_t bdf = (size_t(df.bus) << 8) | (size_t(df.device) << 3) | df.function;
  // For 00:1f.3, bdf is 31 * 8 + 3 = 0xFB, so register 4 lies at 0xFB04 with `MmioCam` and at
  // 0xFB004 with `Ecam`. As `reg` is 8 bits wide it cannot overlap bdf, and with `Ecam` the first
  // 256 bytes of a function's 4 KiB are reachable.
  return (bdf << (cam == Cam::MmioCam ? 8 : 12)) | reg;
}

// The memory-mapped configuration window.
class MmioCam {
 public:
  // The caller must have mapped the whole window, `words()` 32-bit words from `base`, and keep it
  // mapped while this object or a copy is in use; the checks cover null and alignment.
  MmioCam(uintptr_t base, Cam cam) : base_(reinterpret_cast<volatile uint32_t*>(base)), cam_(cam) {
    if (base == 0) LIB_PANIC("assertion failed: !mmio_base.is_null()");
    if (base % 4 != 0) LIB_PANIC("assertion failed: mmio_base % 4 == 0");
  }
  uint32_t read_word(DeviceFunction df, uint8_t reg) const {
    return base_[cam_offset(cam_, df, reg) / 4];
  }
  void write_word(DeviceFunction df, uint8_t reg, uint32_t v) {
    base_[cam_offset(cam_, df, reg) / 4] = v;
  }
  MmioCam unsafe_clone() const { return *this; }
  Cam cam() const { return cam_; }
  // 65536 functions times 256 bytes is 16 MiB, or 0x400000 words; times 4 KiB it is 256 MiB, or
  // 0x4000000 words.
  size_t words() const { return cam_ == Cam::MmioCam ? 0x400000 : 0x4000000; }

 private:
  volatile uint32_t* base_;
  Cam cam_;
};

template <ConfigurationAccess C>
class BusDeviceIterator {
 public:
  // Holds its own accessor, so the walk does not refer back to the `PciRoot` that started it.
  BusDeviceIterator(C access, uint8_t bus) : access_(access), next_{bus, 0, 0} {}

  struct Found {
    DeviceFunction df;
    DeviceFunctionInfo info;
  };
  // Every function of all 32 devices is probed; absent ones (all ones) are skipped.
  lib::Option<Found> next() {
    while (next_.device < 32) {
      const DeviceFunction current = next_;
      const uint32_t id = access_.read_word(current, 0x00);
      // The position moves on before the absence check below. Were it moved later, the `continue`
      // would probe the same absent function forever.
      if (++next_.function == 8) {
        next_.function = 0;
        ++next_.device;
      }
      if (id == 0xFFFFFFFF) continue;
      const uint32_t cls = access_.read_word(current, 0x08);
      const uint32_t hdr = access_.read_word(current, 0x0C);
      DeviceFunctionInfo info;
      // The vendor is the low half: 0x10411AF4 gives vendor 0x1AF4 and device 0x1041.
      info.vendor_id = uint16_t(id);
      info.device_id = uint16_t(id >> 16);
      info.class_ = uint8_t(cls >> 24);
      info.subclass = uint8_t(cls >> 16);
      info.prog_if = uint8_t(cls >> 8);
      info.revision = uint8_t(cls);
      // The header type is the third byte of the word at 0x0C, hence the shift by 16.
      info.header_type = HeaderType::from_byte(uint8_t(hdr >> 16));
      return Found{current, info};
    }
    return lib::None;
  }

 private:
  C access_;
  DeviceFunction next_;
};

// A walk can see at most (256 - 64) / 4 entries; more means the list loops.
inline constexpr size_t kMaxCapabilities = 48;

// Walks the list lazily, reading one word of configuration space per step. It keeps a pointer to
// the accessor it was given, so an iterator from `PciRoot::capabilities` must not outlive that
// root or be used after the root is moved.
template <ConfigurationAccess C>
class CapabilityIterator {
 public:
  CapabilityIterator(const C& access, DeviceFunction df, lib::Option<uint8_t> first)
      : access_(&access), df_(df), next_(first) {}

  lib::Option<CapabilityInfo> next() {
    if (next_.is_none()) return lib::None;
    const uint8_t offset = *next_;
    const uint32_t word = access_->read_word(df_, offset);
    const uint8_t next_ptr = uint8_t(word >> 8);
    // Cleared up front, so a bad or zero pointer, or reaching the limit, ends the walk on the
    // following call while the current entry is still returned.
    next_ = lib::None;
    if (++seen_ >= kMaxCapabilities) {
      // The device's list loops (or is longer than configuration space allows).
      if (next_ptr != 0) KLOG_WARN(kPciTarget, "Invalid next capability offset {:#04x}", next_ptr);
    } else if (next_ptr != 0) {
      // The first 0x40 bytes hold the standard header, not capabilities, and an unaligned offset
      // would panic in `cam_offset`. A device's bad pointer thus ends the list with a warning.
      if (next_ptr < 0x40 || next_ptr % 4 != 0)
        KLOG_WARN(kPciTarget, "Invalid next capability offset {:#04x}", next_ptr);
      else
        next_ = next_ptr;
    }
    // A word of 0x01105009 gives id 9, next pointer 0x50 and private header 0x0110.
    return CapabilityInfo{offset, uint8_t(word), uint16_t(word >> 16)};
  }

 private:
  const C* access_;
  DeviceFunction df_;
  lib::Option<uint8_t> next_;
  size_t seen_ = 0;
};

template <ConfigurationAccess C>
class PciRoot {
 public:
  explicit PciRoot(C access) : access_(access) {}

  C& access() { return access_; }
  const C& access() const { return access_; }

  BusDeviceIterator<C> enumerate_bus(uint8_t bus) const {
    return BusDeviceIterator<C>(access_.unsafe_clone(), bus);
  }

  struct StatusCommand {
    uint16_t status;
    uint16_t command;
  };
  StatusCommand get_status_command(DeviceFunction df) const {
    const uint32_t w = access_.read_word(df, 0x04);
    return {uint16_t((w >> 16) & STATUS_MASK), uint16_t(w & COMMAND_MASK)};
  }
  void set_command(DeviceFunction df, uint16_t command) {
    // The status register shares this word, and its error bits are cleared by writing ones.
    // Writing zeros to the upper half leaves them as they were.
    access_.write_word(df, 0x04, command & COMMAND_MASK);
  }

  // Sizes BAR `index` (0..5). Every register written is restored before returning.
  lib::Result<lib::Option<BarInfo>, PciError> bar_info(DeviceFunction df, uint8_t index) {
    const uint16_t command = get_status_command(df).command;
    const bool decoding = (command & (COMMAND_IO_SPACE | COMMAND_MEMORY_SPACE)) != 0;
    // While being sized, the BAR holds all ones. With decoding left on, the function could answer
    // at that bogus address.
    if (decoding) set_command(df, command & ~(COMMAND_IO_SPACE | COMMAND_MEMORY_SPACE));
    auto restore_command = [&] {
      if (decoding) set_command(df, command);
    };

    const uint8_t reg = uint8_t(0x10 + 4 * index);
    const uint32_t saved = access_.read_word(df, reg);
    access_.write_word(df, reg, 0xFFFFFFFF);
    const uint32_t low_mask = access_.read_word(df, reg);
    // Address bits the device does not implement read back as zero. The upper half is filled with
    // ones so that a 32-bit BAR can share the 64-bit negation below; a zero readback stays zero to
    // mark an absent BAR.
    uint64_t mask = low_mask == 0 ? 0 : (uint64_t(0xFFFFFFFF) << 32) | low_mask;
    uint32_t saved_high = 0;
    // Bit 0 is part of the test, so an I/O BAR whose address has bit 2 set, such as 0xC005, is not
    // taken for a 64-bit one.
    const bool is64 = (saved & 0x7) == 0x4;
    if (is64) {
      if (index > 4) {
        access_.write_word(df, reg, saved);
        restore_command();
        return lib::Err(PciError::InvalidBarType);
      }
      const uint8_t reg_high = uint8_t(reg + 4);
      saved_high = access_.read_word(df, reg_high);
      access_.write_word(df, reg_high, 0xFFFFFFFF);
      const uint32_t high_mask = access_.read_word(df, reg_high);
      access_.write_word(df, reg_high, saved_high);
      // The real upper mask replaces the assumed ones, which matters from 4 GiB up: masks
      // 0xFFFFFFFE and 0x0000000C give a size of 8 GiB.
      mask = (uint64_t(high_mask) << 32) | low_mask;
    }
    access_.write_word(df, reg, saved);
    // Decoding comes back after both halves hold their old address again, so the function does not
    // decode a half-restored one.
    restore_command();

    // An unimplemented BAR is a normal result, not an error, so callers must check the Option as
    // well as the Result.
    if (mask == 0) return lib::Option<BarInfo>(lib::None);
    BarInfo info;
    if (saved & 1) {
      info.kind = BarInfo::Kind::IO;
      info.address = saved & ~uint32_t(3);
      // Negated in 32 bits, which discards the filled upper half: a readback of 0xFFFFFFE1 gives
      // 0x20 bytes.
      info.size = uint32_t(-(uint32_t(mask) & ~uint32_t(3)));
      return lib::Option<BarInfo>(info);
    }
    const uint8_t type = (saved >> 1) & 3;
    if (type == 3) return lib::Err(PciError::InvalidBarType);
    info.address_type = MemoryBarType(type);
    info.prefetchable = (saved & 8) != 0;
    info.address = (is64 ? uint64_t(saved_high) << 32 : 0) + (saved & ~uint32_t(0xF));
    // Negating the mask without its four flag bits gives the size: a 32-bit readback of 0xFFFFF000
    // gives 0x1000.
    info.size = uint64_t(0) - (mask & ~uint64_t(0xF));
    return lib::Option<BarInfo>(info);
  }

  void set_bar_32(DeviceFunction df, uint8_t index, uint32_t address) {
    access_.write_word(df, uint8_t(0x10 + 4 * index), address);
  }
  // The halves go out as two stores and decoding is not touched here, so in between the BAR holds
  // a mix of old and new address. At index 4, address 0x800000000 writes 0 to register 0x20 and 8
  // to 0x24.
  void set_bar_64(DeviceFunction df, uint8_t index, uint64_t address) {
    access_.write_word(df, uint8_t(0x10 + 4 * index), uint32_t(address));
    access_.write_word(df, uint8_t(0x14 + 4 * index), uint32_t(address >> 32));
  }

  lib::Option<uint8_t> capabilities_offset(DeviceFunction df) const {
    if ((get_status_command(df).status & STATUS_CAPABILITIES_LIST) == 0) return lib::None;
    // The two low bits of the pointer are reserved; masking them also keeps the first offset
    // aligned for `cam_offset`.
    return uint8_t(access_.read_word(df, 0x34) & 0xFC);
  }
  CapabilityIterator<C> capabilities(DeviceFunction df) const {
    return CapabilityIterator<C>(access_, df, capabilities_offset(df));
  }

 private:
  C access_;
};

}  // namespace virtio_devices::pci
