// Self-tests of the virtio input adapter over a mock transport (device type Input) and a
// mock DMA interface that hands the device the buffers themselves.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "display/display.h"
#include "input/input.h"
#include "kdriver/kdriver.h"
#include "lib/alloc.h"
#include "mock_hal.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kdriver::input"

using unittest::TestResult;

namespace {

using kdriver_selftest::MockHal;

// An input device whose 136-byte configuration space stays all zero.
struct MockTransport {
  uint32_t status = 0;
  uint8_t config[136] = {};
  bool queues[2] = {};
  bool* reset_seen = nullptr;

  MockTransport() = default;
  MockTransport(MockTransport&& o) noexcept : status(o.status), reset_seen(o.reset_seen) {
    o.reset_seen = nullptr;
  }
  ~MockTransport() {
    if (reset_seen != nullptr) *reset_seen = true;
  }

  virtio_devices::DeviceType device_type() const { return virtio_devices::DeviceType::Input; }
  uint64_t read_device_features() { return virtio_devices::feature::VERSION_1; }
  void write_driver_features(uint64_t) {}
  uint32_t max_queue_size(uint16_t) { return 64; }
  virtio_devices::VResult<void> queue_set(uint16_t q, uint32_t, uint64_t, uint64_t, uint64_t) {
    queues[q] = true;
    return lib::Ok();
  }
  void queue_unset(uint16_t) {}
  bool queue_used(uint16_t q) { return queues[q]; }
  void notify(uint16_t) {}
  uint32_t get_status() { return status; }
  void set_status(uint32_t s) { status = s; }
  uint32_t ack_interrupt() { return 0; }
  uint32_t read_config_generation() { return 0; }
  template <class T>
  virtio_devices::VResult<T> read_config_space(size_t off) {
    if (off + sizeof(T) > sizeof config)
      return lib::Err(virtio_devices::Error::ConfigSpaceTooSmall);
    T v;
    __builtin_memcpy(&v, config + off, sizeof v);
    return v;
  }
  template <class T>
  virtio_devices::VResult<void> write_config_space(size_t, T) {
    return lib::Ok();  // the device answers nothing: size stays 0
  }
};

using MockInput = virtio::VirtIoInputDev<MockHal, MockTransport>;

}  // namespace

// All-zero configuration: the identifier query reports size 0, so the adapter is refused
// and the device reset.
UNITTEST(test_virtio_input_init_failure) {
  bool reset = false;
  MockTransport t;
  t.reset_seen = &reset;
  auto dev = MockInput::try_new(std::move(t));
  UT_ASSERT(dev.is_err());
  UT_ASSERT_EQ(dev.unwrap_err(), driver_base::DriverError::Io);
  UT_ASSERT(reset);
  return TestResult::Ok;
}

// The adapters may move between tasks: they own everything they use (checked when built).
static_assert(std::is_nothrow_move_constructible_v<kdriver::InputDev>);
static_assert(input::InputDriverOps<kdriver::InputDev>);
static_assert(std::is_nothrow_move_constructible_v<kdriver::GpuDev>);
static_assert(display::DisplayDriverOps<kdriver::GpuDev>);

UNITTEST(test_virtio_input_traits) { return TestResult::Ok; }
