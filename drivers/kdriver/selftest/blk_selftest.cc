// Self-tests and the benchmark of the virtio block device, run on the root disk through the
// root file system's disk (ignored without one), in the tail behind the file system
// (tools/mkrootfs): every 8-byte word of sector PATTERN_FIRST + k holds k. The test writes
// sectors WRITE_FIRST..WRITE_FIRST + 7; the benchmark writes back exactly the pattern, so
// nothing else on the disk changes.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kcpu/instructions.h"
#include "kdriver/kdriver.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "lib/alloc.h"
#include "mock_hal.h"
#include "unittest/unittest.h"
#include "virtio_devices/relax.h"

#define UNITTEST_MODULE "kdriver::blk"

using unittest::TestResult;

namespace {

constexpr uint64_t PATTERN_FIRST = 131072;              // 64 MiB: the end of the file system
constexpr uint64_t WRITE_FIRST = PATTERN_FIRST + 1000;  // sectors the self-test rewrites (8)
constexpr uint64_t WRITTEN_MARK = 0x5A5A'0000'0000'0000ull;
constexpr uint64_t BENCH_FIRST = PATTERN_FIRST + 16384;  // the benchmark's 16 MiB (rewritten)
constexpr size_t BENCH_BYTES = 16 << 20;

// Runs `body` on the root disk under the file-system lock; Ignored without a root disk.
template <class F>
TestResult on_root_disk(F&& body) {
  TestResult result = TestResult::Ignored;
  auto run = [&](kdriver::BlkDev& dev) { result = body(&dev); };
  kfs::with_root_disk(lib::FnRef<void(kdriver::BlkDev&)>(run));
  return result;
}

void fill_pattern(uint8_t* buf, uint64_t first_sector, size_t sectors) {
  auto* w = reinterpret_cast<uint64_t*>(buf);
  for (size_t s = 0; s < sectors; ++s)
    for (size_t i = 0; i < 64; ++i) w[s * 64 + i] = first_sector - PATTERN_FIRST + s;
}

// Whether every word of each sector holds its number (or, when `mark`, its marked number).
bool check_pattern(const uint8_t* buf, uint64_t first_sector, size_t sectors, uint64_t mark = 0) {
  auto* w = reinterpret_cast<const uint64_t*>(buf);
  for (size_t s = 0; s < sectors; ++s)
    for (size_t i = 0; i < 64; ++i)
      if (w[s * 64 + i] != ((first_sector - PATTERN_FIRST + s) | mark)) return false;
  return true;
}

struct HeapBuf {
  explicit HeapBuf(size_t n) : p(static_cast<uint8_t*>(lib::try_alloc(n, 4096))), len(n) {}
  ~HeapBuf() { lib::dealloc(p, 4096); }
  uint8_t* p;
  size_t len;
};

}  // namespace

UNITTEST(test_virtio_blk_disk) {
  return on_root_disk([](kdriver::BlkDev* dev) -> TestResult {
    const uint64_t cap = dev->num_blocks();
    UT_ASSERT(cap >= BENCH_FIRST + BENCH_BYTES / 512);
    UT_ASSERT_EQ(dev->block_size(), size_t(512));
    HeapBuf buf(300 * 512);
    UT_ASSERT(buf.p != nullptr);

    // Sectors across the disk, one at a time.
    for (uint64_t k : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(999), uint64_t(1008),
                       uint64_t(4095), (cap - PATTERN_FIRST) / 2, cap - 1 - PATTERN_FIRST}) {
      const uint64_t s = PATTERN_FIRST + k;
      UT_ASSERT(dev->read_sector(s, {buf.p, 512}).is_ok());
      UT_ASSERT(check_pattern(buf.p, s, 1));
    }
    // 300 sectors at once: three requests.
    UT_ASSERT(dev->read_sector(PATTERN_FIRST + 2000, {buf.p, 300 * 512}).is_ok());
    UT_ASSERT(check_pattern(buf.p, PATTERN_FIRST + 2000, 300));
    // Past the end: the device refuses.
    UT_ASSERT_EQ(dev->read_sector(cap, {buf.p, 512}).unwrap_err(), driver_base::DriverError::Io);

    // Rewrite eight sectors, read them back, and make them durable.
    auto* w = reinterpret_cast<uint64_t*>(buf.p);
    for (size_t i = 0; i < 8 * 64; ++i)
      w[i] = (WRITE_FIRST + i / 64 - PATTERN_FIRST) | WRITTEN_MARK;
    UT_ASSERT(dev->write_sector(WRITE_FIRST, {buf.p, 8 * 512}).is_ok());
    for (size_t i = 0; i < 8 * 512; ++i) buf.p[i] = 0;
    UT_ASSERT(dev->read_sector(WRITE_FIRST - 1, {buf.p, 10 * 512}).is_ok());
    UT_ASSERT(check_pattern(buf.p, WRITE_FIRST - 1, 1));
    UT_ASSERT(check_pattern(buf.p + 512, WRITE_FIRST, 8, WRITTEN_MARK));
    UT_ASSERT(check_pattern(buf.p + 9 * 512, WRITE_FIRST + 8, 1));
    UT_ASSERT(dev->flush().is_ok());
    return TestResult::Ok;
  });
}

