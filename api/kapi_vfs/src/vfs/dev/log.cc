#include "kapi/vfs/dev/log.h"

#include "klogger/klogger.h"

namespace kapi::vfs::dev {

namespace {

constexpr const char* kTarget = "kapi::vfs::dev::log";

bool is_trailing_space(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

// The length of the well-formed UTF-8 sequence at s[i..n), or 0 when it is not one; `bad`
// then receives the bytes that one replacement character stands for (the maximal prefix
// of a well-formed sequence, at least 1).
size_t utf8_seq(const uint8_t* s, size_t n, size_t i, size_t* bad) {
  const uint8_t b = s[i];
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
    if (i + k >= n || s[i + k] < lo_k || s[i + k] > hi_k) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

lib::String dev_log_text(lib::Slice<const uint8_t> datagram) {
  size_t n = datagram.size();
  const uint8_t* s = datagram.data();
  while (n > 0 && is_trailing_space(s[n - 1])) --n;
  lib::String out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n;) {
    size_t bad = 0;
    const size_t len = utf8_seq(s, n, i, &bad);
    if (len == 0) {
      out.push_str("\xEF\xBF\xBD");
      i += bad;
      continue;
    }
    const uint8_t b = s[i];
    if (len == 1 && ((b < 0x20 && b != '\t') || b == 0x7F)) {
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.push_str(lib::StrView(esc, 4));
    } else {
      out.push_str(lib::StrView(reinterpret_cast<const char*>(s + i), len));
    }
    i += len;
  }
  return out;
}

void log_datagram(lib::Slice<const uint8_t> datagram) {
  if (!klogger::enabled(klogger::Level::Info)) return;
  const lib::String text = dev_log_text(datagram);
  KLOG_INFO(kTarget, "{}", text);
}

}  // namespace kapi::vfs::dev
