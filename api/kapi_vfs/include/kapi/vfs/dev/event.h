// Input event devices (/dev/input/eventN, /dev/input/mice): Linux evdev nodes over the
// virtio input devices. Events are fetched from the device's event queue when a reader or a
// readiness check asks; there is no background task and no interrupt wiring. The device
// type is a template parameter so host tests drive a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "input/input.h"
#include "kapi/user_buf.h"
#include "kcore/vfs/device.h"
#include "kcore/vfs/simple_dir.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kpoll/pollable.h"
#include "ksync/mutex.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/vec.h"

namespace kapi::vfs::dev {

using kerrno::KErrorKind;
using kerrno::KResult;

// Linux's struct input_event on x86-64.
struct InputEvent {
  int64_t tv_sec;
  int64_t tv_usec;
  uint16_t type;
  uint16_t code;
  int32_t value;
};
static_assert(sizeof(InputEvent) == 24);

namespace evdev {
inline constexpr uint32_t EVIOCGVERSION = 0x80044501;
inline constexpr uint32_t EVIOCGID = 0x80084502;
inline constexpr uint32_t EVIOCGRAB = 0x40044590;
inline constexpr size_t KEY_BYTES = 96;  // 768 key codes
inline constexpr uint16_t kBtnLeft = 0x110;
inline constexpr const char* kTarget = "kapi::vfs::dev::event";

// The event types of the capability bitmaps with their lengths in bytes.
struct TypeBits {
  input::EventType type;
  uint8_t bytes;
};
inline constexpr TypeBits TYPES[] = {
    {input::EventType::Synchronization, 2},
    {input::EventType::Key, 96},
    {input::EventType::Relative, 2},
    {input::EventType::Absolute, 8},
    {input::EventType::Misc, 1},
    {input::EventType::Switch, 3},
    {input::EventType::Led, 2},
    {input::EventType::Sound, 1},
    {input::EventType::ForceFeedback, 16},
};
inline const TypeBits* find_type(uint32_t t) {
  for (const auto& e : TYPES)
    if (uint32_t(e.type) == t) return &e;
  return nullptr;
}

// min(len, n) bytes of `src` to the user address; the count written.
inline KResult<size_t> copy_out(size_t arg, const void* src, size_t n, size_t len) {
  const size_t k = n < len ? n : len;
  TRY(kapi::mm::UserPtr<uint8_t>(arg).write_slice(static_cast<const uint8_t*>(src), k));
  return k;
}
}  // namespace evdev

template <input::InputDriverOps Dev>
class EventDev final : public kcore::vfs::DeviceOps, public kpoll::Pollable {
 public:
  EventDev(Dev device, uint32_t ev_bits) : inner_(Inner(std::move(device))), ev_bits_(ev_bits) {}

  uint32_t ev_bits() const { return ev_bits_; }

