// The virtio input driver: events (keys, buttons, axes) arrive in 32 posted 8-byte slots of
// the event queue (slot i under token i); the device's name, identifiers and capability
// bitmaps are read from its configuration space by select / sub-select.
//
//   auto in = TRY((VirtIOInput<Hal, Transport>::create(std::move(transport))));
//   while (auto ev = in.pop_pending_event()) ...;
//
// The device is untrusted: a used token outside the slots gives no event (and a warning),
// a slot whose re-post failed is posted again on the next call (its event is still
// returned), and no query copies more than the 128 data bytes of the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kInputTarget = "virtio_devices::device::input";
inline constexpr uint16_t INPUT_QUEUE_SIZE = 32;
inline constexpr size_t INPUT_CONFIG_DATA = 8;        // offset of `data`
inline constexpr size_t INPUT_CONFIG_DATA_LEN = 128;  // its length

// RING_INDIRECT_DESC, RING_EVENT_IDX, VERSION_1.
inline constexpr uint64_t INPUT_SUPPORTED_FEATURES = 0x1'3000'0000;

struct InputEvent {
  uint16_t event_type = 0;
  uint16_t code = 0;
  uint32_t value = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};
static_assert(sizeof(InputEvent) == 8);

enum class InputConfigSelect : uint8_t {
  IdName = 0x01,
  IdSerial = 0x02,
  IdDevids = 0x03,
  PropBits = 0x10,
  EvBits = 0x11,
  AbsInfo = 0x12,
};

struct DevIDs {
  uint16_t bustype = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
};

template <Hal H, Transport T>
class VirtIOInput {
 public:
  using Queue = VirtQueue<H, INPUT_QUEUE_SIZE>;

  // Brings the device up with every event slot posted; on failure the transport is
  // released, which resets the device.
  static VResult<VirtIOInput> create(T transport) {
    auto* slots = lib::try_alloc_array<InputEvent>(INPUT_QUEUE_SIZE);
    if (slots == nullptr) lib::alloc_failed();
    for (size_t i = 0; i < INPUT_QUEUE_SIZE; ++i) slots[i] = InputEvent{};
    SlotsOwner owner{slots};
    const Feature negotiated =
        TRY(begin_init(transport, Feature::from_bits_truncate(INPUT_SUPPORTED_FEATURES)));
    const bool indirect = (negotiated.bits() & feature::RING_INDIRECT_DESC) != 0;
    const bool event_idx = (negotiated.bits() & feature::RING_EVENT_IDX) != 0;
    Queue events = TRY(Queue::create(transport, 0, indirect, event_idx));
    Queue status = TRY(Queue::create(transport, 1, indirect, event_idx));
    for (uint16_t i = 0; i < INPUT_QUEUE_SIZE; ++i) {
      const lib::Slice<uint8_t> out[] = {slot_bytes(slots, i)};
      const uint16_t token = TRY(events.add({}, out));
      if (token != i) LIB_PANIC("assertion failed: token == i");
    }
    if (events.should_notify()) transport.notify(0);
    finish_init(transport);
    owner.p = nullptr;
    return VirtIOInput(std::move(events), std::move(status), slots, std::move(transport));
  }

  VirtIOInput(VirtIOInput&& o) noexcept
      : event_queue_(std::move(o.event_queue_)),
        status_queue_(std::move(o.status_queue_)),
        event_buf_(o.event_buf_),
        transport_(std::move(o.transport_)),
        unposted_(o.unposted_) {
    o.event_buf_ = nullptr;
  }
  VirtIOInput& operator=(VirtIOInput&&) = delete;
  // The device sees only bounce copies of the slots; the members go in reverse order, the
  // transport (resetting the device) before the rings.
  ~VirtIOInput() {
    if (event_buf_ != nullptr) lib::dealloc_array(event_buf_);
  }

  T& transport() { return transport_; }
  Queue& event_queue() { return event_queue_; }
  // Slots waiting to be posted again (a bit per slot).
  uint32_t unposted() const { return unposted_; }

  // The next event the device completed, if any. Queue failures give none.
  lib::Option<InputEvent> pop_pending_event() {
    repost_unposted();
    auto peeked = event_queue_.peek_used();
    if (peeked.is_err()) {
      KLOG_WARN_RATELIMITED(kInputTarget, "event queue: the device returned an unknown token");
      return lib::None;
    }
    if (peeked->is_none()) return lib::None;
    const uint16_t token = **peeked;
    const lib::Slice<uint8_t> out[] = {slot_bytes(event_buf_, token)};
    if (event_queue_.pop_used(token, {}, out).is_err()) return lib::None;
    const InputEvent ev = event_buf_[token];
    // A slot that cannot be posted now is posted by a later call; the event stands.
    auto again = event_queue_.add({}, out);
    if (again.is_err()) {
      unposted_ |= 1u << token;
    } else if (*again != token) {
      LIB_PANIC("assertion failed: new_token == token");
    }
    if (event_queue_.should_notify()) transport_.notify(0);
    return ev;
  }

