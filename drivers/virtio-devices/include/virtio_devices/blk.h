// The virtio block driver: whole 512-byte sectors through one 16-entry split virtqueue.
// A transfer is split into requests of at most MAX_REQUEST_BYTES (so that a request never
// needs more contiguous bounce pages than the shared DMA region can give); as many of them
// as the queue holds go to the device at once, completed in whatever order the device
// returns them. Every call returns only when all its requests are done, so a write is on
// the device (and a later flush covers it) before the call returns. While it waits, the
// driver halts until the device's interrupt when the Hal can (`halt_until_changed`) and the
// device has an interrupt line; otherwise it spins.
// One batch (a write or a cache flush) may also be handed to the device without waiting
// (`start_batch`): its caller polls for it (`poll_batch`) and may sleep meanwhile, while
// synchronous transfers go on beside it; whoever takes a completion off the ring records
// the batch's. The caller serialises every call of the driver (one lock).
//
//   auto blk = TRY(VirtIOBlk<Hal, Transport>::create(std::move(transport), irq));
//   TRY(blk.read_blocks(sector, lib::Slice<uint8_t>(buf, 4096)));
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kBlkTarget = "virtio_devices::device::blk";
inline constexpr size_t SECTOR_SIZE = 512;
inline constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;
inline constexpr uint16_t BLK_QUEUE_SIZE = 16;

class BlkFeature : public FeatureBits<BlkFeature> {
 public:
  static constexpr uint64_t RO = 1ull << 5;
  static constexpr uint64_t FLUSH = 1ull << 9;
  static constexpr FeatureName kNames[] = {
      {"BARRIER", 0},       {"SIZE_MAX", 1},  {"SEG_MAX", 2},
      {"GEOMETRY", 4},      {"RO", 5},        {"BLK_SIZE", 6},
      {"SCSI", 7},          {"FLUSH", 9},     {"TOPOLOGY", 10},
      {"CONFIG_WCE", 11},   {"MQ", 12},       {"DISCARD", 13},
      {"WRITE_ZEROES", 14}, {"LIFETIME", 15}, {"SECURE_ERASE", 16}};
  static constexpr bool kWithCommon = true;
  // What the driver offers: RO, FLUSH, RING_INDIRECT_DESC, RING_EVENT_IDX, VERSION_1,
  // ACCESS_PLATFORM.
  static constexpr uint64_t SUPPORTED = 0x3'3000'0220;

  static constexpr const char* kLabel = "BlkFeature";
};

enum class ReqType : uint32_t {
  In = 0,
  Out = 1,
  Flush = 4,
  GetId = 8,
  GetLifetime = 10,
  Discard = 11,
  WriteZeroes = 13,
  SecureErase = 14,
};

struct BlkReq {
  uint32_t type_ = 0;
  uint32_t reserved = 0;
  uint64_t sector = 0;
};
static_assert(sizeof(BlkReq) == 16);

// The status byte; the driver pre-fills NOT_READY.
namespace resp {
inline constexpr uint8_t OK = 0;
inline constexpr uint8_t IOERR = 1;
inline constexpr uint8_t UNSUPP = 2;
inline constexpr uint8_t NOT_READY = 3;
}  // namespace resp

inline VResult<void> map_blk_status(uint8_t s) {
  switch (s) {
    case resp::OK:
      return lib::Ok();
    case resp::UNSUPP:
      return lib::Err(Error::Unsupported);
    case resp::NOT_READY:
      return lib::Err(Error::NotReady);
    default:
      return lib::Err(Error::IoError);
  }
}

// A Hal that can wait for an interrupt: unmasks line `irq` and halts until an interrupt
// arrives, unless `*word` no longer equals `seen`; false when it cannot halt (interrupts
// off), so the caller polls instead.
template <class H>
concept HaltingHal = requires(size_t irq, const volatile uint16_t* word, uint16_t seen) {
  { H::halt_until_changed(irq, word, seen) } -> std::same_as<bool>;
};

template <Hal H, Transport T>
class VirtIOBlk {
 public:
  using Queue = VirtQueue<H, BLK_QUEUE_SIZE>;

