// The virtio input driver and its adapter over a fake input device written from the virtio
// 1.x input layout: a 136-byte configuration space answering select / sub-select, and 8-byte
// events written into the posted slots.
#include "virtio/input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../virtio-devices/test/fakes.h"
#include "virtio_devices/input.h"

using namespace vtest;
using driver_base::DriverError;
using InputDev = virtio::VirtIoInputDev<FakeHal, FakeTransport>;

namespace {

struct FakeInput {
  // (select, subsel) -> (reported size, data bytes)
  std::map<std::pair<uint8_t, uint8_t>, std::pair<uint8_t, std::vector<uint8_t>>> answers;

  FakeInput() {
    set_name("QEMU Virtio Keyboard");
    answers[{0x03, 0}] = {8, {0x06, 0, 0xf4, 0x1a, 0x01, 0, 0x01, 0}};  // bus 6, 1af4, 1, 1
    answers[{0x11, 1}] = {3, {0xfe, 0xff, 0x7f}};                       // EV_KEY bits
  }
  void set_name(const std::string& s) {
    answers[{0x01, 0}] = {uint8_t(s.size()), std::vector<uint8_t>(s.begin(), s.end())};
  }
  FakeTransport make() {
    FakeTransport t(DeviceType::Input);
    t.device_features = INPUT_SUPPORTED_FEATURES;
    t.config.assign(136, 0);
    t.on_config_write = [this](FakeTransport& tr, size_t off) {
      if (off != 1) return;  // answers once the sub-select is written
      std::fill(tr.config.begin() + 2, tr.config.end(), 0);
      auto it = answers.find({tr.config[0], tr.config[1]});
      if (it == answers.end()) return;
      tr.config[2] = it->second.first;
      const auto& data = it->second.second;
      std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), 128),
                tr.config.begin() + 8);
    };
    return t;
  }
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hal();
    take_log();
  }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
  // Completes posted chain `c` with an event.
  static void complete(FakeTransport& t, const Chain& c, uint16_t type, uint16_t code,
                       uint32_t value, uint32_t id_override = ~0u) {
    const InputEvent ev{type, code, value};
    std::memcpy(c.bufs[0].p, &ev, sizeof ev);
    t.push_used(0, id_override == ~0u ? c.head : id_override, 8);
  }
};

}  // namespace

TEST_F(InputTest, NamesAndIdentifiers) {
  struct Case {
    std::string name;  // what the device holds
    int size;          // size reported (-1: the name's length)
    std::string expect;
  };
  const std::string n128(128, 'k');
  for (const Case& c :
       {Case{"QEMU Virtio Keyboard", -1, "QEMU Virtio Keyboard"}, Case{n128, -1, n128},
        Case{n128, 129, "<unknown>"}, Case{"", -1, ""}, Case{"\xff\xfe", -1, "<unknown>"},
        Case{std::string("QEMU Virtio Tablet\0", 19), -1, "QEMU Virtio Tablet"}}) {
    FakeInput fake;
    fake.set_name(c.name);
    if (c.size >= 0) fake.answers[{0x01, 0}].first = uint8_t(c.size);
    auto dev = InputDev::try_new(fake.make());
    ASSERT_TRUE(dev.is_ok());
    EXPECT_EQ(std::string(dev->name().data(), dev->name().size()), c.expect);
    EXPECT_EQ(dev->device_id(), (input::InputDeviceId{6, 0x1af4, 1, 1}));
    EXPECT_EQ(dev->physical_location(), lib::StrView("virtio0/input0"));
    EXPECT_EQ(dev->unique_id(), lib::StrView("virtio"));
    EXPECT_EQ(dev->device_kind(), driver_base::DeviceKind::Input);
  }
  // Identifiers of size 6 (and an all-zero configuration space: size 0) are refused.
  for (uint8_t size : {6, 0}) {
    FakeInput fake;
    fake.answers[{0x03, 0}].first = size;
    EXPECT_EQ(InputDev::try_new(fake.make()).unwrap_err(), DriverError::Io);
  }
  FakeTransport none = FakeInput().make();
  none.has_config = false;
  EXPECT_EQ(InputDev::try_new(std::move(none)).unwrap_err(), DriverError::BadState);
}