  // 24-byte records of the events that are there now; WouldBlock when there is none.
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t) override {
    if (buf.size() == 0) return size_t(0);
    if (buf.size() < sizeof(InputEvent)) return lib::Err(KErrorKind::InvalidInput);
    ksync::MutexLock<Inner> g(inner_);
    size_t done = 0;
    while (buf.size() - done >= sizeof(InputEvent) && has_event(*g)) {
      auto [ns, ev] = *g->read_ahead;
      g->read_ahead = lib::None;
      InputEvent rec{int64_t(ns / 1000000000), int64_t(ns % 1000000000 / 1000), ev.event_type,
                     ev.code, int32_t(ev.value)};
      __builtin_memcpy(buf.data() + done, &rec, sizeof(rec));
      done += sizeof(rec);
    }
    if (done == 0) return lib::Err(KErrorKind::WouldBlock);
    return done;
  }
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override {
    return lib::Err(KErrorKind::InvalidInput);
  }
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<EventDev>(); }
  kpoll::Pollable* as_pollable() override { return this; }
  kcore::vfs::NodeFlags flags() override {
    return kcore::vfs::NodeFlags::NON_SEEKABLE | kcore::vfs::NodeFlags::BYPASS_CACHE;
  }

  kpoll::IoEvents poll() override {
    ksync::MutexLock<Inner> g(inner_);
    return has_event(*g) ? kpoll::IoEvents::IN : kpoll::IoEvents();
  }
  // No interrupt tells of new events: a reader interested in IN is woken at once and polls
  // the queue again on its next turn.
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    if ((events & kpoll::IoEvents::IN) != kpoll::IoEvents()) cx.waker().wake_by_ref();
  }

  // For tests: the key bitmap.
  bool key_down(uint16_t code) {
    ksync::MutexLock<Inner> g(inner_);
    return code < 768 && (g->key_state[code / 8] >> (code % 8)) & 1;
  }

 private:
  struct Inner {
    explicit Inner(Dev d) : device(std::move(d)) {}
    uint8_t key_state[evdev::KEY_BYTES] = {};
    Dev device;
    lib::Option<std::pair<uint64_t, input::Event>> read_ahead;
  };

  // Moves one event from the device into read_ahead unless one waits there already.
  static bool has_event(Inner& in) {
    if (in.read_ahead.is_some()) return true;
    auto ev = in.device.read_event();
    if (ev.is_err()) return false;
    const input::Event e = *ev;
    if (e.event_type == uint16_t(input::EventType::Key) && e.code < 768) {
      const uint8_t bit = uint8_t(1u << (e.code % 8));
      if (e.value == 1) in.key_state[e.code / 8] |= bit;
      if (e.value == 0) in.key_state[e.code / 8] &= uint8_t(~bit);
    }
    in.read_ahead = std::pair<uint64_t, input::Event>(kplat::timer::wall_ns(), e);
    return true;
  }

  KResult<size_t> get_bits(uint32_t type, size_t len, size_t arg);

  ksync::Mutex<Inner> inner_;
  uint32_t ev_bits_;
};

template <input::InputDriverOps Dev>
KResult<size_t> EventDev<Dev>::ioctl(uint32_t cmd, size_t arg) {
  using namespace evdev;
  if (cmd == EVIOCGVERSION) {
    TRY(kapi::mm::UserPtr<uint32_t>(arg).write(0x10001));
    return size_t(0);
  }
  if (cmd == EVIOCGRAB) return size_t(0);
  if (cmd == EVIOCGID) {
    ksync::MutexLock<Inner> g(inner_);
    const input::InputDeviceId id = g->device.device_id();
    const uint16_t words[4] = {id.bus_type, id.vendor, id.product, id.version};
    TRY(kapi::mm::UserPtr<uint16_t>(arg).write_slice(words, 4));
    return size_t(0);
  }
  if (((cmd >> 8) & 0xff) != 'E') {
    KLOG_WARN_RATELIMITED(kTarget, "unknown ioctl for evdev: {} {}", cmd, arg);
    return lib::Err(KErrorKind::InvalidInput);
  }
  if ((cmd >> 30) != 2) return lib::Err(KErrorKind::InvalidInput);
  const uint32_t nr = cmd & 0xff;
  const size_t len = (cmd >> 16) & 0x3fff;
  static constexpr uint8_t kZeros[4] = {};
  switch (nr) {
    case 0x06: {
      ksync::MutexLock<Inner> g(inner_);
      const lib::StrView name = g->device.name();
      return copy_out(arg, name.data(), name.size(), len);
    }
    case 0x07: {
      ksync::MutexLock<Inner> g(inner_);
      const lib::StrView s = g->device.physical_location();
      return copy_out(arg, s.data(), s.size(), len);
    }
    case 0x08: {
      ksync::MutexLock<Inner> g(inner_);
      const lib::StrView s = g->device.unique_id();
      return copy_out(arg, s.data(), s.size(), len);
    }
    case 0x09:
      return size_t(0);
    case 0x18: {
      ksync::MutexLock<Inner> g(inner_);
      return copy_out(arg, g->key_state, KEY_BYTES, len);
    }
    case 0x19:
      return copy_out(arg, kZeros, 2, len);
    case 0x1a:
      return copy_out(arg, kZeros, 1, len);
    case 0x1b:
      return copy_out(arg, kZeros, 3, len);
    default:
      break;
  }
  if (nr >= 0x20 && nr <= 0x3f) return get_bits(nr - 0x20, len, arg);
  if (nr >= 0x40 && nr <= 0x7f) return size_t(0);
  return lib::Err(KErrorKind::InvalidInput);
}