  // Selects (select, subsel), copies min(size, 128, out.size()) data bytes into `out` and
  // returns the size the device reports, at most 128.
  VResult<uint8_t> query_config_select(InputConfigSelect select, uint8_t subsel,
                                       lib::Slice<uint8_t> out) {
    const uint8_t size = TRY(select_config(select, subsel));
    const size_t n = size < out.size() ? size : out.size();
    for (size_t i = 0; i < n; ++i)
      out[i] = TRY(transport_.template read_config_space<uint8_t>(INPUT_CONFIG_DATA + i));
    return size;
  }

  // The data of (select, subsel) as text, up to a NUL if there is one (QEMU counts the
  // terminating NUL in the size): IoError when the size exceeds 128 or the bytes are not
  // UTF-8.
  VResult<lib::String> query_config_string(InputConfigSelect select, uint8_t subsel) {
    const uint8_t size = TRY(select_config_raw(select, subsel));
    if (size > INPUT_CONFIG_DATA_LEN) return lib::Err(Error::IoError);
    char bytes[INPUT_CONFIG_DATA_LEN];
    for (size_t i = 0; i < size; ++i)
      bytes[i] = char(TRY(transport_.template read_config_space<uint8_t>(INPUT_CONFIG_DATA + i)));
    size_t len = 0;
    while (len < size && bytes[len] != 0) ++len;
    auto text = lib::StrView::from_utf8({reinterpret_cast<const uint8_t*>(bytes), len});
    if (text.is_none()) return lib::Err(Error::IoError);
    auto s = lib::String::try_from(*text);
    if (s.is_err()) lib::alloc_failed();
    return std::move(*s);
  }

  VResult<DevIDs> ids() {
    const uint8_t size = TRY(select_config_raw(InputConfigSelect::IdDevids, 0));
    if (size != 8) return lib::Err(Error::IoError);
    uint16_t v[4];
    for (size_t i = 0; i < 4; ++i)
      v[i] = TRY(transport_.template read_config_space<uint16_t>(INPUT_CONFIG_DATA + 2 * i));
    return DevIDs{v[0], v[1], v[2], v[3]};
  }

 private:
  struct SlotsOwner {
    InputEvent* p;
    ~SlotsOwner() {
      if (p != nullptr) lib::dealloc_array(p);
    }
  };

  VirtIOInput(Queue events, Queue status, InputEvent* slots, T transport)
      : event_queue_(std::move(events)),
        status_queue_(std::move(status)),
        event_buf_(slots),
        transport_(std::move(transport)) {}

  static lib::Slice<uint8_t> slot_bytes(InputEvent* slots, uint16_t i) {
    return {reinterpret_cast<uint8_t*>(&slots[i]), sizeof(InputEvent)};
  }

  // Posts the slots whose earlier re-post failed. The free descriptors are exactly those
  // slots, so the queue's next token names the slot to post.
  void repost_unposted() {
    while (unposted_ != 0) {
      const uint16_t slot = event_queue_.free_head();
      if (slot >= INPUT_QUEUE_SIZE || !(unposted_ & (1u << slot)))
        LIB_PANIC("assertion failed: the free head is an unposted slot");
      const lib::Slice<uint8_t> out[] = {slot_bytes(event_buf_, slot)};
      auto token = event_queue_.add({}, out);
      if (token.is_err()) return;
      if (*token != slot) LIB_PANIC("assertion failed: new_token == token");
      unposted_ &= ~(1u << slot);
      if (event_queue_.should_notify()) transport_.notify(0);
    }
  }

  // Writes select and sub-select and returns the size byte as the device reports it.
  VResult<uint8_t> select_config_raw(InputConfigSelect select, uint8_t subsel) {
    TRY(transport_.template write_config_space<uint8_t>(0, uint8_t(select)));
    TRY(transport_.template write_config_space<uint8_t>(1, subsel));
    return transport_.template read_config_space<uint8_t>(2);
  }
  // The same, clamped to the 128 data bytes.
  VResult<uint8_t> select_config(InputConfigSelect select, uint8_t subsel) {
    const uint8_t size = TRY(select_config_raw(select, subsel));
    return size > INPUT_CONFIG_DATA_LEN ? uint8_t(INPUT_CONFIG_DATA_LEN) : size;
  }

  Queue event_queue_;
  Queue status_queue_;  // created, never used
  InputEvent* event_buf_;
  T transport_;
  uint32_t unposted_ = 0;
};

}  // namespace virtio_devices
