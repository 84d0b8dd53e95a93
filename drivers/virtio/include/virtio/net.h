// The kernel adapter of the virtio network driver: 64 receive and 64 transmit buffers from
// one pool of 128 packet buffers, moving between the device, the slot tables, the free
// list and the socket layer; nothing is allocated on the data path. With TCP
// segmentation offload a second pool adds 8 transmit buffers of 64 KiB (`send_tso`), and
// with merged receive buffers 2 of 64 KiB into which a frame that spans several receive
// buffers is gathered.
//
// The device is untrusted: a completion token that names no buffer is BadState, and a
// buffer whose operation failed stays with the adapter (re-posted, or back on the free
// list), so the adapter never runs short of buffers because of a misbehaving device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/vec.h"
#include "net/net_driver.h"
#include "net/netbuf.h"
#include "virtio/virtio.h"
#include "virtio_devices/net.h"

namespace virtio {

inline constexpr uint16_t NET_QUEUE_SIZE = 64;
inline constexpr size_t NET_BUF_LEN = 1526;
inline constexpr size_t NET_POOL_SIZE = 2 * NET_QUEUE_SIZE;
// Where large frames arrive (GUEST_TSO4, in merged buffers) a receive buffer is a whole
// page: the device's bounce copy takes one anyway, and a large frame spans fewer buffers.
inline constexpr size_t NET_MERGED_BUF_LEN = 4096;
inline constexpr size_t NET_BIG_BUF_LEN = 65535;
inline constexpr size_t NET_BIG_TX = 8;
inline constexpr size_t NET_BIG_RX = 2;

template <virtio_devices::Hal H, virtio_devices::Transport T>
class VirtIoNetDev {
 public:
  using Raw = virtio_devices::VirtIONetRaw<H, T, NET_QUEUE_SIZE>;
  using BufBox = lib::Box<net::NetBuf>;

  static DevResult<VirtIoNetDev> try_new(T transport, lib::Option<size_t> irq) {
    auto raw = Raw::create(std::move(transport));
    if (raw.is_err()) return lib::Err(as_driver_error(raw.unwrap_err()));
    auto pool = TRY(net::NetBufPool::create(NET_POOL_SIZE,
                                            raw->guest_tso4() ? NET_MERGED_BUF_LEN : NET_BUF_LEN));
    auto free = lib::Vec<BufBox>::try_with_capacity(NET_QUEUE_SIZE);
    auto spare = lib::Vec<BufBox>::try_with_capacity(NET_QUEUE_SIZE);
    if (free.is_err() || spare.is_err()) return lib::Err(DriverError::NoMemory);
    VirtIoNetDev dev(irq, std::move(*raw), std::move(pool), std::move(*free), std::move(*spare));
    const size_t big_tx = dev.inner_.host_tso4() ? NET_BIG_TX : 0;
    const size_t big_rx = dev.inner_.merged_rx() ? NET_BIG_RX : 0;
    if (big_tx + big_rx > 0) {
      dev.big_pool_ = TRY(net::NetBufPool::create(big_tx + big_rx, NET_BIG_BUF_LEN));
      if (dev.big_free_tx_.try_reserve(big_tx).is_err() ||
          dev.big_free_rx_.try_reserve(big_rx).is_err())
        return lib::Err(DriverError::NoMemory);
      for (size_t i = 0; i < big_tx + big_rx; ++i) {
        auto buf = net::NetBufPool::alloc_boxed(*dev.big_pool_);
        if (buf.is_none()) return lib::Err(DriverError::NoMemory);
        BufBox b = std::move(*buf);
        b->set_hdr_len(dev.inner_.header_len());
        (i < big_tx ? dev.big_free_tx_ : dev.big_free_rx_).push(std::move(b));
      }
    }
    for (uint16_t i = 0; i < NET_QUEUE_SIZE; ++i) {
      auto buf = net::NetBufPool::alloc_boxed(dev.pool_);
      if (buf.is_none()) return lib::Err(DriverError::NoMemory);
      BufBox b = std::move(*buf);
      auto token = dev.inner_.receive_begin(b->buffer_mut());
      if (token.is_err()) return lib::Err(as_driver_error(token.unwrap_err()));
      if (*token != i) LIB_PANIC("assertion failed: token == i");
      dev.rx_[i] = std::move(b);
    }
    for (uint16_t i = 0; i < NET_QUEUE_SIZE; ++i) {
      auto buf = net::NetBufPool::alloc_boxed(dev.pool_);
      if (buf.is_none()) return lib::Err(DriverError::NoMemory);
      BufBox b = std::move(*buf);
      auto hdr = dev.inner_.fill_buffer_header(b->buffer_mut());
      if (hdr.is_err()) return lib::Err(DriverError::InvalidInput);
      b->set_hdr_len(*hdr);
      dev.free_tx_.push(std::move(b));
    }
    return dev;
  }
  VirtIoNetDev(VirtIoNetDev&&) noexcept = default;