TEST_F(InputTest, EventBitmaps) {
  FakeInput fake;
  // A bitmap reported as 200 bytes: only the 128 data bytes are copied.
  fake.answers[{0x11, 2}] = {200, std::vector<uint8_t>(128, 0xAB)};
  auto dev = InputDev::try_new(fake.make());
  ASSERT_TRUE(dev.is_ok());
  std::vector<uint8_t> bits(256, 0x11);
  EXPECT_TRUE(*dev->get_event_bits(input::EventType::Key, {bits.data(), bits.size()}));
  EXPECT_EQ(bits[0], 0xfe);
  EXPECT_EQ(bits[2], 0x7f);
  EXPECT_EQ(bits[3], 0x11);
  EXPECT_TRUE(*dev->load_event_bits(2, {bits.data(), bits.size()}));
  EXPECT_EQ(bits[127], 0xAB);
  EXPECT_EQ(bits[128], 0x11);
  // An unsupported type: false, the span untouched.
  std::vector<uint8_t> untouched(16, 0x22);
  EXPECT_FALSE(*dev->load_event_bits(3, {untouched.data(), untouched.size()}));
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0x22));
  // A span shorter than the bitmap takes its length.
  uint8_t one = 0;
  EXPECT_TRUE(*dev->load_event_bits(1, {&one, 1}));
  EXPECT_EQ(one, 0xfe);
}

TEST_F(InputTest, EventSlotsAreRepostedUnderTheirTokens) {
  FakeInput fake;
  auto dev = InputDev::try_new(fake.make());
  ASSERT_TRUE(dev.is_ok());
  FakeTransport& t = dev->inner().transport();
  EXPECT_EQ(t.status, 15u);
  std::vector<Chain> posted = t.take_chains(0);
  ASSERT_EQ(posted.size(), 32u);
  for (uint16_t i = 0; i < 32; ++i) {
    EXPECT_EQ(posted[i].head, i);
    ASSERT_EQ(posted[i].bufs.size(), 1u);
    EXPECT_EQ(posted[i].bufs[0].len, 8u);
    EXPECT_TRUE(posted[i].bufs[0].write);
  }
  EXPECT_EQ(dev->read_event().unwrap_err(), DriverError::WouldBlock);
  // Every token, out of order; each slot comes back under its own token.
  for (uint16_t k = 0; k < 32; ++k) {
    const uint16_t i = uint16_t((k * 7) % 32);
    complete(t, posted[i], 1, uint16_t(30 + i), i);
    auto ev = dev->read_event();
    ASSERT_TRUE(ev.is_ok());
    EXPECT_EQ(*ev, (input::Event{1, uint16_t(30 + i), i}));
    auto again = t.take_chains(0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].head, i);
    posted[i] = again[0];
  }
  EXPECT_EQ(dev->inner().event_queue().num_used(), 32u);
}

TEST_F(InputTest, TokenPastTheSlots) {
  FakeInput fake;
  auto dev = InputDev::try_new(fake.make());
  ASSERT_TRUE(dev.is_ok());
  FakeTransport& t = dev->inner().transport();
  std::vector<Chain> posted = t.take_chains(0);
  // A token past the slots: no event, a warning, nothing read.
  complete(t, posted[0], 1, 30, 1, 40);
  EXPECT_EQ(dev->read_event().unwrap_err(), DriverError::WouldBlock);
  EXPECT_NE(take_log().find("unknown token"), std::string::npos);
}

TEST_F(InputTest, FailedRepostStillReturnsTheEvent) {
  FakeInput fake;
  auto dev = InputDev::try_new(fake.make());
  ASSERT_TRUE(dev.is_ok());
  FakeTransport& t = dev->inner().transport();
  std::vector<Chain> posted = t.take_chains(0);
  complete(t, posted[5], 1, 30, 1);
  complete(t, posted[9], 0, 0, 0);
  hal_state().share_fail_after = 0;  // no bounce buffer for the re-posts
  EXPECT_EQ(*dev->read_event(), (input::Event{1, 30, 1}));
  EXPECT_EQ(*dev->read_event(), (input::Event{0, 0, 0}));
  EXPECT_EQ(dev->inner().unposted(), (1u << 5) | (1u << 9));
  EXPECT_TRUE(t.take_chains(0).empty());
  // Once bounce buffers are there again, the next call posts both slots under their tokens.
  hal_state().share_fail_after = -1;
  EXPECT_EQ(dev->read_event().unwrap_err(), DriverError::WouldBlock);
  EXPECT_EQ(dev->inner().unposted(), 0u);
  auto again = t.take_chains(0);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].head, 9u);
  EXPECT_EQ(again[1].head, 5u);
  complete(t, again[1], 1, 30, 0);
  EXPECT_EQ(*dev->read_event(), (input::Event{1, 30, 0}));
}
