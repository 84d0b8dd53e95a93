// Self-test of the virtio socket device through the socket layer: a stream to the host
// (context id 2) on port 5000, one line sent, then the close. Ignored without a device.
#include <cstddef>
#include <cstdint>

#include "klogger/klogger.h"
#include "knet/vsock.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kdriver::vsock"

using unittest::TestResult;

namespace {

// The line as a send's source.
class LineSource final : public kio::ReadBuf {
 public:
  explicit LineSource(lib::Bytes b) : b_(b) {}
  kerrno::KResult<size_t> read(lib::MutBytes buf) override {
    const size_t n = buf.size() < b_.size() - used_ ? buf.size() : b_.size() - used_;
    for (size_t i = 0; i < n; ++i) buf[i] = b_[used_ + i];
    used_ += n;
    return n;
  }
  size_t remaining() const override { return b_.size() - used_; }

 private:
  lib::Bytes b_;
  size_t used_ = 0;
};

}  // namespace

UNITTEST(test_virtio_vsock_host_stream) {
  auto cid = knet::vsock::vsock_guest_cid();
  if (cid.is_err()) return TestResult::Ignored;
  static const char kLine[] = "hello from talvex over vsock\n";
  bool sent = false;
  {
    knet::vsock::VsockStreamTransport t;
    const knet::Duration limit{10, 0};
    (void)t.general().set(
        knet::SetSocketOption::of_time(knet::SocketOptionKind::SendTimeout, limit));
    if (t.connect({2, 5000}).is_ok()) {
      LineSource src({reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1});
      auto n = t.send(src, 0);
      sent = n.is_ok() && *n == sizeof kLine - 1 && t.shutdown(knet::Shutdown::Both).is_ok();
    }
  }
  (void)klogger::print_fmt("vsock: guest cid {}, stream to cid 2 port 5000: {}\n", *cid,
                           sent ? "sent" : "failed");
  UT_ASSERT(sent);
  return TestResult::Ok;
}
