// The frame-buffer and input front ends over small fake devices that record being released.
// The cells keep their devices for the kernel's life, so what they allocate is not a leak.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../drivers/virtio-devices/test/fakes.h"
#include "fbdevice/fbdevice.h"
#include "inputdev/inputdev.h"
#include "virtio/input.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// Declares a local object, so allocations are exempt from the leak check only until the enclosing
// block ends; it has to stand before the cell is filled.
#define KEPT_FOR_LIFE __lsan::ScopedDisabler kept_for_life
#endif
#endif
#ifndef KEPT_FOR_LIFE
#define KEPT_FOR_LIFE
#endif

using driver_base::DeviceKind;
using driver_base::DevResult;
using driver_base::DriverError;

namespace {

std::vector<int> g_released;  // ids of devices released (reset)

// Move-only, like the adapters; releasing a live one records its id.
class Dev {
 public:
  explicit Dev(int id, const char* name = "virtio-gpu") : id_(id), name_(name) {}
  // The source's id becomes -1 so that only the final holder records a release. `fail_` travels
  // along, so a device set to fail keeps failing inside a cell.
  Dev(Dev&& o) noexcept : id_(o.id_), name_(o.name_), fail_(o.fail_) { o.id_ = -1; }
  Dev& operator=(Dev&&) = delete;
  ~Dev() {
    if (id_ >= 0) g_released.push_back(id_);
  }
  int id() const { return id_; }
  lib::StrView name() const { return name_; }
  lib::Option<size_t> irq() const { return lib::None; }
  bool fail_ = false;

 protected:
  int id_;
  const char* name_;
};

class FakeDisplay : public Dev {
 public:
  using Dev::Dev;
  DeviceKind device_kind() const { return DeviceKind::Display; }
  // The address is derived from the id, so a test can tell which device a cell kept: id 2 gives
  // 0x2000.
  display::DisplayInfo info() const { return {640, 400, uintptr_t(0x1000 * id_), 1'024'000}; }
  DevResult<void> flush() {
    ++flushes;
    if (fail_) return lib::Err(DriverError::Io);
    return lib::Ok();
  }
  int flushes = 0;
};
static_assert(display::DisplayDriverOps<FakeDisplay>);

class FakeInput : public Dev {
 public:
  using Dev::Dev;
  DeviceKind device_kind() const { return DeviceKind::Input; }
  input::InputDeviceId device_id() const { return {}; }
  lib::StrView physical_location() const { return "virtio0/input0"; }
  lib::StrView unique_id() const { return "virtio"; }
  DevResult<bool> get_event_bits(input::EventType, lib::Slice<uint8_t>) { return false; }
  DevResult<input::Event> read_event() { return lib::Err(DriverError::WouldBlock); }
};
static_assert(input::InputDriverOps<FakeInput>);

template <class D>
kdriver::DeviceContainer<D> devices(std::vector<std::pair<int, const char*>> list) {
  // Devices go in list order, so the last entry is the one `take_one` hands out first. The
  // temporaries record no release, having been moved from.
  kdriver::DeviceContainer<D> c;
  for (auto [id, name] : list) c.push(D(id, name));
  return c;
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests search for info lines, which the warn level restored in `TearDown` would hide.
    klogger::set_log_level("info");
    vtest::take_log();
    g_released.clear();
  }
  void TearDown() override { klogger::set_log_level("warn"); }
};

}  // namespace

TEST_F(FrontEndTest, NoFrameBuffer) {
  fbdevice::FrameBufferCell<FakeDisplay> fb;
  fb.init(devices<FakeDisplay>({}));
  // `init` returned before `call_once`, so the cell is still unfilled and `info` must panic.
  EXPECT_FALSE(fb.available());
  const std::string log = vtest::take_log();
  EXPECT_NE(log.find("Initialize framebuffer subsystem..."), std::string::npos);
  EXPECT_NE(log.find("  No framebuffer device found!"), std::string::npos);
  EXPECT_DEATH(fb.info(), "PRIMARY_FB is not initialized");
}

TEST_F(FrontEndTest, TheGpuFoundLastBecomesTheFrameBuffer) {
  KEPT_FOR_LIFE;
  for (size_t count : {1, 2}) {
    g_released.clear();
    fbdevice::FrameBufferCell<FakeDisplay> fb;
    std::vector<std::pair<int, const char*>> list = {{1, "virtio-gpu"}};
    if (count == 2) list.push_back({2, "virtio-gpu"});
    fb.init(devices<FakeDisplay>(list));
    ASSERT_TRUE(fb.available());
    // The other device was released with the container; the kept one is the last.
    EXPECT_EQ(g_released, count == 2 ? std::vector<int>{1} : std::vector<int>{});
    // The ids run from 1 to `count`, so the last device has id `count`: 0x1000 for one device,
    // 0x2000 for two.
    EXPECT_EQ(fb.info().fb_base_vaddr, 0x1000u * count);
    // Each call drops the mutex on return; a guard kept alive would block the second call.
    EXPECT_EQ(fb.info(), fb.info());
    EXPECT_TRUE(fb.flush());
    EXPECT_NE(vtest::take_log().find("  use framebuffer device 0: \"virtio-gpu\""),
              std::string::npos);
    // The once-cell skips the closure, `fresh` stays false and `init` panics. The death check runs
    // in a child process, so this cell and `g_released` are unaffected.
    EXPECT_DEATH(fb.init(devices<FakeDisplay>({{3, "virtio-gpu"}})), "Already initialized");
  }
}