namespace {

struct Figures {
  uint64_t cycles = 0, requests = 0, alloc = 0, copy = 0;
};

template <class F>
Figures run(size_t request, F&& one) {
  Figures f;
  const auto before = kdriver::bounce_stats();
  for (size_t done = 0; done < BENCH_BYTES; done += request) {
    const uint64_t cycles = one(BENCH_FIRST + done / 512, request);
    if (cycles == 0) return Figures{};
    f.cycles += cycles;
    ++f.requests;
  }
  const auto after = kdriver::bounce_stats();
  f.alloc = after.alloc_cycles - before.alloc_cycles;
  f.copy = after.copy_cycles - before.copy_cycles;
  return f;
}

void print(const char* what, size_t request, const Figures& f) {
  const uint64_t ns = kplat::timer::t2ns(f.cycles);
  const uint64_t mib_s = ns == 0 ? 0 : (uint64_t(BENCH_BYTES) * 1'000'000'000ull / ns) >> 20;
  const uint64_t per = f.cycles / f.requests;
  const uint64_t alloc = f.alloc / f.requests, copy = f.copy / f.requests;
  (void)klogger::print_fmt(
      "virtio-blk bench: {} 16 MiB in {} KiB requests: {} MiB/s, {} cycles/request (bounce "
      "alloc+remap {}, copies {}, device wait and queue {})\n",
      what, request >> 10, mib_s, per, alloc, copy, per - alloc - copy);
}

uint64_t copy_cycles(void (*copy)(void*, const void*, size_t), uint8_t* dst, const uint8_t* src) {
  constexpr int ROUNDS = 200;
  const uint64_t t0 = kcpu::rdtsc();
  for (int i = 0; i < ROUNDS; ++i) copy(dst, src, 4096);
  return (kcpu::rdtsc() - t0) / ROUNDS;
}

}  // namespace

UNITTEST(bench_virtio_blk_sequential) {
  return on_root_disk([](kdriver::BlkDev* dev) -> TestResult {
    UT_ASSERT(dev->num_blocks() >= BENCH_FIRST + BENCH_BYTES / 512);
    HeapBuf buf(512 << 10);
    UT_ASSERT(buf.p != nullptr);
    // 512 KiB: eight requests of the driver's in flight at once.
    for (size_t request : {size_t(4) << 10, size_t(64) << 10, size_t(512) << 10}) {
      bool ok = true;
      // Each call returns the cycles of the device call alone (0: failed).
      Figures r = run(request, [&](uint64_t sector, size_t len) -> uint64_t {
        const uint64_t t0 = kcpu::rdtsc();
        ok = ok && dev->read_sector(sector, {buf.p, len}).is_ok();
        const uint64_t t1 = kcpu::rdtsc();
        ok = ok && check_pattern(buf.p, sector, len / 512);
        return ok ? t1 - t0 : 0;
      });
      UT_ASSERT(ok && r.requests > 0);
      print("read", request, r);
      Figures w = run(request, [&](uint64_t sector, size_t len) -> uint64_t {
        fill_pattern(buf.p, sector, len / 512);
        const uint64_t t0 = kcpu::rdtsc();
        ok = ok && dev->write_sector(sector, {buf.p, len}).is_ok();
        return ok ? kcpu::rdtsc() - t0 : 0;
      });
      UT_ASSERT(ok && w.requests > 0);
      print("write", request, w);
    }
    UT_ASSERT(dev->flush().is_ok());

    HeapBuf a(4096), b(4096);
    for (size_t i = 0; i < 4096; ++i) a.p[i] = uint8_t(i);
    const uint64_t bytes = copy_cycles(virtio_devices::bounce_copy_bytes, b.p, a.p);
    const uint64_t words = copy_cycles(virtio_devices::bounce_copy, b.p, a.p);
    const uint64_t movsq = copy_cycles(virtio_devices::bounce_copy_movsq, b.p, a.p);
    (void)klogger::print_fmt(
        "virtio-blk bench: 4 KiB copy: byte-wise {} cycles, 8-byte moves {} cycles, rep movsq {} "
        "cycles\n",
        bytes, words, movsq);
    return TestResult::Ok;
  });
}

namespace {

using kdriver_selftest::MockHal;

// A mock transport: a status, a feature word, a 256-byte configuration space.
struct MockTransport {
  uint32_t status = 0;
  uint64_t features = 0;
  uint8_t config[256] = {};
  bool has_config = true;
  bool queue_enabled = false;
  bool* reset_seen = nullptr;

