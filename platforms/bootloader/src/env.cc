/*
 * Reads files into memory and checks and converts the text encodings used for names and content.
 * to_ucs2 relies on is_utf8 having accepted the bytes, since its own decoding does no bounds
 * checks.
 */
#include "bootloader/env.h"

namespace bootloader {

efi::Result<lib::Vec<uint8_t>> read_whole(File& file, uint64_t size) {
  // Keeps the casts to size_t below from cutting the size short.
  if (size > SIZE_MAX) return lib::Err(efi::OUT_OF_RESOURCES);
  auto buf = lib::Vec<uint8_t>::try_with_capacity(size_t(size));
  if (buf.is_err()) return lib::Err(efi::OUT_OF_RESOURCES);
  buf->resize(size_t(size), 0);
  size_t got = 0;
  while (got < size) {
    size_t n = TRY(file.read(buf->as_slice().data() + got, size_t(size) - got));
    // End of file before the stated size: without the break the loop would never end. The result
    // is then shorter than `size`.
    if (n == 0) break;
    got += n;
  }
  buf->truncate(got);
  return std::move(*buf);
}

bool is_utf8(lib::Slice<const uint8_t> bytes) {
  size_t i = 0, n = bytes.len();
  while (i < n) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of input fails here, before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // `min` refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values past
    // 0x10FFFF go too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

lib::Option<lib::Vec<efi::Char16>> to_ucs2(lib::StrView name) {
  lib::Slice<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  if (!is_utf8(bytes)) return lib::None;
  lib::Vec<efi::Char16> out;
  size_t i = 0;
  while (i < bytes.len()) {
    uint8_t b = bytes[i];
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else {
      return lib::None;  // four-byte forms lie outside the Basic Multilingual Plane
    }
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    // An embedded zero would end the name early.
    if (cp == 0) return lib::None;
    out.push(efi::Char16(cp));
    i += len;
  }
  // Callers pass on only the data pointer, so the terminator marks the length.
  out.push(efi::Char16(0));
  return out;
}

}  // namespace bootloader
