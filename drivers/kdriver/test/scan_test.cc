/*
 * Runs the PCI device scan against a fake bus in memory and judges it by the log text, the
 * configuration registers and the block device's own registers. The scan test lays out the bus,
 * probes it into a device container, then releases the container and checks that the device was
 * reset and its pages freed. A shorter test pins the order in which a container hands devices out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../../virtio-devices/test/fakes.h"
#include "kdriver/devices.h"

// Spreads the pins over inputs 20 to 23: device 4 with pin 1 gives 20 + (4 + 1 - 1) % 4 = 20. When
// it returns false, `*input` is left untouched.
extern "C" bool __PciIntx_route(uint8_t bus, uint8_t device, uint8_t, uint8_t pin, uint8_t,
                                size_t* input) {
  if (bus != 0 || pin < 1 || pin > 4) return false;
  *input = 20 + (device + pin - 1) % 4;
  return true;
}

using namespace vtest;

namespace {

using All = kdriver::AllDevicesOf<FakeHal, FakeCam>;

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

}  // namespace

TEST(ScanTest, FakeBusWithBridgeConsoleUnplacedBarAndBlockDevice) {
  reset_hal();
  klogger::set_log_level("debug");
  FakeBus bus;
  auto& host = bus.add({0, 0, 0}, 0x8086, 0x29c0);
  auto& bridge = bus.add({0, 1, 0}, 0x8086, 0x244e, 0x01);
  auto& console = bus.add({0, 2, 0}, 0x1af4, 0x1003);
  FakeBus::set_io_bar(console, 0, 0xc000, 0x20);
  auto& unplaced = bus.add({0, 3, 0}, 0x1af4, 0x1041);
  // Address 0 stands for a BAR nobody placed; the scan must report it and still reach the block
  // device behind it.
  FakeBus::set_mem_bar(unplaced, 0, 0, 0x4000, false);

  // The heap pointer itself becomes the BAR address, so it is aligned to the BAR's size, which
  // keeps the low flag bits clear.
  auto* bar = static_cast<uint8_t*>(std::aligned_alloc(0x4000, 0x4000));
  std::memset(bar, 0, 0x4000);
  auto& blk = bus.add({0, 4, 0}, 0x1af4, 0x1042);
  FakeBus::set_mem_bar(blk, 4, reinterpret_cast<uint64_t>(bar), 0x4000, true, true);
  blk.regs[0x3C / 4] = 0x1FF;  // pin INTA, line 0xFF
  FakeBus::add_virtio_cap(blk, 0x40, CAP_COMMON_CFG, 4, 0x0000, 0x1000);
  FakeBus::add_virtio_cap(blk, 0x54, CAP_ISR_CFG, 4, 0x1000, 0x1000);
  FakeBus::add_virtio_cap(blk, 0x64, CAP_DEVICE_CFG, 4, 0x2000, 0x100);
  FakeBus::add_virtio_cap(blk, 0x74, CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, 4);
  bar[common_cfg::DEVICE_FEATURE] = 1;  // VERSION_1 (both halves read this word)
  bar[common_cfg::QUEUE_SIZE] = 16;
  bar[0x2000] = 0x80;  // capacity 128 sectors
  // Drops what was logged so far, so the text checked below comes from the scan.
  take_log();

  {
    // Scoped so that the container is released before the final checks and while `bar` is still
    // allocated.
    All all;
    virtio_devices::pci::PciRoot<FakeCam> root{FakeCam(&bus)};
    kdriver::probe_bus_devices<FakeHal, FakeCam>(root, all);
    kdriver::log_summary(all);
    const std::string log = take_log();
    EXPECT_TRUE(has(log, "PCI 00:01.0: 8086:244e (class 00.00, rev 00) PciPciBridge"));
    EXPECT_EQ(bridge.regs[1], 0u);           // neither enabled nor probed
    // Command register bits 0 to 2: I/O space, memory space and bus mastering.
    EXPECT_EQ(host.regs[1] & 0x7, 0x7u);     // enabled
    EXPECT_EQ(console.regs[1] & 0x7, 0x7u);  // enabled, not registered
    EXPECT_TRUE(has(log,
                    "failed to enable PCI device at 00:03.0(1af4:1041 (class 00.00, rev 00) "
                    "Standard): NoMemory"));
    EXPECT_TRUE(has(log, "  BAR 0: IO  [0xc000, 0xc020)"));
    EXPECT_TRUE(has(log, " 64bit pref"));
    EXPECT_TRUE(has(log, "Interrupt Line not assigned (0xff)"));
    // 128 sectors of 512 bytes are 65536 bytes.
    EXPECT_TRUE(has(log, "found a block device of size 64KB"));
    EXPECT_TRUE(has(log, "registered a new Block device at 00:04.0: \"virtio-blk\""));
    EXPECT_TRUE(has(log, "number of block devices: 1"));
    EXPECT_TRUE(has(log, "  block device 0: \"virtio-blk\""));
    ASSERT_EQ(all.block.len(), 1u);
    EXPECT_EQ(all.block.at(0).num_blocks(), 128u);
    // 1 + 2 + 4 + 8: ACKNOWLEDGE, DRIVER, DRIVER_OK and FEATURES_OK.
    EXPECT_EQ(bar[common_cfg::DEVICE_STATUS], 15);
    EXPECT_TRUE(all.block.at(0).irq().is_none());
  }
  // Releasing the container reset the device and freed its rings.
  EXPECT_EQ(bar[common_cfg::DEVICE_STATUS], 0);
  EXPECT_EQ(hal_state().live_pages, 0u);
  std::free(bar);
}

TEST(ScanTest, ContainerTakesTheLastFound) {
  kdriver::DeviceContainer<int> c;
  EXPECT_TRUE(c.take_one().is_none());
  c.push(1);
  c.push(2);
  c.push(3);
  EXPECT_EQ(*c.take_one(), 3);
  EXPECT_EQ(*c.take_one(), 2);
  EXPECT_EQ(*c.take_one(), 1);
  EXPECT_TRUE(c.is_empty());
}