  lib::StrView name() const { return "virtio-net"; }
  DeviceKind device_kind() const { return DeviceKind::Net; }
  lib::Option<size_t> irq() const { return irq_; }

  driver_base::MacAddress mac() const {
    driver_base::MacAddress a;
    for (size_t i = 0; i < 6; ++i) a.bytes[i] = inner_.mac()[i];
    return a;
  }

  DevResult<net::NetBufHandle> recv() {
    (void)inner_.transport().ack_interrupt();
    repost_spare();
    auto peeked = inner_.recv_queue().peek_used();
    if (peeked.is_err()) return lib::Err(DriverError::BadState);
    if (peeked->is_none()) return lib::Err(DriverError::WouldBlock);
    const uint16_t token = **peeked;
    if (!rx_[token]) return lib::Err(DriverError::BadState);
    BufBox buf = std::move(rx_[token]);
    // With merged buffers the device's bytes go straight into a free large buffer, where
    // the rest of a frame spanning several buffers follows them (the first piece is not
    // copied twice); the receive buffer is posted again at once.
    lib::Option<BufBox> big;
    if (inner_.merged_rx() && !big_free_rx_.is_empty()) big = big_free_rx_.pop();
    const size_t posted = buf->buffer_mut().size();
    auto got = inner_.receive_complete(
        token, big.is_some() ? lib::Slice<uint8_t>((*big)->buffer_mut().data(), posted)
                             : buf->buffer_mut());
    if (got.is_err()) {
      if (big.is_some()) big_free_rx_.push(std::move(*big));
      const auto e = got.unwrap_err();
      if (e == virtio_devices::Error::IoError && !inner_.recv_queue().in_flight(token)) {
        // A frame shorter than its header: the chain is done, post the buffer again.
        (void)post_rx(std::move(buf));
      } else {
        // The chain is still the device's: the buffer stays in its slot.
        rx_[token] = std::move(buf);
      }
      return lib::Err(as_driver_error(e));
    }
    if (big.is_some()) {
      (void)post_rx(std::move(buf));
      buf = std::move(*big);
    }
    const auto hdr = virtio_devices::NetHeader::read(buf->buffer_mut().data(), got->hdr_len);
    buf->set_hdr_len(got->hdr_len);
    buf->set_payload_len(got->frame_len);
    if (inner_.merged_rx() && hdr.num_buffers > 1) {
      auto whole = gather(std::move(buf), hdr.num_buffers);
      if (whole.is_none()) return lib::Err(DriverError::Io);
      buf = std::move(*whole);
    }
    using Hdr = virtio_devices::NetHeader;
    if ((hdr.flags & Hdr::F_NEEDS_CSUM) &&
        !virtio_devices::checksum_field_inside(buf->payload_len(), hdr.csum_start,
                                               hdr.csum_offset)) {
      (void)give_back_rx(std::move(buf));
      return lib::Err(DriverError::Io);
    }
    // A checksum left partial or checked by the device is not summed here: the handle says
    // it needs no check (the stack then skips its own), which spares two passes over
    // every received byte.
    net::NetBufHandle h = net::into_handle(std::move(buf));
    h.csum_valid = (hdr.flags & (Hdr::F_NEEDS_CSUM | Hdr::F_DATA_VALID)) != 0;
    return h;
  }

  DevResult<void> recycle_rx(net::NetBufHandle h) { return give_back_rx(net::from_handle(h)); }

