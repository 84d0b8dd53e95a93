// The split virtqueue (virtio 1.x): a descriptor table and an available ring written by
// the driver, a used ring written by the device, in host-shared memory. The device never
// sees the caller's memory: every buffer of a request goes through a bounce buffer of its
// own (Hal::share), copied in when the request is added and, for device-writable buffers,
// copied back when its completion is popped; or it lies in shared memory already (a run a
// LendingHal lent the caller, published with `add_shared`).
//
//   VirtQueue<Hal, 16> q = TRY(VirtQueue<Hal, 16>::create(transport, 0, indirect, event_idx));
//   uint32_t len = TRY(q.add_notify_wait_pop(inputs, outputs, transport));
//
// The used ring is written by the untrusted host: an id that names no request in flight
// is IoError and a reported length is clamped to the chain's writable bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/relax.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr uint16_t DESC_F_NEXT = 1;
inline constexpr uint16_t DESC_F_WRITE = 2;
inline constexpr uint16_t DESC_F_INDIRECT = 4;

struct Descriptor {
  uint64_t addr = 0;
  uint32_t len = 0;
  uint16_t flags = 0;
  uint16_t next = 0;
};
static_assert(sizeof(Descriptor) == 16);

struct QueuePartSizes {
  size_t desc;
  size_t avail;
  size_t used;
};
constexpr QueuePartSizes queue_part_sizes(size_t n) {
  if (n == 0 || (n & (n - 1)) != 0) LIB_PANIC("queue size should be a power of 2");
  return {16 * n, 6 + 2 * n, 6 + 8 * n};
}

using InBufs = lib::Slice<const lib::Slice<const uint8_t>>;
using OutBufs = lib::Slice<const lib::Slice<uint8_t>>;

template <Hal H, uint16_t N>
class VirtQueue {
  static_assert(N > 0 && (N & (N - 1)) == 0, "queue size should be a power of 2");
  static constexpr QueuePartSizes kSizes = queue_part_sizes(N);

 public:
  template <Transport T>
  static VResult<VirtQueue> create(T& transport, uint16_t idx, bool indirect, bool event_idx) {
    if (transport.queue_used(idx)) return lib::Err(Error::AlreadyUsed);
    if (transport.max_queue_size(idx) < N) return lib::Err(Error::InvalidParam);
    Dma<H> d2d =
        TRY(Dma<H>::create(pages_for(kSizes.desc + kSizes.avail), BufferDirection::DriverToDevice));
    Dma<H> used = TRY(Dma<H>::create(pages_for(kSizes.used), BufferDirection::DeviceToDriver));
    TRY(transport.queue_set(idx, N, d2d.paddr(), d2d.paddr() + kSizes.desc, used.paddr()));
    return VirtQueue(std::move(d2d), std::move(used), idx, indirect, event_idx);
  }

  // A moved-from queue stays inert when it is moved again: its copy of the ring state
  // must not free the buffers its first move took along.
  VirtQueue(VirtQueue&& o) noexcept : d2d_(std::move(o.d2d_)), used_dma_(std::move(o.used_dma_)) {
    copy_state(o);
    moved_ = o.moved_;
    o.moved_ = true;
  }
  VirtQueue& operator=(VirtQueue&&) = delete;
  VirtQueue(const VirtQueue&) = delete;
  // Frees the bounce buffers and indirect lists of requests still in flight (the owner
  // has reset the device first), then the rings.
  ~VirtQueue() {
    if (moved_) return;
    for (uint16_t h = 0; h < N; ++h)
      if (in_flight_[h]) forget_chain(h);
  }

  uint16_t queue_idx() const { return queue_idx_; }
  uint16_t num_used() const { return num_used_; }
  uint16_t free_head() const { return free_head_; }
  uint16_t avail_idx() const { return avail_idx_; }
  uint16_t last_used_idx() const { return last_used_idx_; }
  const Descriptor& shadow(uint16_t i) const { return shadow_[i]; }
  // Ring memory, for tests and fakes serving the device side.
  uint8_t* desc_ring() const { return d2d_.raw(); }
  uint8_t* avail_ring() const { return d2d_.raw() + kSizes.desc; }
  uint8_t* used_ring() const { return used_dma_.raw(); }