  // Brings the device up; on failure the transport is released, which resets the device.
  // `irq` is the device's interrupt line, if it has one.
  static VResult<VirtIOBlk> create(T transport, lib::Option<size_t> irq = lib::None) {
    const BlkFeature negotiated =
        TRY(begin_init(transport, BlkFeature::from_bits_truncate(BlkFeature::SUPPORTED)));
    const uint64_t capacity = TRY(read_consistent(transport, [&]() -> VResult<uint64_t> {
      const uint32_t low = TRY(transport.template read_config_space<uint32_t>(0));
      const uint32_t high = TRY(transport.template read_config_space<uint32_t>(4));
      return (uint64_t(high) << 32) | low;
    }));
    KLOG_INFO(kBlkTarget, "found a block device of size {}KB", capacity / 2);
    Queue queue = TRY(Queue::create(transport, 0, negotiated.contains(feature::RING_INDIRECT_DESC),
                                    negotiated.contains(feature::RING_EVENT_IDX)));
    finish_init(transport);
    return VirtIOBlk(std::move(queue), std::move(transport), capacity, negotiated, irq);
  }

  VirtIOBlk(VirtIOBlk&&) noexcept = default;

  uint64_t capacity() const { return capacity_; }
  BlkFeature negotiated_features() const { return negotiated_; }
  lib::Option<size_t> irq() const { return irq_; }
  T& transport() { return transport_; }
  Queue& queue() { return queue_; }

  // Fills `buf` (a non-empty multiple of 512 bytes) from `sector` on.
  VResult<void> read_blocks(uint64_t sector, lib::Slice<uint8_t> buf) {
    check_buffer(buf.size());
    return transfer(ReqType::In, sector, buf.data(), buf.size());
  }

  // Writes `buf` (a non-empty multiple of 512 bytes) to the sectors from `sector` on.
  VResult<void> write_blocks(uint64_t sector, lib::Slice<const uint8_t> buf) {
    check_buffer(buf.size());
    return transfer(ReqType::Out, sector, const_cast<uint8_t*>(buf.data()), buf.size());
  }

  // Makes written sectors durable: a FLUSH request when the device has a write cache
  // (FLUSH negotiated); without it the device writes through and there is nothing to do.
  // Every earlier write has completed by then (each call waits for all its requests).
  VResult<void> flush() {
    if (!negotiated_.contains(BlkFeature::FLUSH)) return lib::Ok();
    return transfer(ReqType::Flush, 0, nullptr, 0);
  }

  // Hands a write of `buf` (a non-empty multiple of 512 bytes; copied before this returns)
  // or, with `buf` empty, a cache flush to the device without waiting for it. Only one batch
  // is outstanding at a time (AlreadyUsed otherwise); when the queue cannot take the whole batch
  // now (QueueFull, DmaError) nothing is outstanding on return and the caller transfers
  // synchronously instead (a part may have been written: writing it again is harmless).
  VResult<void> start_batch(uint64_t sector, lib::Slice<const uint8_t> buf) {
    if (batch_open_) return lib::Err(Error::AlreadyUsed);
    const bool is_flush = buf.size() == 0;
    if (is_flush && !negotiated_.contains(BlkFeature::FLUSH)) {
      batch_open_ = true;  // nothing to send: done at once
      return lib::Ok();
    }
    if (!is_flush) check_buffer(buf.size());
    const ReqType type = is_flush ? ReqType::Flush : ReqType::Out;
    uint8_t* data = const_cast<uint8_t*>(buf.data());
    batch_open_ = true;
    for (size_t next = 0; is_flush ? next == 0 : next < buf.size();) {
      const size_t n =
          buf.size() - next < MAX_REQUEST_BYTES ? buf.size() - next : MAX_REQUEST_BYTES;
      auto token = add_request(type, sector + next / SECTOR_SIZE, data + next, n);
      if (token.is_err()) {
        // The requests already sent are waited for; the caller starts over synchronously.
        while (batch_mask_ != 0) {
          wait_used();
          if (reap(nullptr, nullptr).is_err()) break;
        }
        batch_mask_ = 0;
        batch_open_ = false;
        batch_result_ = lib::Ok();
        return lib::Err(token.unwrap_err());
      }
      batch_mask_ |= uint32_t(1) << *token;
      if (queue_.should_notify()) transport_.notify(queue_.queue_idx());
      next += is_flush ? 1 : n;
    }
    return lib::Ok();
  }