TEST_F(FrontEndTest, AFailedFlushIsFalse) {
  KEPT_FOR_LIFE;
  fbdevice::FrameBufferCell<FakeDisplay> fb;
  auto c = devices<FakeDisplay>({});
  FakeDisplay d(7);
  // Must be set before the move, as the cell gives no access to its device afterwards.
  d.fail_ = true;
  c.push(std::move(d));
  fb.init(std::move(c));
  EXPECT_FALSE(fb.flush());
  // A second failure, rather than a hang, shows that the error path released the mutex.
  EXPECT_FALSE(fb.flush());
}

TEST_F(FrontEndTest, InputDevicesInProbeOrderLoggedLastFirst) {
  KEPT_FOR_LIFE;
  inputdev::InputDevices<FakeInput> none;
  // Dies in a child process, so `none` is still unfilled here and can be initialised next.
  EXPECT_DEATH(none.take_all(), "input DEVICES is not initialized");
  // Unlike the frame buffer, an empty container still fills the cell, with an empty vector, so
  // `take_all` then returns instead of panicking.
  none.init(devices<FakeInput>({}));
  EXPECT_EQ(vtest::take_log().find("registered"), std::string::npos);
  EXPECT_TRUE(none.take_all().is_empty());

  inputdev::InputDevices<FakeInput> cell;
  cell.init(devices<FakeInput>({{1, "QEMU Virtio Keyboard"}, {2, "QEMU Virtio Tablet"}}));
  const std::string log = vtest::take_log();
  const size_t tablet = log.find("  registered a new Input input device: QEMU Virtio Tablet");
  const size_t kbd = log.find("  registered a new Input input device: QEMU Virtio Keyboard");
  ASSERT_NE(tablet, std::string::npos);
  ASSERT_NE(kbd, std::string::npos);
  EXPECT_LT(log.find("Initialize input subsystem..."), tablet);
  // `take_one` yields 2 and then 1, which is the log order; popping that list into a second one
  // reverses it again, giving 1, 2 in `take_all`.
  EXPECT_LT(tablet, kbd);
  EXPECT_TRUE(g_released.empty());
  {
    auto all = cell.take_all();
    ASSERT_EQ(all.len(), 2u);
    EXPECT_EQ(all[0].id(), 1);  // probe order: keyboard, tablet
    EXPECT_EQ(all[1].id(), 2);
    // The first call left an empty vector behind, so this one gets nothing while `all` still owns
    // both devices.
    EXPECT_TRUE(cell.take_all().is_empty());
  }
  // Both were released when `all` went out of scope, which shows that the caller, not the cell,
  // owned them.
  EXPECT_EQ(g_released.size(), 2u);
}

// As at start-up: the input container is moved out of the devices, which are then moved on
// as a whole (their moved-from container with them); the adapter's posted slots stay posted.
TEST_F(FrontEndTest, RealInputAdapterThroughTheFrontEnd) {
  KEPT_FOR_LIFE;
  using RealInput = virtio::VirtIoInputDev<vtest::FakeHal, vtest::FakeTransport>;
  vtest::reset_hal();
  vtest::FakeTransport t(virtio_devices::DeviceType::Input);
  t.device_features = virtio_devices::INPUT_SUPPORTED_FEATURES;
  t.config.assign(136, 0);
  // Plays the device side of a config query: a write to offset 1 sets the size byte at offset 2,
  // to 8 when byte 0 selects 3 (the device ids) and otherwise to 0, meaning no data.
  t.on_config_write = [](vtest::FakeTransport& tr, size_t off) {
    if (off == 1) tr.config[2] = tr.config[0] == 3 ? 8 : 0;
  };
  auto dev = RealInput::try_new(std::move(t));
  ASSERT_TRUE(dev.is_ok());
  // The baseline for the rest of the test: moving the adapter through containers, vectors and the
  // cell must leave this count at 32.
  EXPECT_EQ(vtest::hal_state().live_bounces, 32u);
  kdriver::DeviceContainer<RealInput> c;
  c.push(std::move(*dev));
  EXPECT_EQ(vtest::hal_state().live_bounces, 32u);
  auto moved = std::move(c);
  { auto rest = std::move(c); }
  inputdev::InputDevices<RealInput> cell;
  cell.init(std::move(moved));
  EXPECT_EQ(vtest::hal_state().live_bounces, 32u);
  {
    auto all = cell.take_all();
    EXPECT_EQ(vtest::hal_state().live_bounces, 32u);
  }
  // Destroying `all` destroys the adapter, and only then do its 32 buffers go.
  EXPECT_EQ(vtest::hal_state().live_bounces, 0u);
}
