// The virtio GPU driver and its adapter over a fake GPU written from the virtio 1.x GPU
// control layout: the device decodes each command at the standard's offsets, records it and
// answers OK_NODATA / OK_DISPLAY_INFO (or what the test says).
#include "virtio/gpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "../../virtio-devices/test/fakes.h"
#include "virtio_devices/gpu.h"

using namespace vtest;
using driver_base::DriverError;
using Gpu = VirtIOGpu<FakeHal, FakeTransport>;
using GpuDev = virtio::VirtIoGpuDev<FakeHal, FakeTransport>;

namespace {

uint32_t u32(const uint8_t* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
uint64_t u64(const uint8_t* p, size_t off) {
  uint64_t v;
  std::memcpy(&v, p + off, 8);
  return v;
}

// The record length of each command code.
const std::map<uint32_t, size_t> kRecordLen = {
    {0x100, 24}, {0x101, 40}, {0x102, 32}, {0x103, 48},
    {0x104, 48}, {0x105, 56}, {0x106, 48}, {0x107, 32},
};

struct FakeGpu {
  uint32_t width = 640, height = 400, num_scanouts = 1;
  std::map<uint32_t, uint32_t> answer;  // command -> response code, instead of OK
  std::vector<uint32_t> commands;
  std::vector<std::vector<uint8_t>> records;  // each command's record bytes
  bool tails_zero = true;                     // every byte after a record was zero
  size_t dma_pages_at_create = 0;

  FakeTransport make() {
    FakeTransport t(DeviceType::GPU);
    t.device_features = GpuFeature::SUPPORTED;
    t.config.assign(12, 0);
    std::memcpy(t.config.data() + 8, &num_scanouts, 4);
    t.on_notify = [this](FakeTransport& tr, uint16_t q) {
      for (const Chain& c : tr.take_chains(q)) {
        EXPECT_EQ(c.bufs.size(), 2u);
        EXPECT_EQ(c.indirect_len, 0u);  // a direct chain: no list to allocate per command
        EXPECT_EQ(c.bufs[0].len, 4096u);
        EXPECT_FALSE(c.bufs[0].write);
        EXPECT_EQ(c.bufs[1].len, 4096u);
        EXPECT_TRUE(c.bufs[1].write);
        const uint8_t* cmd = c.bufs[0].p;
        const uint32_t type = u32(cmd, 0);
        commands.push_back(type);
        const size_t len = kRecordLen.count(type) ? kRecordLen.at(type) : 24;
        records.emplace_back(cmd, cmd + len);
        for (size_t i = len; i < 4096; ++i) tails_zero &= cmd[i] == 0;
        if (type == 0x101) dma_pages_at_create = hal_state().live_pages;
        uint8_t* resp = c.bufs[1].p;
        std::memset(resp, 0, 408);
        uint32_t code = type == 0x100 ? 0x1101 : 0x1100;
        if (answer.count(type)) code = answer[type];
        std::memcpy(resp, &code, 4);
        uint32_t rect[4] = {0, 0, width, height}, enabled = 1;
        if (type == 0x100) {
          std::memcpy(resp + 24, rect, 16);
          std::memcpy(resp + 40, &enabled, 4);
        }
        tr.push_used(q, c.head, type == 0x100 ? 408 : 24);
      }
    };
    return t;
  }
};

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hal();
    take_log();
  }
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
};

}  // namespace

TEST_F(GpuTest, FrameBufferSizes) {
  struct Case {
    uint32_t w, h;
    size_t pages, backing;
  };
  for (const Case& c :
       {Case{1280, 800, 1000, 4'096'000}, Case{1, 1, 1, 4}, Case{640, 400, 250, 1'024'000}}) {
    FakeGpu gpu;
    gpu.width = c.w;
    gpu.height = c.h;
    {
      auto dev = GpuDev::try_new(gpu.make(), SIZE_MAX);
      ASSERT_TRUE(dev.is_ok());
      const display::DisplayInfo info = dev->info();
      EXPECT_EQ(info.width, c.w);
      EXPECT_EQ(info.height, c.h);
      EXPECT_EQ(info.fb_size, c.pages * 4096);
      EXPECT_NE(info.fb_base_vaddr, 0u);
      EXPECT_EQ(dev->name(), lib::StrView("virtio-gpu"));
      EXPECT_EQ(dev->device_kind(), driver_base::DeviceKind::Display);
      // Rings (2 queues x 2 pages) plus the frame buffer.
      EXPECT_EQ(hal_state().live_pages, 4 + c.pages);
      const auto& attach = gpu.records[2];
      EXPECT_EQ(u32(attach.data(), 0), 0x106u);
      EXPECT_EQ(u32(attach.data(), 40), c.backing);
      EXPECT_EQ(u64(attach.data(), 32), info.fb_base_vaddr);  // the fake's bus address
      // The frame buffer is what the device reads on a transfer.
      std::memset(reinterpret_cast<void*>(info.fb_base_vaddr), 0x5A, info.fb_size);
    }
  }
}

