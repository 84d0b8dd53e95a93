#include "coverage/profile.h"

#include "kcpu/bulk.h"

namespace coverage {

namespace {

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

size_t padding_to_8(size_t n) { return (8 - n % 8) % 8; }

}  // namespace

kerrno::KResult<lib::Vec<uint8_t>> capture_sections(const ProfileSections& s) {
  lib::Vec<uint8_t> out;
  if (s.counters.empty()) return out;
  const size_t names_padding = padding_to_8(s.names.size());
  const size_t total =
      HEADER_SIZE + s.data.size() + s.counters.size() + s.names.size() + names_padding;
  if (out.try_resize(total, 0).is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);

  const uint64_t data_addr = reinterpret_cast<uintptr_t>(s.data.data());
  const uint64_t counters_addr = reinterpret_cast<uintptr_t>(s.counters.data());
  const uint64_t names_addr = reinterpret_cast<uintptr_t>(s.names.data());
  const uint64_t header[HEADER_WORDS] = {
      RAW_PROFILE_MAGIC,
      RAW_PROFILE_VERSION,
      0,  // binary ids: none
      s.data.size() / DATA_RECORD_SIZE,
      0,  // padding before the counters
      s.counters.size() / COUNTER_SIZE,
      0,  // padding after the counters
      s.names.size(),
      // The records locate their counters relative to the data section, so the reader
      // needs the distance, wrapping when the counters come first.
      counters_addr - data_addr,
      names_addr,
      VALUE_KIND_LAST,
  };
  uint8_t* p = out.data();
  for (size_t i = 0; i < HEADER_WORDS; ++i) put_u64(p + 8 * i, header[i]);
  p += HEADER_SIZE;
  kcpu::copy_bytes(p, s.data.data(), s.data.size());
  p += s.data.size();
  kcpu::copy_bytes(p, s.counters.data(), s.counters.size());
  p += s.counters.size();
  kcpu::copy_bytes(p, s.names.data(), s.names.size());
  // The names' padding stays as try_resize left it: zero.
  return out;
}

}  // namespace coverage