  // Publishes one request; the device is not notified. Returns its token (head index).
  // `fill_writable` false: the device-writable buffers' bounces are not filled from them
  // (for a caller that pops with `written_only`, taking back only what the device wrote).
  VResult<uint16_t> add(InBufs inputs, OutBufs outputs, bool fill_writable = true) {
    const size_t n = inputs.size() + outputs.size();
    if (n == 0) return lib::Err(Error::InvalidParam);
    if (num_used_ >= N || n > N) return lib::Err(Error::QueueFull);
    const bool use_indirect = indirect_ && n >= 2;
    if (!use_indirect && num_used_ + n > N) return lib::Err(Error::QueueFull);
    for (const auto& b : inputs)
      if (b.size() == 0 || b.size() > UINT32_MAX) return lib::Err(Error::InvalidParam);
    for (const auto& b : outputs)
      if (b.size() == 0 || b.size() > UINT32_MAX) return lib::Err(Error::InvalidParam);

    // Bounce every buffer first, so a refusal part-way leaves the queue unchanged.
    uint64_t addrs[N];
    size_t shared = 0;
    bool ok = true;
    for_each_buf(inputs, outputs, [&](const uint8_t* p, size_t len, BufferDirection dir) {
      if (!ok) return;
      auto a = H::share(p, len, dir, fill_writable || dir != BufferDirection::DeviceToDriver);
      if (a.is_none()) {
        ok = false;
        return;
      }
      addrs[shared++] = *a;
    });
    if (!ok) {
      drop_bounces(inputs, outputs, addrs, shared);
      return lib::Err(Error::DmaError);
    }

    const uint16_t head = free_head_;
    uint32_t writable = 0;
    for (const auto& b : outputs) writable += uint32_t(b.size());
    if (use_indirect) {
      auto* list = static_cast<Descriptor*>(lib::try_alloc(n * sizeof(Descriptor), 16));
      if (list == nullptr) lib::alloc_failed();
      size_t i = 0;
      for_each_buf(inputs, outputs, [&](const uint8_t*, size_t len, BufferDirection dir) {
        list[i] = Descriptor{addrs[i], uint32_t(len), flags_for(dir, DESC_F_NEXT), uint16_t(i + 1)};
        ++i;
      });
      list[n - 1].flags &= ~DESC_F_NEXT;
      list[n - 1].next = 0;
      auto list_addr = H::share(reinterpret_cast<const uint8_t*>(list), n * sizeof(Descriptor),
                                BufferDirection::DriverToDevice);
      if (list_addr.is_none()) {
        lib::dealloc(list, 16);
        drop_bounces(inputs, outputs, addrs, shared);
        return lib::Err(Error::DmaError);
      }
      if (indirect_lists_[head] != nullptr) LIB_PANIC("assertion failed: indirect list is empty");
      indirect_lists_[head] = list;
      indirect_len_[head] = uint16_t(n);
      free_head_ = shadow_[head].next;
      shadow_[head] = Descriptor{*list_addr, uint32_t(n * sizeof(Descriptor)), DESC_F_INDIRECT,
                                 shadow_[head].next};
      write_desc(head);
      num_used_ += 1;
    } else {
      uint16_t last = head;
      size_t i = 0;
      for_each_buf(inputs, outputs, [&](const uint8_t*, size_t len, BufferDirection dir) {
        const uint16_t d = free_head_;
        shadow_[d].addr = addrs[i++];
        shadow_[d].len = uint32_t(len);
        shadow_[d].flags = flags_for(dir, DESC_F_NEXT);
        last = d;
        free_head_ = shadow_[d].next;
        write_desc(d);
      });
      shadow_[last].flags &= ~DESC_F_NEXT;
      write_desc(last);
      num_used_ += uint16_t(n);
    }
    in_flight_[head] = true;
    writable_[head] = writable;

    return publish(head);
  }

  // Puts a filled chain's head in the available ring and moves the index the device reads.
  uint16_t publish(uint16_t head) {
    avail_ring16(4 + 2 * (avail_idx_ % N)) = head;
    virtio_mb();
    ++avail_idx_;
    avail_ring16(2) = avail_idx_;
    virtio_mb();
    return head;
  }

  // Publishes one device-readable buffer that already lies in host-shared memory at bus
  // address `paddr` (a run the caller took from the Hal and filled in place): nothing is
  // bounced, and popping it copies and frees nothing. Returns its token.
  VResult<uint16_t> add_shared(uint64_t paddr, uint32_t len) {
    if (len == 0) return lib::Err(Error::InvalidParam);
    if (num_used_ >= N) return lib::Err(Error::QueueFull);
    const uint16_t head = free_head_;
    free_head_ = shadow_[head].next;
    shadow_[head].addr = paddr;
    shadow_[head].len = len;
    shadow_[head].flags = 0;
    write_desc(head);
    num_used_ += 1;
    in_flight_[head] = true;
    pre_shared_[head] = true;
    writable_[head] = 0;
    return publish(head);
  }

