// Input devices: the Linux input-event triple, the event types, device identifiers and the
// operations of an input driver (bound at build time, like every driver kind).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "driver_base/driver_base.h"
#include "lib/fmt.h"
#include "lib/slice.h"
#include "lib/str.h"

namespace input {

// One event as read_event() returns it. event_type is 16 bits wide but EventType only 8, so check
// the range before casting: 0x0101 would turn into Key.
struct Event {
  uint16_t event_type = 0;
  uint16_t code = 0;
  uint32_t value = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// Linux event-type numbers.
enum class EventType : uint8_t {
  Synchronization = 0,
  Key = 1,
  Relative = 2,
  Absolute = 3,
  Misc = 4,
  Switch = 5,
  Led = 17,
  Sound = 18,
  ForceFeedback = 21,
};

// Uses a switch because the numbers have gaps (5 to 17, 18 to 21), which a table indexed by value
// would have to pad.
inline lib::fmt::Result fmt_debug(const EventType& t, lib::fmt::Formatter& f) {
  switch (t) {
    case EventType::Synchronization:
      return f.write_str("Synchronization");
    case EventType::Key:
      return f.write_str("Key");
    case EventType::Relative:
      return f.write_str("Relative");
    case EventType::Absolute:
      return f.write_str("Absolute");
    case EventType::Misc:
      return f.write_str("Misc");
    case EventType::Switch:
      return f.write_str("Switch");
    case EventType::Led:
      return f.write_str("Led");
    case EventType::Sound:
      return f.write_str("Sound");
    case EventType::ForceFeedback:
      return f.write_str("ForceFeedback");
  }
  // Reached by a value without an enumerator, which the fixed underlying type allows: 6 prints as
  // EventType(6).
  return f.write_fmt("EventType({})", uint8_t(t));
}

// Has the same four 16-bit fields, in the same order, as Linux's struct input_id.
struct InputDeviceId {
  uint16_t bus_type = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  friend bool operator==(const InputDeviceId&, const InputDeviceId&) = default;
};

// Return types must match exactly, and the three identity calls must work on a const driver.
// read_event() has no empty result, so a driver with nothing to deliver has to answer with a
// DriverError.
template <class D>
concept InputDriverOps = driver_base::DriverOps<D> &&
    requires(D& d, const D& cd, EventType t, lib::Slice<uint8_t> bits) {
  { cd.device_id() } -> std::same_as<InputDeviceId>;
  { cd.physical_location() } -> std::same_as<lib::StrView>;
  { cd.unique_id() } -> std::same_as<lib::StrView>;
  { d.get_event_bits(t, bits) } -> std::same_as<driver_base::DevResult<bool>>;
  { d.read_event() } -> std::same_as<driver_base::DevResult<Event>>;
};

}  // namespace input