  // The outstanding batch's result once all of it is done (the batch is over then); None
  // while the device still works on it (or no batch is outstanding). Takes the completions
  // the device has put off the ring.
  lib::Option<VResult<void>> poll_batch() {
    if (!batch_open_) return lib::None;
    if (auto r = reap(nullptr, nullptr); r.is_err()) {
      // The ring is broken: nothing of the batch will be completed any more.
      batch_mask_ = 0;
      if (batch_result_.is_ok()) batch_result_ = r;
    }
    if (batch_mask_ != 0) return lib::None;
    VResult<void> result = batch_result_;
    batch_result_ = lib::Ok();
    batch_open_ = false;
    return result;
  }

  // Before the batch's caller sleeps until the device's interrupt: asks for an interrupt at
  // the next completion and lowers the line. False when a completion is already on the ring
  // (poll again instead of sleeping). The status read lies between the event's write and
  // the ring's re-check, as in `wait_used`: a device access orders them even where the
  // guest's fence is dropped (QEMU's TCG with one processor), so the device cannot read the
  // old event while the re-check reads the old ring.
  bool arm_batch_wait() {
    queue_.set_used_event(queue_.last_used_idx());
    (void)transport_.ack_interrupt();
    notify_if_waiting();
    return !queue_.can_pop();
  }

 private:
  // What a request in flight needs when it completes, by token: the buffers given to the
  // queue (its bounce copies go back through them) and the status byte.
  struct Slot {
    BlkReq req;
    uint8_t status = resp::NOT_READY;
    uint8_t n_in = 0, n_out = 0;
    lib::Slice<const uint8_t> in[2];
    lib::Slice<uint8_t> out[2];
  };

  VirtIOBlk(Queue queue, T transport, uint64_t capacity, BlkFeature negotiated,
            lib::Option<size_t> irq)
      : queue_(std::move(queue)),
        transport_(std::move(transport)),
        capacity_(capacity),
        negotiated_(negotiated),
        irq_(irq) {
    queue_.check_waits();  // every wait loop asks `device_waiting` first
  }

  static lib::Slice<const uint8_t> as_bytes(const BlkReq& r) {
    return {reinterpret_cast<const uint8_t*>(&r), sizeof r};
  }
  static void check_buffer(size_t len) {
    if (len == 0) LIB_PANIC("assertion failed: !buf.is_empty()");
    if (len % SECTOR_SIZE != 0) LIB_PANIC("assertion failed: buf.len() % SECTOR_SIZE == 0");
  }

  // Points a slot's lists at its header, its status byte and the caller's `len` bytes at
  // `data` (none for a flush).
  static void fill(Slot& s, ReqType type, uint64_t sector, uint8_t* data, size_t len) {
    s.req = BlkReq{uint32_t(type), 0, sector};
    s.status = resp::NOT_READY;
    s.in[0] = as_bytes(s.req);
    s.n_in = 1;
    s.n_out = 1;
    if (type == ReqType::In) {
      s.out[0] = {data, len};
      s.out[1] = {&s.status, 1};
      s.n_out = 2;
      return;
    }
    if (type == ReqType::Out) {
      s.in[1] = {data, len};
      s.n_in = 2;
    }
    s.out[0] = {&s.status, 1};
  }

  // Adds one request; its token. The queue keeps only bounce copies of what the lists name,
  // so they are built on the stack first and again in the token's slot for the completion.
  VResult<uint16_t> add_request(ReqType type, uint64_t sector, uint8_t* data, size_t len) {
    Slot tmp;
    fill(tmp, type, sector, data, len);
    const uint16_t token = TRY(queue_.add({tmp.in, tmp.n_in}, {tmp.out, tmp.n_out}));
    fill(slots_[token], type, sector, data, len);
    return token;
  }

