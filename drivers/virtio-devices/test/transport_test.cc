/*
 * Checks the virtio PCI transport and the helpers above it against fakes instead of hardware. In
 * the PCI tests, a fake configuration space describes register regions that lie in ordinary heap
 * memory, so a test plays the device by writing bytes there and reads back what the transport
 * wrote. Negotiation and consistent reads run on a plain fake transport with switches for
 * misbehaviour. The HAL state and the log are shared between tests, so they are reset or drained
 * before a test relies on them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fakes.h"
#include "virtio_devices/blk.h"
#include "virtio_devices/gpu.h"
#include "virtio_devices/pci_transport.h"
#include "virtio_devices/socket.h"

using namespace vtest;
using Pci = PciTransport<FakeHal, FakeCam>;
using E = VirtioPciError::Kind;

namespace {

// A modern virtio function whose regions live in a 16 KiB 64-bit BAR 4 on the host heap.
struct Device {
  FakeBus bus;
  FakeFunction* f;
  uint8_t* bar;
  DeviceFunction df{0, 4, 0};
  explicit Device(uint16_t id = 0x1042) {
    // Aligned to its own size because the low bits of a BAR register hold flags and size
    // information, not address bits.
    bar = static_cast<uint8_t*>(std::aligned_alloc(0x4000, 0x4000));
    std::memset(bar, 0, 0x4000);
    f = &bus.add(df, 0x1af4, id);
    // At 0x80 bytes this BAR is larger than the 0x40 the "io bar" case asks for, so that case
    // fails on the kind of BAR and not on its range.
    FakeBus::set_io_bar(*f, 0, 0xc000, 0x80);
    FakeBus::set_mem_bar(*f, 4, reinterpret_cast<uint64_t>(bar), 0x4000, true, true);
  }
  ~Device() { std::free(bar); }
  // Gives each region its own 4 KiB page of the BAR, so a stray write shows up in the wrong page.
  // The device configuration is just 12 bytes long, which the bounds checks on config reads depend
  // on.
  void standard_caps(uint32_t multiplier = 4) {
    FakeBus::add_virtio_cap(*f, 0x40, CAP_COMMON_CFG, 4, 0x0000, 0x1000);
    FakeBus::add_virtio_cap(*f, 0x54, CAP_ISR_CFG, 4, 0x1000, 0x1000);
    FakeBus::add_virtio_cap(*f, 0x64, CAP_DEVICE_CFG, 4, 0x2000, 12);
    FakeBus::add_virtio_cap(*f, 0x74, CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, multiplier);
  }
  lib::Result<Pci, VirtioPciError> make() {
    pci::PciRoot<FakeCam> root{FakeCam(&bus)};
    return Pci::create(root, df);
  }
};

}  // namespace

// Modern ids are 0x1040 plus the virtio device type, so 0x1042 is type 2, block. 0x1001 is the
// older transitional id for the same type, and 0x1040 would be type 0, which is no device.
TEST(TransportTest, DeviceTypesFromPciIds) {
  const std::pair<uint16_t, lib::Option<DeviceType>> cases[] = {
      {0x1041, DeviceType::Network}, {0x1042, DeviceType::Block},
      {0x1050, DeviceType::GPU},     {0x1052, DeviceType::Input},
      {0x1053, DeviceType::Socket},  {0x1045, DeviceType::MemoryBalloon},
      {0x1001, DeviceType::Block},   {0x104E, lib::None},
      {0x1040, lib::None},           {0x1006, lib::None}};
  for (auto& [id, want] : cases) EXPECT_EQ(device_type(id), want) << std::hex << id;
}

TEST(TransportTest, ConstructionErrors) {
  struct Case {
    const char* name;
    std::function<void(Device&)> setup;
    VirtioPciError want;
  };
  // Register 0 holds the vendor in its low half and the device in its high half: 0x10428086 is
  // device 0x1042 of vendor 0x8086. In "past the BAR", 0x3FF0 + 0x100 = 0x40F0 exceeds the 0x4000
  // bytes there are.
  const Case cases[] = {
      {"vendor", [](Device& d) { d.f->regs[0] = 0x10428086; }, {E::InvalidVendorId, 0x8086}},
      {"device id", [](Device& d) { d.f->regs[0] = 0x104E1af4; }, {E::InvalidDeviceId, 0x104E}},
      {"no common", [](Device&) {}, {E::MissingCommonConfig}},
      {"short notify cap",
       [](Device& d) {
         FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 4, 0, 0x1000);
         // The final 16 is the capability's length: the multiplier sits after those 16 bytes, so a
         // notify capability this short counts as missing. The ISR capability is absent too, which
         // pins that notify is checked first.
         FakeBus::add_virtio_cap(*d.f, 0x54, CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, 4, 16);
       },
       {E::MissingNotifyConfig}},
      {"odd multiplier", [](Device& d) { d.standard_caps(3); }, {E::InvalidNotifyOffMultiplier, 3}},
      {"no isr",
       [](Device& d) {
         FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 4, 0, 0x1000);
         FakeBus::add_virtio_cap(*d.f, 0x54, CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, 4);
       },
       {E::MissingIsrConfig}},
      {"common too short",
       [](Device& d) { FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 4, 0, 48); },
       {E::BarOffsetOutOfRange}},
      {"past the BAR",
       [](Device& d) { FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 4, 0x3FF0, 0x100); },
       {E::BarOffsetOutOfRange}},
      {"io bar",
       [](Device& d) { FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 0, 0, 0x40); },
       {E::UnexpectedIoBar}},
      {"bar at 0",
       [](Device& d) {
         // The error carries the number of the BAR at fault, here 2, so a different BAR from the
         // usual 4 is used.
         FakeBus::set_mem_bar(*d.f, 2, 0, 0x4000, false);
         FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 2, 0, 0x40);
       },
       {E::BarNotAllocated, 2}},
      {"bar outside device memory",
       [](Device& d) {
         d.standard_caps();
         // The capabilities are all valid here; the refusal comes from the HAL, which rejects the
         // BAR's address.
         hal_state().mmio_refuse_from = reinterpret_cast<uint64_t>(d.bar);
       },
       {E::BarNotAllocated, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_hal();
    // A fresh device for each case, since capabilities added by one would otherwise still be found
    // by the next.
    Device d;
    c.setup(d);
    auto t = d.make();
    ASSERT_TRUE(t.is_err());
    EXPECT_EQ(t.unwrap_err(), c.want);
    // Construction writes nothing but BAR sizing: the device status stays untouched.
    EXPECT_EQ(d.bar[common_cfg::DEVICE_STATUS], 0);
  }
  // The last case leaves `mmio_refuse_from` set, which would make later tests fail to map their
  // BARs.
  reset_hal();
}

TEST(TransportTest, RegistersFeaturesNotifyAndConfig) {
  reset_hal();
  Device d;
  d.standard_caps();
  // Two common configurations: the first is used.
  FakeBus::add_virtio_cap(*d.f, 0x88, CAP_COMMON_CFG, 4, 0x800, 0x100);
  // The second common capability maps offset 0x800, so the register checks at the start of the BAR
  // would fail if it were chosen.
  auto made = d.make();
  ASSERT_TRUE(made.is_ok());
  // Declared after `d` and so destroyed before it: dropping a transport writes the status
  // register, which lies in the memory `~Device` frees.
  Pci t = std::move(*made);
  EXPECT_EQ(t.device_type(), DeviceType::Block);

  uint32_t words[2] = {(1u << 24) | (1u << 27) | (1u << 28) | (1u << 29), 1};
  // The fake register file cannot switch on the select register: check each half.
  std::memcpy(d.bar + common_cfg::DEVICE_FEATURE, &words[0], 4);
  EXPECT_EQ(t.read_device_features() & 0xFFFFFFFF, words[0]);
  t.write_driver_features(0x1'0000'0000);
  // The select register keeps the last value written, so 1 shows that the high half of the
  // features went out last.
  EXPECT_EQ(d.bar[common_cfg::DRIVER_FEATURE_SELECT], 1);

  // queue_notify_off 2 × multiplier 4: the index lands at byte 8 of the region.
  d.bar[common_cfg::QUEUE_NOTIFY_OFF] = 2;
  t.notify(3);
  uint16_t cell;
  std::memcpy(&cell, d.bar + 0x3000 + 8, 2);
  EXPECT_EQ(cell, 3);
  // A queue's offset is kept at queue_set: a later change by the device does not move it.
  ASSERT_TRUE(t.queue_set(1, 16, 0x1000, 0x2000, 0x3000).is_ok());
  std::memset(d.bar + 0x3000, 0, 0x1000);
  d.bar[common_cfg::QUEUE_NOTIFY_OFF] = 0xFF;
  d.bar[common_cfg::QUEUE_NOTIFY_OFF + 1] = 0xFF;
  t.notify(1);
  std::memcpy(&cell, d.bar + 0x3000 + 8, 2);
  EXPECT_EQ(cell, 1);
  // An offset past the region: queue_set refuses, notify drops the write.
  std::memset(d.bar + 0x3000, 0, 0x1000);
  // 0xFFFF × 4 = 0x3FFFC, far beyond the 0x1000 bytes of the notify region.
  d.bar[common_cfg::QUEUE_NOTIFY_OFF] = 0xFF;
  d.bar[common_cfg::QUEUE_NOTIFY_OFF + 1] = 0xFF;
  // The fake has one enable register for all queues, so the value left by the successful
  // `queue_set` is cleared; a zero afterwards then proves the refusal came before enabling.
  d.bar[common_cfg::QUEUE_ENABLE] = 0;
  EXPECT_EQ(t.queue_set(0, 16, 0x1000, 0x2000, 0x3000).unwrap_err(), Error::IoError);
  EXPECT_EQ(d.bar[common_cfg::QUEUE_ENABLE], 0);
  t.notify(0);
  for (size_t i = 0; i < 0x1000; ++i) ASSERT_EQ(d.bar[0x3000 + i], 0);
  take_log();

  // Four bytes at 8 end exactly at the region's 12, the last read that fits; at 12 they would end
  // at 16.
  EXPECT_TRUE(t.read_config_space<uint32_t>(8).is_ok());
  EXPECT_EQ(t.read_config_space<uint32_t>(12).unwrap_err(), Error::ConfigSpaceTooSmall);

  d.bar[common_cfg::DEVICE_STATUS] = 15;
  { Pci dropped = std::move(t); }
  EXPECT_EQ(d.bar[common_cfg::DEVICE_STATUS], 0);  // released: reset
}

TEST(TransportTest, ConfigSpaceMissingWithoutDeviceCapability) {
  reset_hal();
  Device d;
  FakeBus::add_virtio_cap(*d.f, 0x40, CAP_COMMON_CFG, 4, 0, 0x1000);
  FakeBus::add_virtio_cap(*d.f, 0x54, CAP_NOTIFY_CFG, 4, 0x3000, 0x1000, 4);
  FakeBus::add_virtio_cap(*d.f, 0x68, CAP_ISR_CFG, 4, 0x1000, 0x1000);
  auto t = d.make();
  ASSERT_TRUE(t.is_ok());
  // The device configuration is optional: construction succeeds without it, and only reading it
  // fails.
  EXPECT_EQ(t->read_config_space<uint32_t>(0).unwrap_err(), Error::ConfigSpaceMissing);
}

TEST(TransportTest, NegotiationStatusSequenceAndRefusals) {
  {
    FakeTransport t;
    t.device_features = feature::RING_EVENT_IDX | feature::VERSION_1;
    auto n = begin_init(t, Feature::from_bits_truncate(feature::VERSION_1));
    ASSERT_TRUE(n.is_ok());
    // Only bits both offered and supported survive, so RING_EVENT_IDX is not accepted although the
    // device has it.
    EXPECT_EQ(n->bits(), feature::VERSION_1);
    EXPECT_EQ(t.driver_features, feature::VERSION_1);
    finish_init(t);
    // 0 resets, 3 is ACKNOWLEDGE and DRIVER, 11 adds FEATURES_OK (8), and 15 adds DRIVER_OK (4),
    // which `finish_init` writes once setup is over.
    EXPECT_EQ(t.status_writes, (std::vector<uint32_t>{0, 3, 11, 15}));
  }
  {
    FakeTransport t;
    t.refuse_features = true;
    auto n = begin_init(t, Feature::from_bits_truncate(feature::VERSION_1));
    EXPECT_EQ(n.unwrap_err(), Error::Unsupported);
    EXPECT_TRUE(t.status & status::FAILED);
  }
  {
    FakeTransport t;
    t.endless_reset = true;
    // Drained first, so the message found below can only come from this `begin_init`.
    take_log();
    auto n = begin_init(t, Feature::from_bits_truncate(feature::VERSION_1));
    EXPECT_EQ(n.unwrap_err(), Error::IoError);
    // Nothing follows the reset request, not even FAILED, while the reset is incomplete.
    EXPECT_EQ(t.status_writes, (std::vector<uint32_t>{0}));
    EXPECT_NE(take_log().find("did not complete its reset"), std::string::npos);
  }
  EXPECT_EQ(S(lib::format(
                "{:?}", Feature::from_bits_truncate(feature::VERSION_1 | feature::RING_EVENT_IDX))),
            "Feature(RING_EVENT_IDX | VERSION_1)");
  EXPECT_EQ(S(lib::format("{:?}", Feature())), "Feature(0x0)");
}

// A device's feature set knows its own bits and the common ones, named in that order; an
// unknown bit is dropped.
TEST(TransportTest, DeviceFeatureSetsNameTheirOwnAndTheCommonBits) {
  const uint64_t all = ~0ull;
  // In the first case bit 5 is RO and is kept, while bit 3 is not a known block feature and
  // vanishes.
  struct Case {
    std::string got, want;
  } cases[] = {
      {S(lib::format(
           "{:?}", BlkFeature::from_bits_truncate((1ull << 5) | feature::VERSION_1 | (1ull << 3)))),
       "BlkFeature(RO | VERSION_1)"},
      {S(lib::format(
           "{:?}", GpuFeature::from_bits_truncate(GpuFeature::EDID | feature::NOTIFICATION_DATA))),
       "Features(EDID | NOTIFICATION_DATA)"},
      {S(lib::format("{:?}", SocketFeature::from_bits_truncate(1 | feature::NOTIFY_ON_EMPTY))),
       "Feature(STREAM | NOTIFY_ON_EMPTY)"},
      {S(lib::format("{:?}", Feature::from_bits_truncate(all))),
       "Feature(NOTIFY_ON_EMPTY | ANY_LAYOUT | RING_INDIRECT_DESC | RING_EVENT_IDX | UNUSED | "
       "VERSION_1 | ACCESS_PLATFORM | RING_PACKED | IN_ORDER | ORDER_PLATFORM | SR_IOV | "
       "NOTIFICATION_DATA)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(BlkFeature::known(), 0x7f'7901'fef7ull);
  EXPECT_EQ(SocketFeature::known(), 0x7f'7900'0003ull);
  // The common bits are 24, 27 to 30 and 32 to 38, twelve in all, matching the twelve names above.
  // The other two masks are these plus the device's own low bits, for sockets 0 and 1.
  EXPECT_EQ(Feature::known(), 0x7f'7900'0000ull);
}

TEST(TransportTest, ReadConsistentRetriesThenGivesUp) {
  FakeTransport t;
  int calls = 0;
  t.generation_changes = 1;
  auto r = read_consistent(t, [&]() -> VResult<int> { return ++calls; });
  // The generation changes once, so the first value is thrown away and the closure runs again,
  // returning 2.
  EXPECT_EQ(*r, 2);
  t.generation_changes = 1 << 30;
  take_log();
  // The closure returns the same value each time, yet the read is refused: consistency is judged
  // by the generation, not by comparing values, and the retries are bounded.
  auto never = read_consistent(t, [&]() -> VResult<int> { return 0; });
  EXPECT_EQ(never.unwrap_err(), Error::IoError);
  EXPECT_NE(take_log().find("keeps changing"), std::string::npos);
}
