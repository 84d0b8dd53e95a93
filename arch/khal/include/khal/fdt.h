// A minimal reader of flattened device trees (the boot argument of platforms that pass
// one): header checks and the "bootargs" property of "/chosen". On x86-csv the boot
// argument is a Multiboot block, so the reader finds no tree there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"
#include "lib/str.h"

namespace khal::fdt {

inline constexpr uint32_t FDT_MAGIC = 0xd00dfeed;

// A device tree whose header has been checked: the blob, its size and the offsets of the
// structure and strings blocks.
struct Fdt {
  const uint8_t* base;
  uint32_t total_size;
  uint32_t off_struct, size_struct;
  uint32_t off_strings, size_strings;
};

// The tree at `blob` if it starts with a valid header no larger than `max_len` bytes.
lib::Option<Fdt> parse(const uint8_t* blob, size_t max_len);
// The value of property `prop` of the node at `path` ("/chosen"), NUL stripped.
lib::Option<lib::StrView> find_property(const Fdt& fdt, lib::StrView path, lib::StrView prop);

}  // namespace khal::fdt

namespace khal::dtb {
// The boot argument read as a device tree, parsed once and cached (none without a tree).
lib::Option<const khal::fdt::Fdt&> get_fdt();
// The tree's "/chosen" "bootargs" property, computed once and cached.
lib::Option<lib::StrView> get_chosen_bootargs();
}  // namespace khal::dtb