  DevResult<void> recycle_tx() {
    auto& q = inner_.send_queue();
    for (;;) {
      auto peeked = q.peek_used();
      if (peeked.is_err()) return lib::Err(DriverError::BadState);
      if (peeked->is_none()) return lib::Ok();
      const uint16_t token = **peeked;
      if (!tx_[token]) return lib::Err(DriverError::BadState);
      auto done = inner_.transmit_complete(token, tx_[token]->frame());
      if (done.is_err()) return lib::Err(as_driver_error(done.unwrap_err()));
      free_tx_buf(std::move(tx_[token]));
    }
  }

  DevResult<void> send(net::NetBufHandle h) {
    return transmit(net::from_handle(h), virtio_devices::NetHeader{});
  }

  // Sends a TCP/IPv4 frame above the MTU that the device cuts into segments of
  // `t.gso_size` payload bytes, finishing each one's checksum (only with `tso_max()`).
  DevResult<void> send_tso(net::NetBufHandle h, const net::TsoFrame& t) {
    BufBox buf = net::from_handle(h);
    if (!inner_.host_tso4()) {
      free_tx_buf(std::move(buf));
      return lib::Err(DriverError::Unsupported);
    }
    using Hdr = virtio_devices::NetHeader;
    return transmit(std::move(buf), Hdr{Hdr::F_NEEDS_CSUM, Hdr::GSO_TCPV4, t.hdr_len, t.gso_size,
                                        t.csum_start, t.csum_offset, 0});
  }

  // Frames above 1514 bytes take one of the large buffers (with TCP segmentation offload).
  // A large buffer is placed in a run of shared memory lent by the Hal where it has one
  // (the caller builds the frame where the device reads it: no bounce copy), else it
  // stays in the pool and is bounced as a small one.
  DevResult<net::NetBufHandle> alloc_tx_buf(size_t size) {
    const size_t hdr = inner_.header_len();
    lib::Vec<BufBox>* list = &free_tx_;
    if (hdr + size > NET_BUF_LEN) {
      if (!inner_.host_tso4() || hdr + size > NET_BIG_BUF_LEN)
        return lib::Err(DriverError::InvalidInput);
      list = &big_free_tx_;
    }
    if (list->is_empty()) return lib::Err(DriverError::NoMemory);
    BufBox buf = *list->pop();
    if (list == &big_free_tx_) runs_.lend(*buf);
    buf->set_payload_len(size);
    return net::into_handle(std::move(buf));
  }

  // Gives back a transmit buffer `alloc_tx_buf` handed out that is not to be sent.
  void drop_tx_buf(net::NetBufHandle h) { free_tx_buf(net::from_handle(h)); }

  // The largest frame `send_tso` takes (0: the device does not segment).
  size_t tso_max() const { return inner_.host_tso4() ? NET_BIG_BUF_LEN - inner_.header_len() : 0; }

  // For tests and the self-test: buffers held by the adapter.
  size_t posted_rx() const { return count(rx_) + spare_rx_.len(); }
  size_t held_tx() const { return count(tx_) + free_tx_.len() + big_free_tx_.len(); }
  size_t free_tx() const { return free_tx_.len(); }
  size_t free_big_tx() const { return big_free_tx_.len(); }
  // Frames the transmit queue takes now: free buffers of each kind, bounded by the queue's
  // free entries (small and large buffers share its NET_QUEUE_SIZE entries, one a frame).
  size_t tx_queue_room() {
    const size_t used = inner_.send_queue().num_used();
    return used < NET_QUEUE_SIZE ? NET_QUEUE_SIZE - used : 0;
  }
  size_t tx_frames_now() { return min_of(free_tx_.len(), tx_queue_room()); }
  size_t tso_frames_now() { return min_of(big_free_tx_.len(), tx_queue_room()); }
  size_t free_big_rx() const { return big_free_rx_.len(); }
  Raw& inner() { return inner_; }

 private:
  VirtIoNetDev(lib::Option<size_t> irq, Raw raw, lib::Arc<net::NetBufPool> pool,
               lib::Vec<BufBox> free, lib::Vec<BufBox> spare)
      : irq_(irq),
        inner_(std::move(raw)),
        free_tx_(std::move(free)),
        spare_rx_(std::move(spare)),
        pool_(std::move(pool)) {}

