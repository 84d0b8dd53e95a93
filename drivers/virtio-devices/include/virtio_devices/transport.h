// The transport interface the virtio drivers and the split virtqueue are written against,
// and the three operations written once for every transport: feature negotiation
// (`begin_init`), the end of initialisation (`finish_init`) and consistent reads of device
// configuration (`read_consistent`).
//
//   auto negotiated = TRY(begin_init(transport, BlkFeature::from_bits_truncate(offered)));
//   ... create queues ...
//   finish_init(transport);
//
// The device is untrusted: every wait on it is bounded and ends with IoError.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "klogger/klogger.h"
#include "virtio_devices/relax.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kTransportTarget = "virtio_devices::transport";

// Polls of the device status before a reset counts as failed.
inline constexpr size_t kResetPolls = 1'000'000;
// Rounds of a configuration read before a changing generation counts as failed.
inline constexpr size_t kConsistentRounds = 1'000;

template <class T>
concept Transport = requires(T& t, const T& ct, uint16_t q, uint32_t v, uint64_t a) {
  { ct.device_type() } -> std::same_as<DeviceType>;
  { t.read_device_features() } -> std::same_as<uint64_t>;
  { t.write_driver_features(a) } -> std::same_as<void>;
  { t.max_queue_size(q) } -> std::same_as<uint32_t>;
  { t.queue_set(q, v, a, a, a) } -> std::same_as<VResult<void>>;
  { t.queue_unset(q) } -> std::same_as<void>;
  { t.queue_used(q) } -> std::same_as<bool>;
  { t.notify(q) } -> std::same_as<void>;
  { t.get_status() } -> std::same_as<uint32_t>;
  { t.set_status(v) } -> std::same_as<void>;
  { t.ack_interrupt() } -> std::same_as<uint32_t>;
  { t.read_config_generation() } -> std::same_as<uint32_t>;
  { t.template read_config_space<uint32_t>(size_t{0}) } -> std::same_as<VResult<uint32_t>>;
};

// Waits, bounded, until the device reports its reset done (no status bit set).
template <Transport T>
VResult<void> wait_reset(T& t) {
  for (size_t i = 0; i < kResetPolls; ++i) {
    if ((t.get_status() & status::ALL) == 0) return lib::Ok();
    virtio_relax();
  }
  KLOG_WARN(kTransportTarget, "device did not complete its reset (status {:#x})", t.get_status());
  return lib::Err(Error::IoError);
}

// Resets the device, offers `offered` and returns what both sides accept. A device that
// does not finish its reset gives IoError; one that refuses the features (FEATURES_OK
// reads back clear) is marked FAILED and gives Unsupported.
template <FeatureSet F, Transport T>
VResult<F> begin_init(T& t, F offered) {
  t.set_status(0);
  TRY(wait_reset(t));
  t.set_status(status::ACKNOWLEDGE | status::DRIVER);
  const F device = F::from_bits_truncate(t.read_device_features());
  if (klogger::enabled(klogger::Level::Debug))
    KLOG_DEBUG(kTransportTarget, "Device features: {:?}", device);
  F negotiated = F::from_bits_truncate(device.bits() & offered.bits());
  // A feature whose prerequisite the device lacks is not asked for.
  if constexpr (requires { F::prune(negotiated); }) negotiated = F::prune(negotiated);
  t.write_driver_features(negotiated.bits());
  t.set_status(status::ACKNOWLEDGE | status::DRIVER | status::FEATURES_OK);
  if ((t.get_status() & status::FEATURES_OK) == 0) {
    t.set_status(status::ACKNOWLEDGE | status::DRIVER | status::FAILED);
    KLOG_WARN(kTransportTarget, "device refused the features {:?}", negotiated);
    return lib::Err(Error::Unsupported);
  }
  return negotiated;
}

template <Transport T>
void finish_init(T& t) {
  t.set_status(status::ACKNOWLEDGE | status::DRIVER | status::FEATURES_OK | status::DRIVER_OK);
}

// Runs `f` (configuration reads) until it ran under one unchanged generation; a device
// whose generation keeps changing gives IoError after kConsistentRounds rounds.
template <Transport T, class Fn>
auto read_consistent(T& t, Fn&& f) -> decltype(f()) {
  for (size_t i = 0; i < kConsistentRounds; ++i) {
    const uint32_t g1 = t.read_config_generation();
    auto r = f();
    const uint32_t g2 = t.read_config_generation();
    if (g1 == g2) return r;
  }
  KLOG_WARN(kTransportTarget, "device configuration keeps changing");
  return lib::Err(Error::IoError);
}

}  // namespace virtio_devices