  // Whether the buffers made available since the last call need a notification (the
  // caller sends it when true). With event indices only when one of them took the index the
  // device asked to hear of (its avail_event): a device that has buffers enough leaves its
  // event behind, and every later buffer would otherwise cost a notification (a trap to the
  // device) of its own. That exact rule holds only for a queue whose owner checks
  // `device_waiting` before each wait on the device (`check_waits`); any other queue is
  // notified whenever its index is past the device's event, so that a stale event read
  // (see `device_waiting`) costs a notification too many, never one too few.
  bool should_notify() {
    virtio_mb();  // the index written by `add` before the device's word is read
    const uint16_t old = checked_idx_;
    checked_idx_ = avail_idx_;
    bool due = (used_ring16(0) & 1) == 0;
    if (event_idx_) {
      const uint16_t event = avail_event();
      due = waits_checked_ ? need_event(event, avail_idx_, old)
                           : int16_t(uint16_t(avail_idx_ - uint16_t(event + 1))) >= 0;
    }
    if (due) notified_idx_ = avail_idx_;
    return due;
  }

  // Whether the device may be waiting for a notification `should_notify` did not give: it
  // asks to hear of a buffer made available since the last notification and has put none
  // past that one as used (a device that has, took it and works on; one that waits for
  // room enough, as a network card for a large frame, may hold buffers it has not taken). The
  // device writes its word and then reads the available index, the driver the other way round, each
  // with a full fence between; where a fence is lost on the way (QEMU's TCG with one processor
  // drops the guest's), both can read the other's old word and both wait. For a caller about to
  // wait on the device, which sends the notification when true: true at most once for the buffers
  // made available since the last notification.
  bool device_waiting() {
    if (notified_idx_ == avail_idx_) return false;
    virtio_mb();
    bool waiting = (used_ring16(0) & 1) == 0;
    if (event_idx_) {
      const uint16_t event = avail_event();
      const uint16_t past = uint16_t(used_ring16(2) - event);
      waiting = need_event(event, avail_idx_, notified_idx_) &&
                (past == 0 || past > uint16_t(avail_idx_ - event));
    }
    if (waiting) notified_idx_ = avail_idx_;
    return waiting;
  }

  // The owner calls `device_waiting` (and notifies when it answers true) before every wait
  // on the device: `should_notify` may then keep to the exact event-index rule.
  void check_waits() { waits_checked_ = true; }

  // Whether request `token` is still the device's.
  bool in_flight(uint16_t token) const { return token < N && in_flight_[token]; }

  bool can_pop() const {
    virtio_mb();
    return last_used_idx_ != used_ring16(2);
  }

  // The token of the next used entry; IoError when the device named no request in flight.
  VResult<lib::Option<uint16_t>> peek_used() const {
    if (!can_pop()) return lib::Option<uint16_t>(lib::None);
    const uint32_t id = used_elem(last_used_idx_).id;
    if (id >= N || !in_flight_[id]) return lib::Err(Error::IoError);
    return lib::Option<uint16_t>(uint16_t(id));
  }

  // With EVENT_IDX, asks the device to interrupt only once used entry `idx` is there (the
  // next pop asks for the next entry again); without it, nothing changes.
  void set_used_event(uint16_t idx) {
    if (!event_idx_) return;
    avail_ring16(4 + 2 * N) = idx;
    virtio_mb();
  }

  // The used ring's index word, which the device moves on as it puts entries.
  const volatile uint16_t* used_idx_word() const { return &used_ring16(2); }

  // Completes request `token` with the buffers given to add; returns the byte count the
  // device reported, clamped to the chain's writable bytes. With `written_only` only the
  // bytes the device reports having written are copied back (the rest of the caller's
  // buffers keep their bytes): for devices whose reported lengths are exact.
  VResult<uint32_t> pop_used(uint16_t token, InBufs inputs, OutBufs outputs,
                             bool written_only = false) {
    if (!can_pop()) return lib::Err(Error::NotReady);
    virtio_mb();
    const UsedElem e = used_elem(last_used_idx_);
    if (e.id >= N || !in_flight_[e.id]) return lib::Err(Error::IoError);
    if (e.id != token) return lib::Err(Error::WrongToken);
    const uint32_t len = e.len < writable_[token] ? e.len : writable_[token];
    recycle(token, inputs, outputs, written_only ? len : UINT32_MAX);
    ++last_used_idx_;
    if (event_idx_) avail_ring16(4 + 2 * N) = last_used_idx_;
    return len;
  }

