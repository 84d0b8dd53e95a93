/*
 * Copies a log text from user memory, checks all of it as UTF-8 and logs its beginning. tee_log
 * reads up to LOG_TEXT_MAX bytes into one buffer and passes any remainder through a second. One
 * Utf8Stream is fed the pieces in order, so a character split between two of them is still checked
 * as one. Only after that check does tee_log_text escape the control characters for the log.
 */
#include "tee_kernel/tee_generic.h"

#include "klogger/klogger.h"
#include "tee_kernel/user_access.h"

namespace tee_kernel {

// Can be called piece by piece, as the bytes still due and their allowed range are kept between
// calls. Only the first byte after a lead can have a narrowed range: after E0 it must be A0 to BF,
// so the overlong E0 80 80 is refused.
void Utf8Stream::feed(lib::Bytes b) {
  for (size_t i = 0; i < b.size() && !bad_; ++i) {
    const uint8_t c = b[i];
    if (need_ != 0) {
      if (c < lo_ || c > hi_) bad_ = true;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      continue;
    }
    if (c < 0x80) continue;
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need_ = 2;
      if (c == 0xE0) lo_ = 0xA0;
      if (c == 0xED) hi_ = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need_ = 3;
      if (c == 0xF0) lo_ = 0x90;
      if (c == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
    } else {
      bad_ = true;
    }
  }
}

TeeResult<lib::String> tee_log_text(lib::Bytes text, bool more) {
  static constexpr char HEX[] = "0123456789abcdef";
  lib::String out;
  if (out.try_reserve(text.size() + (more ? 3 : 0)).is_err())
    return lib::Err(TeeError::OutOfMemory);
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const uint8_t c = end ? 0 : text[i];
    // Tabs pass, but a newline becomes "\x0a", so one text cannot start a second log line. The
    // extra round at the end copies the last run.
    if (!end && !((c < 0x20 && c != '\t') || c == 0x7F)) continue;
    const lib::StrView plain(reinterpret_cast<const char*>(text.data()) + run, i - run);
    if (out.try_push_str(plain).is_err()) return lib::Err(TeeError::OutOfMemory);
    if (!end) {
      const char esc[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
      if (out.try_push_str(lib::StrView(esc, 4)).is_err()) return lib::Err(TeeError::OutOfMemory);
    }
    run = i + 1;
  }
  if (more && out.try_push_str("...").is_err()) return lib::Err(TeeError::OutOfMemory);
  return out;
}

TeeResult<void> tee_log(uint64_t buf, uint64_t len) {
  KLOG_INFO(TEE_GENERIC_TARGET, "TEE log syscall invoked with len: {}", len);
  const size_t head_len = len < LOG_TEXT_MAX ? size_t(len) : LOG_TEXT_MAX;
  user_access::KernelBuf head = TRY(user_access::bb_alloc(head_len));
  TRY(user_access::copy_from_user(head.as_slice(), buf, head_len));
  Utf8Stream utf8;
  utf8.feed(head.as_slice());
  if (len > head_len) {
    // The rest is only checked: it passes through one piece-sized buffer.
    user_access::KernelBuf piece = TRY(user_access::bb_alloc(LOG_TEXT_MAX));
    for (uint64_t done = head_len; done < len;) {
      const size_t n = len - done < LOG_TEXT_MAX ? size_t(len - done) : LOG_TEXT_MAX;
      if (buf + done < buf) return lib::Err(TeeError::BadParameters);
      TRY(user_access::copy_from_user(piece.as_slice(), buf + done, n));
      utf8.feed(piece.as_slice().slice_to(n));
      done += n;
    }
  }
  if (!utf8.ok()) return lib::Err(TeeError::BadParameters);
  size_t shown = head_len;
  if (len > head_len) {
    // A cut text ends on a character boundary: a last character that runs past the head
    // is left out.
    size_t k = shown;
    while (k > 0 && shown - k < 3 && (head[k - 1] & 0xC0) == 0x80) --k;
    // If the head ends in E2 82, the lead E2 needs 3 bytes and has 2, so both are dropped.
    if (k > 0) {
      const uint8_t lead = head[k - 1];
      const size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (shown - (k - 1) < need) shown = k - 1;
    }
  }
  // Comes after the checks, so bad text gives the same error at every log level.
  if (!klogger::enabled(klogger::Level::Info)) return lib::Ok();
  const lib::String text = TRY(tee_log_text(head.as_slice().slice_to(shown), len > head_len));
  KLOG_INFO(TEE_GENERIC_TARGET, "TEE Log: {}", text);
  return lib::Ok();
}

}  // namespace tee_kernel