  MockTransport() = default;
  MockTransport(MockTransport&& o) noexcept
      : status(o.status),
        features(o.features),
        has_config(o.has_config),
        queue_enabled(o.queue_enabled),
        reset_seen(o.reset_seen) {
    __builtin_memcpy(config, o.config, sizeof config);
    o.reset_seen = nullptr;
  }
  // Dropping the transport resets the device.
  ~MockTransport() {
    status = 0;
    if (reset_seen != nullptr) *reset_seen = true;
  }

  virtio_devices::DeviceType device_type() const { return virtio_devices::DeviceType::Block; }
  uint64_t read_device_features() { return features; }
  void write_driver_features(uint64_t) {}
  uint32_t max_queue_size(uint16_t) { return 32; }
  virtio_devices::VResult<void> queue_set(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t) {
    queue_enabled = true;
    return lib::Ok();
  }
  void queue_unset(uint16_t) {}
  bool queue_used(uint16_t) { return queue_enabled; }
  void notify(uint16_t) {}
  uint32_t get_status() { return status; }
  void set_status(uint32_t s) { status = s; }
  uint32_t ack_interrupt() { return 0; }
  uint32_t read_config_generation() { return 0; }
  template <class T>
  virtio_devices::VResult<T> read_config_space(size_t off) {
    if (!has_config) return lib::Err(virtio_devices::Error::ConfigSpaceMissing);
    if (off + sizeof(T) > sizeof config)
      return lib::Err(virtio_devices::Error::ConfigSpaceTooSmall);
    T v;
    __builtin_memcpy(&v, config + off, sizeof v);
    return v;
  }
};

using MockBlk = virtio::VirtIoBlkDev<MockHal, MockTransport>;

}  // namespace

UNITTEST(test_virtio_blk_init_failure_handling) {
  {
    auto dev = MockBlk::try_new(MockTransport());
    UT_ASSERT(dev.is_ok());
    UT_ASSERT_EQ(dev->num_blocks(), uint64_t(0));
    UT_ASSERT_EQ(dev->block_size(), size_t(512));
  }
  bool reset = false;
  MockTransport t;
  t.has_config = false;
  t.reset_seen = &reset;
  auto dev = MockBlk::try_new(std::move(t));
  UT_ASSERT(dev.is_err());
  UT_ASSERT_EQ(dev.unwrap_err(), driver_base::DriverError::BadState);
  UT_ASSERT(reset);
  return TestResult::Ok;
}

// The adapter may move between tasks: it owns everything it uses (checked when built).
static_assert(std::is_nothrow_move_constructible_v<kdriver::BlkDev>);
static_assert(driver_base::BlockDriverOps<kdriver::BlkDev>);

UNITTEST(test_virtio_blk_concurrency_traits) { return TestResult::Ok; }
