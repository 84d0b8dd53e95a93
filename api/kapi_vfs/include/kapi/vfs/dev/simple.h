// The simple devices of /dev: null, zero, full, random and urandom, cpu_dma_latency and the
// real-time clock rtc0. The offset of every read and write is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/vfs/device.h"
#include "krandom/chacha20.h"
#include "ksync/mutex.h"

namespace kapi::vfs::dev {

using kcore::vfs::DeviceOps;
using kcore::vfs::NodeFlags;
using kcore::vfs::TypeId;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// NON_SEEKABLE | BYPASS_CACHE: the flags of every simple device but cpu_dma_latency.
inline NodeFlags stream_flags() { return NodeFlags::NON_SEEKABLE | NodeFlags::BYPASS_CACHE; }
// Those of the devices without readiness of their own (null, zero, full, urandom).
inline NodeFlags unpolled_stream_flags() { return stream_flags() | NodeFlags::NO_POLL; }

// Reads end at once; writes take everything.
class Null final : public DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t) override { return buf.size(); }
  TypeId type_token() const override { return kcore::vfs::type_id<Null>(); }
  NodeFlags flags() override { return unpolled_stream_flags(); }
  bool discards_writes() const override { return true; }
};

// Reads fill with zeros; writes take everything.
class Zero final : public DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t) override { return buf.size(); }
  TypeId type_token() const override { return kcore::vfs::type_id<Zero>(); }
  NodeFlags flags() override { return unpolled_stream_flags(); }
  // A mapping is anonymous memory.
  kcore::vfs::DeviceMmap mmap() override { return kcore::vfs::DeviceMmap::anonymous(); }
};

// Reads fill with zeros; writes fail with StorageFull.
class Full final : public DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override {
    return lib::Err(KErrorKind::StorageFull);
  }
  TypeId type_token() const override { return kcore::vfs::type_id<Full>(); }
  NodeFlags flags() override { return unpolled_stream_flags(); }
};

// A random device: its own ChaCha20 generator (fast key erasure), seeded once from the
// hardware entropy source, so outputs reveal neither earlier nor later ones and two devices
// are independent. A read fills the whole buffer under one lock hold and never waits; the
// bytes written are accepted and ignored.
class Random final : public DeviceOps {
 public:
  // Seeded from the entropy source (the kernel generator when that gives nothing).
  // `polled`: epoll may watch it (/dev/random; not /dev/urandom, as on Linux).
  explicit Random(bool polled = true);
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t) override { return buf.size(); }
  // RNDGETENTCNT: the pool's entropy count, always full (256 bits, as Linux once its pool is
  // ready); the other commands are ENOTTY.
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  TypeId type_token() const override { return kcore::vfs::type_id<Random>(); }
  NodeFlags flags() override { return polled_ ? stream_flags() : unpolled_stream_flags(); }

 private:
  ksync::Mutex<krandom::ChaCha20Rng> rng_;
  bool polled_;
};

// Reads fail with InvalidInput; writes are accepted and forgotten.
class CpuDmaLatency final : public DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override {
    return lib::Err(KErrorKind::InvalidInput);
  }
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t) override { return buf.size(); }
  TypeId type_token() const override { return kcore::vfs::type_id<CpuDmaLatency>(); }
  NodeFlags flags() override { return NodeFlags::BYPASS_CACHE | NodeFlags::NO_POLL; }
};

// Linux's struct rtc_time.
struct RtcTime {
  int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(RtcTime) == 36);

inline constexpr uint32_t RTC_RD_TIME = 0x80247009;
inline constexpr uint32_t RNDGETENTCNT = 0x80045200;
inline constexpr int32_t kEntropyBits = 256;

// The UTC fields of a time in nanoseconds since 1970-01-01 (negative: before it); day of
// week, day of year and the daylight-saving flag are 0, as the device reports them.
RtcTime rtc_time_from_ns(int64_t wall_ns);

// /dev/rtc0: reads give 0 bytes, writes take none; RTC_RD_TIME reads the wall clock.
class Rtc final : public DeviceOps {
 public:
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  TypeId type_token() const override { return kcore::vfs::type_id<Rtc>(); }
  NodeFlags flags() override { return stream_flags(); }
};

}  // namespace kapi::vfs::dev