TEST_F(GpuTest, ExactCommandRecordsOfSetupFlushAndReplacement) {
  FakeGpu gpu;
  auto made = Gpu::create(gpu.make());
  ASSERT_TRUE(made.is_ok());
  Gpu dev = std::move(*made);
  EXPECT_EQ(dev.transport().status, 15u);
  EXPECT_EQ(dev.transport().driver_features, GpuFeature::SUPPORTED);
  EXPECT_TRUE(dev.has_edid());
  // No frame buffer yet: nothing is sent.
  EXPECT_EQ(dev.flush().unwrap_err(), Error::NotReady);
  EXPECT_TRUE(gpu.commands.empty());

  auto fb = dev.setup_framebuffer(SIZE_MAX);
  ASSERT_TRUE(fb.is_ok());
  ASSERT_TRUE(dev.flush().is_ok());
  auto again = dev.setup_framebuffer(SIZE_MAX);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(hal_state().live_pages, 4u + 250u);  // the first frame buffer was freed

  const std::vector<uint32_t> expected = {0x100, 0x101, 0x106, 0x103, 0x105, 0x104,  // setup, flush
                                          0x100, 0x103, 0x107, 0x102,                // detach
                                          0x101, 0x106, 0x103};                      // again
  EXPECT_EQ(gpu.commands, expected);
  EXPECT_TRUE(gpu.tails_zero);
  for (const auto& r : gpu.records) {
    EXPECT_EQ(u32(r.data(), 4), 0u);   // flags
    EXPECT_EQ(u64(r.data(), 8), 0u);   // fence_id
    EXPECT_EQ(u32(r.data(), 16), 0u);  // ctx_id
  }
  const auto rect_is = [](const std::vector<uint8_t>& r, uint32_t w, uint32_t h) {
    return u32(r.data(), 24) == 0 && u32(r.data(), 28) == 0 && u32(r.data(), 32) == w &&
           u32(r.data(), 36) == h;
  };
  // RESOURCE_CREATE_2D: resource, format 1, width, height.
  const auto& create = gpu.records[1];
  EXPECT_EQ(u32(create.data(), 24), 0xBABEu);
  EXPECT_EQ(u32(create.data(), 28), 1u);
  EXPECT_EQ(u32(create.data(), 32), 640u);
  EXPECT_EQ(u32(create.data(), 36), 400u);
  // RESOURCE_ATTACH_BACKING: one inline entry.
  EXPECT_EQ(u32(gpu.records[2].data(), 24), 0xBABEu);
  EXPECT_EQ(u32(gpu.records[2].data(), 28), 1u);
  // SET_SCANOUT: display rectangle, scanout 0, the resource.
  EXPECT_TRUE(rect_is(gpu.records[3], 640, 400));
  EXPECT_EQ(u32(gpu.records[3].data(), 40), 0u);
  EXPECT_EQ(u32(gpu.records[3].data(), 44), 0xBABEu);
  // TRANSFER_TO_HOST_2D: whole rectangle, offset 0, resource at 48.
  EXPECT_TRUE(rect_is(gpu.records[4], 640, 400));
  EXPECT_EQ(u64(gpu.records[4].data(), 40), 0u);
  EXPECT_EQ(u32(gpu.records[4].data(), 48), 0xBABEu);
  // RESOURCE_FLUSH: whole rectangle, resource at 40.
  EXPECT_TRUE(rect_is(gpu.records[5], 640, 400));
  EXPECT_EQ(u32(gpu.records[5].data(), 40), 0xBABEu);
  // Replacement: the display detached (zero rectangle, resource 0), then the resource.
  EXPECT_TRUE(rect_is(gpu.records[7], 0, 0));
  EXPECT_EQ(u32(gpu.records[7].data(), 44), 0u);
  EXPECT_EQ(u32(gpu.records[8].data(), 24), 0xBABEu);
  EXPECT_EQ(u32(gpu.records[9].data(), 24), 0xBABEu);
  EXPECT_EQ(u32(gpu.records[10].data(), 24), 0xBABEu);
}