  // Adds, notifies if the device wants it, waits for the completion and pops it. The
  // request must be the only one in flight.
  template <Transport T>
  VResult<uint32_t> add_notify_wait_pop(InBufs inputs, OutBufs outputs, T& transport) {
    const uint16_t token = TRY(add(inputs, outputs));
    if (should_notify()) transport.notify(queue_idx_);
    while (!can_pop()) virtio_relax();
    return pop_used(token, inputs, outputs);
  }

 private:
  struct UsedElem {
    uint32_t id;
    uint32_t len;
  };

  VirtQueue(Dma<H> d2d, Dma<H> used, uint16_t idx, bool indirect, bool event_idx)
      : d2d_(std::move(d2d)), used_dma_(std::move(used)) {
    queue_idx_ = idx;
    indirect_ = indirect;
    event_idx_ = event_idx;
    for (uint16_t i = 0; i + 1 < N; ++i) {
      shadow_[i].next = uint16_t(i + 1);
      write_desc(i);
    }
  }

  void copy_state(const VirtQueue& o) {
    queue_idx_ = o.queue_idx_;
    num_used_ = o.num_used_;
    free_head_ = o.free_head_;
    avail_idx_ = o.avail_idx_;
    checked_idx_ = o.checked_idx_;
    notified_idx_ = o.notified_idx_;
    last_used_idx_ = o.last_used_idx_;
    event_idx_ = o.event_idx_;
    waits_checked_ = o.waits_checked_;
    indirect_ = o.indirect_;
    for (uint16_t i = 0; i < N; ++i) {
      shadow_[i] = o.shadow_[i];
      indirect_lists_[i] = o.indirect_lists_[i];
      indirect_len_[i] = o.indirect_len_[i];
      in_flight_[i] = o.in_flight_[i];
      pre_shared_[i] = o.pre_shared_[i];
      writable_[i] = o.writable_[i];
    }
  }

  // The event-index rule: whether moving an index from `old` to `now` passed `event`.
  static bool need_event(uint16_t event, uint16_t now, uint16_t old) {
    return uint16_t(now - event - 1) < uint16_t(now - old);
  }
  uint16_t avail_event() const { return used_ring16(4 + 8 * N); }

  static uint16_t flags_for(BufferDirection dir, uint16_t extra) {
    if (dir == BufferDirection::Both)
      LIB_PANIC("Buffer passed to device should never use BufferDirection::Both.");
    return dir == BufferDirection::DeviceToDriver ? uint16_t(extra | DESC_F_WRITE) : extra;
  }

  template <class F>
  static void for_each_buf(InBufs inputs, OutBufs outputs, F&& f) {
    for (const auto& b : inputs) f(b.data(), b.size(), BufferDirection::DriverToDevice);
    for (const auto& b : outputs) f(b.data(), b.size(), BufferDirection::DeviceToDriver);
  }

  // Frees the first `count` bounce buffers of a request without copying anything back.
  static void drop_bounces(InBufs inputs, OutBufs outputs, const uint64_t* addrs, size_t count) {
    size_t i = 0;
    for_each_buf(inputs, outputs, [&](const uint8_t*, size_t len, BufferDirection) {
      if (i < count) H::unshare(addrs[i], nullptr, len, BufferDirection::DriverToDevice);
      ++i;
    });
  }

  volatile uint16_t& avail_ring16(size_t off) const {
    return *reinterpret_cast<volatile uint16_t*>(avail_ring() + off);
  }
  volatile uint16_t& used_ring16(size_t off) const {
    return *reinterpret_cast<volatile uint16_t*>(used_ring() + off);
  }
  UsedElem used_elem(uint16_t idx) const {
    auto* p = reinterpret_cast<volatile uint32_t*>(used_ring() + 4 + 8 * (idx % N));
    return UsedElem{p[0], p[1]};
  }
  void write_desc(uint16_t i) {
    auto* d = reinterpret_cast<volatile uint64_t*>(desc_ring() + 16 * size_t(i));
    d[0] = shadow_[i].addr;
    d[1] = uint64_t(shadow_[i].len) | (uint64_t(shadow_[i].flags) << 32) |
           (uint64_t(shadow_[i].next) << 48);
  }

