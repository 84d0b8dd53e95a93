// The coverage profile of an instrumented image in clang 14's raw profile format
// (".profraw", version 8), as `llvm-profdata merge` reads it. clang's own profile runtime
// needs a C library (files, allocation, exit hooks), so the kernel writes the file itself:
// a header of eleven little-endian 64-bit words, then the data records, the counters and the
// function names exactly as the compiler laid them out, zero-padded to a multiple of 8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/slice.h"
#include "lib/vec.h"

namespace coverage {

inline constexpr uint64_t RAW_PROFILE_MAGIC = 0xff6c70726f667281ull;
inline constexpr uint64_t RAW_PROFILE_VERSION = 8;
inline constexpr size_t HEADER_WORDS = 11;
inline constexpr size_t HEADER_SIZE = HEADER_WORDS * 8;
// One `__llvm_prf_data` record: name hash, function hash, counter offset, function and
// value pointers, counter count, value-site counts.
inline constexpr size_t DATA_RECORD_SIZE = 48;
inline constexpr size_t COUNTER_SIZE = 8;
// The last value-profile kind clang 14 knows (indirect call targets 0, memory-op sizes 1).
inline constexpr uint64_t VALUE_KIND_LAST = 1;

// The three sections as the image holds them. The header records the counters' and the
// names' addresses, so the views must be the live sections, not copies.
struct ProfileSections {
  lib::Bytes data;
  lib::Bytes counters;
  lib::Bytes names;
};

// The whole raw profile of `s`. Empty when there are no counters (an image built without
// coverage); NoMemory when the buffer cannot be had.
kerrno::KResult<lib::Vec<uint8_t>> capture_sections(const ProfileSections& s);

// The running image's own profile (kernel images: the linker script's section bounds).
kerrno::KResult<lib::Vec<uint8_t>> capture();

}  // namespace coverage