template <input::InputDriverOps Dev>
KResult<size_t> EventDev<Dev>::get_bits(uint32_t type, size_t len, size_t arg) {
  using namespace evdev;
  if (type == 0) return copy_out(arg, &ev_bits_, 4, len);
  const TypeBits* t = find_type(type);
  if (t == nullptr) return lib::Err(KErrorKind::InvalidInput);
  const size_t n = len < t->bytes ? len : t->bytes;
  // The caller's bytes first (which checks the destination): the device overwrites only
  // the bytes it reports, the others go back as they were.
  uint8_t bits[128];
  {
    lib::Vec<uint8_t> mine = TRY(kapi::mm::UserConstPtr<uint8_t>(arg).get_as_slice(n));
    for (size_t i = 0; i < n; ++i) bits[i] = mine[i];
  }
  {
    ksync::MutexLock<Inner> g(inner_);
    auto r = g->device.get_event_bits(t->type, lib::Slice<uint8_t>(bits, n));
    if (r.is_err()) {
      KLOG_WARN_RATELIMITED(kTarget, "Failed to get event bits: {:?}", r.unwrap_err());
    } else if (!*r) {
      KLOG_DEBUG(kTarget, "No events for {:?}", t->type);
    }
  }
  TRY(kapi::mm::UserPtr<uint8_t>(arg).write_slice(bits, n));
  return n;
}

// The device's node number p (from 0) and whether it is a mouse (left button).
struct InputNode {
  uint32_t minor;
  bool mice;
};

// One node per device in the given order: "mice" for a device with a left button (a later
// one replaces an earlier), else "event" plus a counter of the devices named so; device
// number 13:(p + 1). A device whose key query fails gets an empty key bitmap.
template <input::InputDriverOps Dev>
lib::Arc<kcore::vfs::DirMapping> build_input_dir(const lib::Arc<kcore::vfs::SimpleFs>& fs,
                                                 lib::Vec<Dev> devices) {
  auto map = lib::Arc<kcore::vfs::DirMapping>::make();
  uint32_t next_event = 0;
  for (size_t p = 0; p < devices.len(); ++p) {
    Dev dev = std::move(devices[p]);
    uint8_t keys[evdev::KEY_BYTES] = {};
    (void)dev.get_event_bits(input::EventType::Key, lib::Slice<uint8_t>(keys, sizeof(keys)));
    uint32_t ev_bits = 0;
    for (const auto& t : evdev::TYPES) {
      uint8_t bits[128] = {};
      auto r = dev.get_event_bits(t.type, lib::Slice<uint8_t>(bits, t.bytes));
      if (r.is_ok() && *r) ev_bits |= 1u << uint32_t(t.type);
    }
    const bool mice = (keys[evdev::kBtnLeft / 8] >> (evdev::kBtnLeft % 8)) & 1;
    auto ops =
        lib::Arc<kcore::vfs::DeviceOps>(lib::Arc<EventDev<Dev>>::make(std::move(dev), ev_bits));
    auto node = kcore::vfs::Device::new_(fs, kcore::vfs::NodeType::CharacterDevice,
                                         kcore::vfs::DeviceId::make(13, uint32_t(p + 1)), ops);
    if (mice) {
      map->add("mice", node);
    } else {
      lib::String name = lib::format("event{}", next_event++);
      map->add(name.as_str(), node);
    }
  }
  return map;
}

}  // namespace kapi::vfs::dev
