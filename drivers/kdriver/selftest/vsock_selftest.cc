// Self-test of the virtio socket device: a stream to the host (context id 2) on port
// 5000, one line sent, then a shutdown. Ignored without a device.
#include <cstddef>
#include <cstdint>

#include "kdriver/kdriver.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kdriver::vsock"

using driver_base::VsockDriverEvent;
using unittest::TestResult;

UNITTEST(test_virtio_vsock_host_stream) {
  auto dev = kdriver::take_vsock_device();
  if (dev.is_none()) return TestResult::Ignored;
  const driver_base::VsockConnId id{{2, 5000}, 1025};
  bool connected = false;
  if (dev->connect(id).is_ok()) {
    for (int i = 0; i < 1'000'000 && !connected; ++i) {
      auto ev = dev->poll_event();
      if (ev.is_err()) break;
      if (ev->is_some() && (*ev)->conn == id) {
        if ((*ev)->type != VsockDriverEvent::Type::Connected) break;
        connected = true;
      }
      if (!connected) ktask::api::yield_now();
    }
  }
  static const char kLine[] = "hello from talvex over vsock\n";
  const bool sent =
      connected &&
      dev->send(id, {reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1}).is_ok() &&
      dev->disconnect(id, 3).is_ok();
  (void)klogger::print_fmt("vsock: guest cid {}, stream to cid 2 port 5000: {}\n", dev->guest_cid(),
                           sent ? "sent" : "failed");
  kdriver::return_vsock_device(std::move(*dev.take()));
  UT_ASSERT(sent);
  return TestResult::Ok;
}