  // Returns the chain of head h to the front of the free list, copying device-writable
  // buffers back (`written` bytes of them at most) and freeing every bounce buffer.
  void recycle(uint16_t h, InBufs inputs, OutBufs outputs, uint32_t written) {
    size_t left = written;
    auto copy_len = [&](size_t len, BufferDirection dir) {
      if (dir != BufferDirection::DeviceToDriver) return len;
      const size_t n = left < len ? left : len;
      left -= n;
      return n;
    };
    const uint16_t saved = free_head_;
    free_head_ = h;
    in_flight_[h] = false;
    if (pre_shared_[h]) {
      // The caller's own shared run: nothing to copy back or free.
      pre_shared_[h] = false;
      shadow_[h] = Descriptor{0, 0, 0, saved};
      write_desc(h);
      num_used_ -= 1;
      return;
    }
    if (shadow_[h].flags & DESC_F_INDIRECT) {
      Descriptor* list = indirect_lists_[h];
      if (list == nullptr) LIB_PANIC("assertion failed: indirect list is present");
      const size_t n = indirect_len_[h];
      H::unshare(shadow_[h].addr, nullptr, shadow_[h].len, BufferDirection::DriverToDevice);
      shadow_[h] = Descriptor{0, 0, 0, saved};
      write_desc(h);
      num_used_ -= 1;
      if (n != inputs.size() + outputs.size())
        LIB_PANIC("assertion failed: indirect list length == buffers");
      size_t i = 0;
      for_each_buf(inputs, outputs, [&](const uint8_t* p, size_t len, BufferDirection dir) {
        H::unshare(list[i].addr, const_cast<uint8_t*>(p), len, dir, copy_len(len, dir));
        ++i;
      });
      lib::dealloc(list, 16);
      indirect_lists_[h] = nullptr;
      return;
    }
    uint16_t d = h;
    bool ended = false;
    for_each_buf(inputs, outputs, [&](const uint8_t* p, size_t len, BufferDirection dir) {
      if (ended) LIB_PANIC("Descriptor chain was shorter than expected.");
      const uint64_t addr = shadow_[d].addr;
      const uint16_t cur = d;
      shadow_[cur].addr = 0;
      shadow_[cur].len = 0;
      num_used_ -= 1;
      if (shadow_[cur].flags & DESC_F_NEXT) {
        d = shadow_[cur].next;
      } else {
        shadow_[cur].next = saved;
        ended = true;
      }
      shadow_[cur].flags = 0;
      write_desc(cur);
      H::unshare(addr, const_cast<uint8_t*>(p), len, dir, copy_len(len, dir));
    });
    if (!ended) LIB_PANIC("Descriptor chain was longer than expected.");
  }

  // Frees what a request still in flight holds, copying nothing (queue release).
  void forget_chain(uint16_t h) {
    if (pre_shared_[h]) return;  // the caller's run, freed by the caller
    if (shadow_[h].flags & DESC_F_INDIRECT) {
      Descriptor* list = indirect_lists_[h];
      H::unshare(shadow_[h].addr, nullptr, shadow_[h].len, BufferDirection::DriverToDevice);
      for (size_t i = 0; list != nullptr && i < indirect_len_[h]; ++i)
        H::unshare(list[i].addr, nullptr, list[i].len, BufferDirection::DriverToDevice);
      if (list != nullptr) lib::dealloc(list, 16);
      indirect_lists_[h] = nullptr;
      return;
    }
    uint16_t d = h;
    for (uint16_t steps = 0; steps < N; ++steps) {
      H::unshare(shadow_[d].addr, nullptr, shadow_[d].len, BufferDirection::DriverToDevice);
      if (!(shadow_[d].flags & DESC_F_NEXT)) break;
      d = shadow_[d].next;
    }
  }

  Dma<H> d2d_;
  Dma<H> used_dma_;
  uint16_t queue_idx_ = 0;
  uint16_t num_used_ = 0;
  uint16_t free_head_ = 0;
  Descriptor shadow_[N] = {};
  uint16_t avail_idx_ = 0;
  uint16_t checked_idx_ = 0;   // avail_idx_ at the last `should_notify`
  uint16_t notified_idx_ = 0;  // avail_idx_ at the last notification due
  uint16_t last_used_idx_ = 0;
  bool event_idx_ = false;
  bool waits_checked_ = false;  // see `check_waits`
  bool indirect_ = false;
  bool moved_ = false;
  Descriptor* indirect_lists_[N] = {};
  uint16_t indirect_len_[N] = {};
  bool in_flight_[N] = {};
  bool pre_shared_[N] = {};  // published by `add_shared`: no bounce of the queue's own
  uint32_t writable_[N] = {};
};

}  // namespace virtio_devices