  static size_t min_of(size_t a, size_t b) { return a < b ? a : b; }
  static size_t count(const BufBox (&slots)[NET_QUEUE_SIZE]) {
    size_t n = 0;
    for (const auto& s : slots) n += s ? 1 : 0;
    return n;
  }

  DevResult<void> transmit(BufBox buf, const virtio_devices::NetHeader& hdr) {
    hdr.write(buf->buffer_mut().data(), buf->hdr_len());
    auto token = buf->placed_away()
                     ? inner_.transmit_shared(runs_.paddr_of(*buf), buf->frame().size())
                     : inner_.transmit_begin(buf->frame());
    if (token.is_err()) {
      free_tx_buf(std::move(buf));
      return lib::Err(as_driver_error(token.unwrap_err()));
    }
    if (tx_[*token]) free_tx_buf(std::move(tx_[*token]));
    tx_[*token] = std::move(buf);
    return lib::Ok();
  }

  void free_tx_buf(BufBox buf) {
    if (buf->placed_away()) runs_.take_back(*buf);
    (buf->capacity() == NET_BIG_BUF_LEN ? big_free_tx_ : free_tx_).push(std::move(buf));
  }

  // The runs of shared memory the large transmit buffers are placed in while out of the
  // free list (one per buffer, taken at `alloc_tx_buf`, given back when the device is done
  // or the buffer is dropped). Declared before the raw device, so the device is reset
  // before runs still in flight go back.
  class LentRuns {
   public:
    static constexpr size_t PAGES = virtio_devices::pages_for(NET_BIG_BUF_LEN);
    LentRuns() = default;
    LentRuns(LentRuns&& o) noexcept {
      for (size_t i = 0; i < NET_BIG_TX; ++i) {
        runs_[i] = o.runs_[i];
        o.runs_[i] = {};
      }
    }
    ~LentRuns() {
      if constexpr (virtio_devices::LendingHal<H>) {
        for (auto& r : runs_)
          if (r.paddr != 0) H::return_shared(r, PAGES);
      }
    }
    void lend(net::NetBuf& buf) {
      if constexpr (virtio_devices::LendingHal<H>) {
        for (auto& r : runs_) {
          if (r.paddr != 0) continue;
          const virtio_devices::DmaPages got = H::lend_shared(PAGES);
          if (got.paddr == 0) return;  // none left: the buffer is bounced
          r = got;
          buf.place_at(reinterpret_cast<uint8_t*>(got.vaddr));
          return;
        }
      }
      (void)buf;
    }
    uint64_t paddr_of(net::NetBuf& buf) { return find(buf)->paddr; }
    void take_back(net::NetBuf& buf) {
      virtio_devices::DmaPages* r = find(buf);
      buf.place_home();
      if constexpr (virtio_devices::LendingHal<H>) H::return_shared(*r, PAGES);
      *r = {};
    }

   private:
    virtio_devices::DmaPages* find(net::NetBuf& buf) {
      const auto va = reinterpret_cast<uintptr_t>(buf.buffer_mut().data());
      for (auto& r : runs_)
        if (r.paddr != 0 && r.vaddr == va) return &r;
      LIB_PANIC("virtio-net: a placed buffer without its run");
    }
    virtio_devices::DmaPages runs_[NET_BIG_TX] = {};
  };

  DevResult<void> give_back_rx(BufBox buf) {
    if (buf->capacity() == NET_BIG_BUF_LEN) {
      big_free_rx_.push(std::move(buf));
      return lib::Ok();
    }
    if (rx_[inner_.recv_queue().free_head() % NET_QUEUE_SIZE])
      return lib::Err(DriverError::BadState);
    return post_rx(std::move(buf));
  }