TEST_F(GpuTest, RefusedDisplaysAndCommands) {
  // Displays refused before any frame-buffer page: zero width, zero height, larger than
  // the limit, a 32-bit overflow of width x height x 4.
  struct Case {
    uint32_t w, h;
    size_t limit;
  };
  for (const Case& c : {Case{0, 400, SIZE_MAX}, Case{640, 0, SIZE_MAX}, Case{1280, 800, 512 * 4096},
                        Case{65536, 16384, SIZE_MAX}}) {
    FakeGpu gpu;
    gpu.width = c.w;
    gpu.height = c.h;
    auto dev = GpuDev::try_new(gpu.make(), c.limit);
    EXPECT_EQ(dev.unwrap_err(), DriverError::InvalidInput) << c.w << "x" << c.h;
    EXPECT_EQ(gpu.commands, std::vector<uint32_t>{0x100});
  }
  // No scanout: refused before the queues are made.
  {
    FakeGpu gpu;
    gpu.num_scanouts = 0;
    EXPECT_EQ(GpuDev::try_new(gpu.make(), SIZE_MAX).unwrap_err(), DriverError::InvalidInput);
    EXPECT_TRUE(gpu.commands.empty());
  }
  // A refused RESOURCE_CREATE_2D fails before any DMA page beyond the rings is taken.
  {
    FakeGpu gpu;
    gpu.answer[0x101] = 0x1200;
    hal_state().dma_fail_after = 4;  // rings only: a frame buffer would not be had
    auto made = Gpu::create(gpu.make());
    ASSERT_TRUE(made.is_ok());
    EXPECT_EQ(made->setup_framebuffer(SIZE_MAX).unwrap_err(), Error::IoError);
    EXPECT_EQ(hal_state().live_pages, 4u);
    hal_state().dma_fail_after = -1;
  }
  // Refused attach, scanout, transfer, flush; configuration space missing or short.
  for (uint32_t cmd : {0x106u, 0x103u}) {
    FakeGpu gpu;
    gpu.answer[cmd] = 0x1200;
    EXPECT_EQ(GpuDev::try_new(gpu.make(), SIZE_MAX).unwrap_err(), DriverError::Io);
  }
  for (uint32_t cmd : {0x105u, 0x104u}) {
    FakeGpu gpu;
    auto dev = GpuDev::try_new(gpu.make(), SIZE_MAX);
    ASSERT_TRUE(dev.is_ok());
    gpu.answer[cmd] = 0x1200;
    EXPECT_EQ(dev->flush().unwrap_err(), DriverError::Io);
    gpu.answer.clear();
    EXPECT_TRUE(dev->flush().is_ok());
  }
  {
    FakeGpu gpu;
    FakeTransport t = gpu.make();
    t.has_config = false;
    EXPECT_EQ(GpuDev::try_new(std::move(t), SIZE_MAX).unwrap_err(), DriverError::BadState);
    FakeTransport small = gpu.make();
    small.config.resize(11);
    EXPECT_EQ(GpuDev::try_new(std::move(small), SIZE_MAX).unwrap_err(), DriverError::BadState);
  }
  // A device that completes a command without writing an answer is not taken as OK.
  {
    FakeGpu gpu;
    auto dev = GpuDev::try_new(gpu.make(), SIZE_MAX);
    ASSERT_TRUE(dev.is_ok());
    dev->inner().transport().on_notify = [](FakeTransport& tr, uint16_t q) {
      for (const Chain& c : tr.take_chains(q)) tr.push_used(q, c.head, 0);
    };
    EXPECT_EQ(dev->flush().unwrap_err(), DriverError::Io);
  }
}
