/*
 * Fetches an attestation report for a user program through one ioctl. The caller's request is
 * copied into a zeroed kernel page, the firmware is given that page's physical address, and the
 * report is copied back once the sealing key has been wiped. The caller's buffer is written only
 * in that last step, so every earlier error leaves it as it was.
 */
#include "kapi/vfs/dev/csv_guest.h"

#include <new>

#include "csv_firmware/csv_firmware.h"
#include "kapi/user_buf.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"

namespace kapi::vfs::dev {

namespace {

constexpr const char* kTarget = "kapi::vfs::dev::csv_guest";

// One zeroed, page-aligned 4 KiB page, freed on every path.
class Page {
 public:
  Page()
      : p_(static_cast<uint8_t*>(operator new(csv_guest::MAX_LEN, std::align_val_t(4096),
                                              std::nothrow))) {
    if (p_ != nullptr)
      for (size_t i = 0; i < csv_guest::MAX_LEN; ++i) p_[i] = 0;
  }
  ~Page() {
    // Storage from the aligned operator new has to go back through the aligned operator delete.
    if (p_ != nullptr) operator delete(p_, std::align_val_t(4096));
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_;
};

// Fifteen characters plus the terminating NUL fill the array, so the comparison in ioctl covers
// the NUL too.
constexpr char kMarker[16] = "ATTESTATION_EXT";

}  // namespace

KResult<size_t> CsvGuestDevice::ioctl(uint32_t cmd, size_t arg) {
  using namespace csv_guest;
  KLOG_DEBUG(kTarget, "csv-guest: ioctl cmd={:#x}, arg={:#x}", cmd, arg);
  if (cmd != CSV_GET_REPORT) {
    KLOG_DEBUG_RATELIMITED(kTarget, "csv-guest: unsupported ioctl cmd={:#x}", cmd);
    return lib::Err(KErrorKind::InvalidInput);
  }
  const CsvReportReq req = TRY(kapi::mm::UserConstPtr<CsvReportReq>(arg).get_as_ref());
  const size_t len = req.len;
  if (len == 0 || len > MAX_LEN) {
    KLOG_DEBUG_RATELIMITED(kTarget, "csv-guest: invalid buffer length: {}", len);
    return lib::Err(KErrorKind::InvalidInput);
  }
  Page page;
  if (page.get() == nullptr) return lib::Err(KErrorKind::NoMemory);
  if (len < MIN_LEN) {
    KLOG_WARN_RATELIMITED(kTarget,
                          "csv-guest: buffer too small for legacy attestation request: {} (min {})",
                          len, MIN_LEN);
    return lib::Err(KErrorKind::InvalidInput);
  }
  // Only the request part is read from the user; any bytes of the page beyond it stay zero until
  // the firmware call.
  const size_t in = len < REQUEST_LEN ? len : REQUEST_LEN;
  {
    osvm::MemImpl vm;
    if (vm.read_mem(req.report_address, page.get(), in).is_err())
      return lib::Err(KErrorKind::BadAddress);
  }
  if (len >= REQUEST_LEN) {
    bool marked = true;
    for (size_t i = 0; i < sizeof(kMarker); ++i)
      if (page.get()[MARKER_OFFSET + i] != uint8_t(kMarker[i])) marked = false;
    // The marker affects logging only; marked and unmarked requests take the same path from here.
    if (marked) KLOG_DEBUG(kTarget, "csv-guest: extension-aware attestation request detected");
  }
  // The buffer lies within a single aligned page, so translating its first address is enough for
  // all len bytes.
  const uint64_t pa = kplat::memory::v2p(memaddr::VirtAddr(uintptr_t(page.get()))).raw();
  KLOG_DEBUG(kTarget, "csv-guest: hypercall pa={:#x}, len={}", pa, len);
  const int64_t answer = csv_firmware::firmware().attestation_request(pa, len);
  if (answer != 0) {
    KLOG_WARN_RATELIMITED(kTarget, "csv-guest: hypercall failed with error: {}", answer);
    return lib::Err(KErrorKind::Io);
  }
  // The sealing key never leaves the kernel.
  for (size_t i = SEALING_KEY_OFFSET; i < SEALING_KEY_OFFSET + SEALING_KEY_LEN && i < len; ++i)
    page.get()[i] = 0;
  TRY(kapi::mm::UserPtr<uint8_t>(req.report_address).write_slice(page.get(), len));
  KLOG_INFO(kTarget, "csv-guest: attestation report retrieved successfully");
  return size_t(0);
}

}  // namespace kapi::vfs::dev