  // A frame spread over `n` receive buffers (merged buffers), the first of which is
  // `first` (a large buffer already, or a receive buffer): the rest are popped in order,
  // their bytes gathered behind the first's into a large buffer, and every receive buffer
  // posted again. None when no large buffer is free, the device has not completed all of
  // them, or the frame exceeds a large buffer: the frame is dropped.
  lib::Option<BufBox> gather(BufBox first, uint16_t n) {
    auto& q = inner_.recv_queue();
    lib::Option<BufBox> big;
    size_t len = 0;
    const size_t hdr = first->hdr_len();
    if (first->capacity() == NET_BIG_BUF_LEN) {
      len = first->payload_len();
      big = std::move(first);
    } else if (!big_free_rx_.is_empty()) {
      big = big_free_rx_.pop();
    }
    auto take = [&](lib::Slice<const uint8_t> bytes) {
      if (big.is_none()) return;
      if (hdr + len + bytes.size() > (*big)->capacity()) {
        big_free_rx_.push(std::move(*big));
        big = lib::None;
        return;
      }
      virtio_devices::bounce_copy((*big)->buffer_mut().data() + hdr + len, bytes.data(),
                                  bytes.size());
      len += bytes.size();
    };
    if (first) {
      take(first->payload());
      (void)post_rx(std::move(first));
    }
    bool whole = true;
    for (uint16_t i = 1; i < n; ++i) {
      auto peeked = q.peek_used();
      if (peeked.is_err() || peeked->is_none() || !rx_[**peeked]) {
        whole = false;
        break;
      }
      const uint16_t token = **peeked;
      BufBox piece = std::move(rx_[token]);
      const size_t posted = piece->buffer_mut().size();
      // With room for the whole posted buffer, the device's bytes go straight into the
      // large buffer (what it wrote, no more): one copy less per piece.
      const bool direct = big.is_some() && (*big)->capacity() - hdr - len >= posted;
      const lib::Slice<uint8_t> out[] = {
          direct ? lib::Slice<uint8_t>((*big)->buffer_mut().data() + hdr + len, posted)
                 : piece->buffer_mut()};
      auto got = q.pop_used(token, {}, out, true);
      if (got.is_err()) {
        rx_[token] = std::move(piece);
        whole = false;
        break;
      }
      if (direct)
        len += *got;
      else
        take(lib::Slice<const uint8_t>(piece->buffer_mut().data(), *got));
      (void)post_rx(std::move(piece));
    }
    if (big.is_none()) return lib::None;
    if (!whole) {
      big_free_rx_.push(std::move(*big));
      return lib::None;
    }
    (*big)->set_hdr_len(hdr);
    (*big)->set_payload_len(len);
    return big;
  }

  // Posts a receive buffer; one the queue refuses waits on the spare list for the next
  // recv, so the adapter keeps all its receive buffers.
  DevResult<void> post_rx(BufBox buf) {
    auto token = inner_.receive_begin(buf->buffer_mut());
    if (token.is_err()) {
      spare_rx_.push(std::move(buf));
      return lib::Err(as_driver_error(token.unwrap_err()));
    }
    rx_[*token] = std::move(buf);
    return lib::Ok();
  }

  void repost_spare() {
    while (!spare_rx_.is_empty()) {
      if (rx_[inner_.recv_queue().free_head() % NET_QUEUE_SIZE]) return;
      BufBox buf = *spare_rx_.pop();
      if (post_rx(std::move(buf)).is_err()) return;
    }
  }

  lib::Option<size_t> irq_;
  LentRuns runs_;
  Raw inner_;
  BufBox rx_[NET_QUEUE_SIZE];
  BufBox tx_[NET_QUEUE_SIZE];
  lib::Vec<BufBox> free_tx_;
  lib::Vec<BufBox> spare_rx_;
  lib::Vec<BufBox> big_free_tx_;
  lib::Vec<BufBox> big_free_rx_;
  lib::Arc<net::NetBufPool> pool_;
  lib::Option<lib::Arc<net::NetBufPool>> big_pool_;
};

// The network prober: vendor 0x1AF4, device 0x1000 (transitional) or 0x1041. The adapter's
// line is the interrupt input the platform routes the function's pin to.
template <virtio_devices::Hal H, class C>
lib::Option<VirtIoNetDev<H, virtio_devices::PciTransport<H, C>>> probe_net(
    PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info) {
  using Dev = VirtIoNetDev<H, virtio_devices::PciTransport<H, C>>;
  return probe_as<Dev, H, C>(
      root, df, info, DeviceKind::Net, {0x1000, 0x1041},
      [&](Probed<H, C>& p) { return Dev::try_new(std::move(p.transport), p.irq); });
}

}  // namespace virtio