  // Sends the requests of one transfer (a flush is one request without data), keeping as
  // many in flight as the queue and the shared memory allow, and waits for all of them. The
  // first error of any request is the result; requests already in flight are still waited
  // for, so nothing refers to the caller's buffer once this returns. A used entry naming no
  // request in flight is IoError at once: the ring stops there, so nothing in flight is
  // ever completed into the caller's buffer afterwards.
  VResult<void> transfer(ReqType type, uint64_t sector, uint8_t* data, size_t len) {
    VResult<void> result = lib::Ok();
    size_t next = 0;  // bytes sent so far
    bool sent_all = false;
    uint16_t pending = 0;
    for (;;) {
      while (!sent_all && result.is_ok()) {
        const size_t n = len - next < MAX_REQUEST_BYTES ? len - next : MAX_REQUEST_BYTES;
        auto token = add_request(type, sector + next / SECTOR_SIZE, data + next, n);
        if (token.is_err()) {
          const Error e = token.unwrap_err();
          // Out of descriptors or shared memory: go on once requests in flight are done.
          if (pending > 0 && (e == Error::QueueFull || e == Error::DmaError)) break;
          result = lib::Err(e);
          break;
        }
        // The device starts on this request while the next one is copied.
        if (queue_.should_notify()) transport_.notify(queue_.queue_idx());
        ++pending;
        next += n;
        sent_all = next == len;
      }
      if (pending == 0) {
        // The interrupt of the last completion is acknowledged: the line is not left raised
        // for whatever shares it.
        if (halted_) (void)transport_.ack_interrupt();
        halted_ = false;
        return result;
      }
      // Woken when the last of these requests is done; with a batch outstanding at every
      // completion, so that the batch's owner, asleep until the interrupt, is woken too.
      queue_.set_used_event(batch_mask_ != 0 ? queue_.last_used_idx()
                                             : uint16_t(queue_.last_used_idx() + pending - 1));
      wait_used();
      TRY(reap(&pending, &result));
    }
  }

  // Takes every used entry off the ring. The outstanding batch's entries are recorded in
  // the batch; the others belong to the synchronous transfer in progress, whose `*pending`
  // drops and whose first error goes to `*result` (without one in progress such an entry is
  // IoError, as is one naming no request in flight).
  VResult<void> reap(uint16_t* pending, VResult<void>* result) {
    while (queue_.can_pop()) {
      const lib::Option<uint16_t> id = TRY(queue_.peek_used());
      Slot& s = slots_[*id];
      TRY(queue_.pop_used(*id, {s.in, s.n_in}, {s.out, s.n_out}));
      auto status = map_blk_status(s.status);
      const uint32_t bit = uint32_t(1) << *id;
      if (batch_mask_ & bit) {
        batch_mask_ &= ~bit;
        if (status.is_err() && batch_result_.is_ok()) batch_result_ = status;
        continue;
      }
      if (pending == nullptr) return lib::Err(Error::IoError);
      --*pending;
      if (status.is_err() && result->is_ok()) *result = status;
    }
    return lib::Ok();
  }

  // Before a wait: a device still waiting for a notification the check at adding missed
  // gets one, or nothing would end the wait.
  void notify_if_waiting() {
    if (queue_.device_waiting()) transport_.notify(queue_.queue_idx());
  }

  // Returns once the device has put a used entry.
  void wait_used() {
    while (!queue_.can_pop()) {
      notify_if_waiting();
      if constexpr (HaltingHal<H>) {
        if (irq_.is_some()) {
          // Reading the interrupt status lowers the line; an entry put after that raises it
          // again and ends the halt.
          (void)transport_.ack_interrupt();
          if (H::halt_until_changed(*irq_, queue_.used_idx_word(), queue_.last_used_idx())) {
            halted_ = true;
            continue;
          }
        }
      }
      virtio_relax();
    }
  }

  // The transport is declared after the queue so that it is released (the device reset)
  // before the queue frees its rings and any bounce buffers still in flight.
  Queue queue_;
  T transport_;
  uint64_t capacity_;
  BlkFeature negotiated_;
  lib::Option<size_t> irq_;
  bool halted_ = false;  // the current transfer waited for the interrupt
  // The batch: started and not yet reported, the tokens of its requests still in flight, and
  // its first error.
  bool batch_open_ = false;
  uint32_t batch_mask_ = 0;
  VResult<void> batch_result_ = lib::Ok();
  Slot slots_[BLK_QUEUE_SIZE];
};

}  // namespace virtio_devices
