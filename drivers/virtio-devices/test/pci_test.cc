/*
 * Checks PciRoot against a FakeBus whose registers each test sets up directly. Access goes through
 * a FakeCam holding a pointer to that bus, so changes made through the FakeFunction reference are
 * seen by the root, and its writes can be inspected the same way. The cases cover enumeration, BAR
 * sizing, the capability list and the command register, including what the root must leave
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

using namespace vtest;
using pci::BarInfo;
using pci::HeaderType;
using pci::MemoryBarType;

TEST(PciTest, EnumerationProbesEveryFunctionAndDecodesIdentity) {
  FakeBus bus;
  auto& f = bus.add({0, 3, 5}, 0x1af4, 0x1041, 0x80);
  f.regs[2] = 0x02000001;
  // Bit 7 of the header byte is not part of the type: 0x81 must decode as type 1, a bridge, while
  // 0x7F is reported as unrecognised 127.
  bus.add({0, 31, 7}, 0x8086, 0x1234, 0x81);
  bus.add({0, 4, 0}, 0x8086, 0x1111, 0x7F);
  pci::PciRoot<FakeCam> root{FakeCam(&bus)};
  auto it = root.enumerate_bus(0);
  std::vector<std::string> seen;
  while (auto found = it.next()) seen.push_back(S(lib::format("{} {}", found->df, found->info)));
  // One read for each of the 256 device and function slots, plus two more for each of the three
  // found: 262.
  EXPECT_EQ(bus.reads, 32u * 8 + 3 * 2);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "00:03.5 1af4:1041 (class 02.00, rev 01) Standard");
  EXPECT_EQ(seen[1], "00:04.0 8086:1111 (class 00.00, rev 00) Unrecognised(127)");
  EXPECT_EQ(seen[2], "00:1f.7 8086:1234 (class 00.00, rev 00) PciPciBridge");
  EXPECT_TRUE(root.enumerate_bus(1).next().is_none());
  EXPECT_EQ(S(lib::format("{:?}", pci::DeviceFunction{0, 31, 3})),
            "DeviceFunction { bus: 0, device: 31, function: 3 }");
}

TEST(PciTest, BarDecodingTable) {
  struct Case {
    const char* name;
    std::function<void(FakeFunction&)> setup;
    uint8_t index;
    lib::Option<BarInfo> want;
  };
  const Case cases[] = {
      {"absent", [](FakeFunction&) {}, 0, lib::None},
      {"mem32 4K", [](FakeFunction& f) { FakeBus::set_mem_bar(f, 1, 0xfebd1000, 0x1000, false); },
       1, BarInfo{BarInfo::Kind::Memory, MemoryBarType::Width32, false, 0xfebd1000, 0x1000}},
      {"mem64 pref 16K slot 4",
       [](FakeFunction& f) { FakeBus::set_mem_bar(f, 4, 0x8'fe00'0000, 0x4000, true, true); }, 4,
       BarInfo{BarInfo::Kind::Memory, MemoryBarType::Width64, true, 0x8'fe00'0000, 0x4000}},
      {"io 32", [](FakeFunction& f) { FakeBus::set_io_bar(f, 0, 0xc040, 0x20); }, 0,
       BarInfo{BarInfo::Kind::IO, MemoryBarType::Width32, false, 0xc040, 0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBus bus;
    auto& f = bus.add({0, 1, 0}, 0x1af4, 0x1042);
    c.setup(f);
    // Sizing has to write to the BAR, so this copy lets the final memcmp prove that every register
    // was put back.
    const FakeFunction before = f;
    pci::PciRoot<FakeCam> root{FakeCam(&bus)};
    auto r = root.bar_info({0, 1, 0}, c.index);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(0, std::memcmp(before.regs, f.regs, sizeof f.regs));
  }
}

TEST(PciTest, BarSizingRestoresRegistersAndCommandOnlyWhenDecoding) {
  for (uint16_t command : {uint16_t(0x0), uint16_t(0x7)}) {
    FakeBus bus;
    auto& f = bus.add({0, 1, 0}, 0x1af4, 0x1042);
    f.regs[1] = command;
    FakeBus::set_mem_bar(f, 5, 0xfe000000, 0x4000, true);  // 64-bit in the last slot
    // Type bits 0b100 mark a 64-bit BAR, whose upper half would need a slot after the last one, so
    // an error is expected.
    f.regs[4 + 5] = 0xfe000004;
    pci::PciRoot<FakeCam> root{FakeCam(&bus)};
    auto r = root.bar_info({0, 1, 0}, 5);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.unwrap_err(), pci::PciError::InvalidBarType);
    EXPECT_EQ(f.regs[9], 0xfe000004u);
    EXPECT_EQ(f.regs[1], command);
    size_t command_writes = 0;
    for (auto& [reg, v] : f.writes) command_writes += reg == 4;
    // With decoding on, the command register is expected to be written twice and to end at its old
    // value; with command 0 it must not be touched.
    EXPECT_EQ(command_writes, command ? 2u : 0u);
  }
}

TEST(PciTest, CapabilityWalkStopsAtBadPointersAndCycles) {
  FakeBus bus;
  auto& f = bus.add({0, 1, 0}, 0x1af4, 0x1042);
  pci::PciRoot<FakeCam> root{FakeCam(&bus)};
  EXPECT_TRUE(root.capabilities({0, 1, 0}).next().is_none());

  FakeBus::add_cap(f, 0x40, 0x11, {0xAA, 0xBB});
  FakeBus::add_cap(f, 0x50, 0x09, {0x10, 0x01});
  // Byte 0x51 is the next pointer of the capability at 0x50. 0x3D lies inside the standard header,
  // below 0x40, so the walk must return both entries and then stop with a warning.
  reinterpret_cast<uint8_t*>(f.regs)[0x51] = 0x3D;
  take_log();
  auto caps = root.capabilities({0, 1, 0});
  std::vector<pci::CapabilityInfo> got;
  while (auto c = caps.next()) got.push_back(*c);
  ASSERT_EQ(got.size(), 2u);
  // The two body bytes read as a little-endian half word: 0xAA, 0xBB gives 0xBBAA.
  EXPECT_EQ(got[0], (pci::CapabilityInfo{0x40, 0x11, 0xBBAA}));
  EXPECT_EQ(got[1], (pci::CapabilityInfo{0x50, 0x09, 0x0110}));
  EXPECT_NE(take_log().find("Invalid next capability offset 0x3d"), std::string::npos);

  // A list that points back at itself ends after 48 entries with one warning.
  reinterpret_cast<uint8_t*>(f.regs)[0x51] = 0x40;
  caps = root.capabilities({0, 1, 0});
  size_t n = 0;
  while (caps.next().is_some()) ++n;
  EXPECT_EQ(n, pci::kMaxCapabilities);
  EXPECT_NE(take_log().find("Invalid next capability offset 0x40"), std::string::npos);
}

TEST(PciTest, CommandRegisterKeepsDefinedBits) {
  FakeBus bus;
  auto& f = bus.add({0, 1, 0}, 0x1af4, 0x1042);
  // With all bits set, whatever is missing from the values read back was masked out by the root.
  f.regs[1] = 0xFFFF'FFFF;
  pci::PciRoot<FakeCam> root{FakeCam(&bus)};
  auto sc = root.get_status_command({0, 1, 0});
  EXPECT_EQ(sc.status, 0xF9B8);
  EXPECT_EQ(sc.command, 0x077F);
  root.set_command({0, 1, 0}, 0xFFFF);
  // FakeCam stores the low 16 bits as given, so the missing bits 7 and 11 to 15 show that
  // set_command masks before it writes.
  EXPECT_EQ(f.regs[1] & 0xFFFF, 0x077Fu);
}
