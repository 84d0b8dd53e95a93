// What the loader needs of the firmware, as small interfaces: the boot volume's files, the
// page allocator and writes to physical memory. The UEFI application implements them over
// the firmware; host tests use fakes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/efi.h"
#include "lib/box.h"
#include "lib/slice.h"
#include "lib/vec.h"

namespace bootloader {

// An open file or directory; closed when destroyed.
class File {
 public:
  virtual ~File() = default;
  // Whether the handle is a directory (the firmware's file information decides).
  virtual efi::Result<bool> is_directory() = 0;
  virtual efi::Result<uint64_t> size() = 0;
  // Reads at the current position; 0 at the end of the file.
  virtual efi::Result<size_t> read(uint8_t* buf, size_t len) = 0;
  // Opens `name` (a null-terminated UCS-2 name) below this directory, read-only.
  virtual efi::Result<lib::Box<File>> open(const efi::Char16* name) = 0;
};

// The simple file system of the device the loader came from; the protocol is released
// when the object is destroyed.
class BootVolume {
 public:
  virtual ~BootVolume() = default;
  virtual efi::Result<lib::Box<File>> open_root() = 0;
};

// Opens the boot device's file system afresh for each user.
class VolumeSource {
 public:
  virtual efi::Result<lib::Box<BootVolume>> open_file_system() = 0;

 protected:
  ~VolumeSource() = default;
};

// Page allocation as LoaderData. Addresses are physical.
class PageAllocator {
 public:
  virtual efi::Result<uint64_t> allocate_at(uint64_t paddr, uint64_t pages) = 0;
  virtual efi::Result<uint64_t> allocate_any(uint64_t pages) = 0;
  virtual efi::Result<uint64_t> allocate_below(uint64_t max_paddr, uint64_t pages) = 0;

 protected:
  ~PageAllocator() = default;
};

// Writes to physical memory (identity-mapped while the firmware runs).
class PhysMemory {
 public:
  virtual void fill(uint64_t paddr, uint8_t byte, size_t len) = 0;
  virtual void copy(uint64_t paddr, const void* src, size_t len) = 0;

 protected:
  ~PhysMemory() = default;
};

// Reads a whole file at its current position: a zero-filled buffer of `size` bytes, read
// until full or until a read returns 0; the content is the bytes actually read.
efi::Result<lib::Vec<uint8_t>> read_whole(File& file, uint64_t size);

// `name` as a null-terminated UCS-2 name, or None when a character lies outside the Basic
// Multilingual Plane, is NUL, or the text is not UTF-8.
lib::Option<lib::Vec<efi::Char16>> to_ucs2(lib::StrView name);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_utf8(lib::Slice<const uint8_t> bytes);

}  // namespace bootloader
