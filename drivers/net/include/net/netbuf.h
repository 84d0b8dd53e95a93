// Network packet buffers: a card works on a fixed set of equal buffers carved out of one
// zeroed block (`NetBufPool`). A taken buffer is a `NetBuf` (header and payload lengths in
// its slot) that gives its slot back when released; between the card and the socket layer
// it travels as a `NetBufHandle`, a raw triple that owns the buffer.
//
//   auto pool = TRY(NetBufPool::create(64, 1526));        // DriverError::InvalidInput
//   lib::Option<NetBuf> b = NetBufPool::alloc_buf(pool);  // none when all are in use
//   NetBufHandle h = into_handle(std::move(*NetBufPool::alloc_boxed(pool)));
//   lib::Box<NetBuf> back = from_handle(h);               // consumes the handle
//
// Taking and releasing a buffer moves one offset under the pool's sleeping mutex (task
// context only) and one reference count; nothing is allocated but the boxed form's cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver_base/driver_base.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/vec.h"

namespace net {

using driver_base::DevResult;
using driver_base::DriverError;

inline constexpr size_t MIN_BUF_LEN = 1526;
inline constexpr size_t MAX_BUF_LEN = 65535;

class NetBuf;

class NetBufPool {
 public:
  // `count` buffers of `buf_len` bytes; InvalidInput for a count of 0 or a length outside
  // [1526, 65535].
  static DevResult<lib::Arc<NetBufPool>> create(size_t count, size_t buf_len);
  ~NetBufPool();
  NetBufPool(const NetBufPool&) = delete;
  NetBufPool& operator=(const NetBufPool&) = delete;

  // The buffer at the last free offset, or none when every buffer is in use.
  static lib::Option<NetBuf> alloc_buf(const lib::Arc<NetBufPool>& pool);
  static lib::Option<lib::Box<NetBuf>> alloc_boxed(const lib::Arc<NetBufPool>& pool);
  void release_offset(size_t offset);

  size_t slot_count() const { return slot_count_; }
  size_t buf_len() const { return buf_len_; }

 private:
  friend class lib::Arc<NetBufPool>;
  NetBufPool(size_t count, size_t buf_len, uint8_t* storage, lib::Vec<size_t> free)
      : slot_count_(count), buf_len_(buf_len), storage_(storage), free_offsets_(std::move(free)) {}
  lib::Option<size_t> take_offset();

  size_t slot_count_;
  size_t buf_len_;
  uint8_t* storage_;
  ksync::Mutex<lib::Vec<size_t>> free_offsets_;
};

class NetBuf {
 public:
  NetBuf(NetBuf&& o) noexcept
      : hdr_len_(o.hdr_len_),
        payload_len_(o.payload_len_),
        buf_len_(o.buf_len_),
        base_ptr_(o.base_ptr_),
        home_ptr_(o.home_ptr_),
        pool_offset_(o.pool_offset_),
        pool_(std::move(o.pool_)) {}
  NetBuf& operator=(NetBuf&&) = delete;
  NetBuf(const NetBuf&) = delete;
  // Gives the slot back to the pool.
  ~NetBuf();

  size_t hdr_len() const { return hdr_len_; }
  void set_hdr_len(size_t n) { hdr_len_ = n; }
  size_t payload_len() const { return payload_len_; }
  void set_payload_len(size_t n) { payload_len_ = n; }
  size_t capacity() const { return buf_len_; }
  size_t pool_offset() const { return pool_offset_; }

  lib::Slice<const uint8_t> frame() const { return {base_ptr_, hdr_len_ + payload_len_}; }
  lib::Slice<const uint8_t> payload() const { return {base_ptr_ + hdr_len_, payload_len_}; }
  lib::Slice<uint8_t> payload_mut() { return {base_ptr_ + hdr_len_, payload_len_}; }
  lib::Slice<uint8_t> buffer_mut() { return {base_ptr_, buf_len_}; }
  lib::Slice<const uint8_t> get_slice(size_t start, size_t len) const {
    return {base_ptr_ + start, len};
  }
  lib::Slice<uint8_t> get_slice_mut(size_t start, size_t len) { return {base_ptr_ + start, len}; }

  // A buffer may lie elsewhere for a while (a card builds a frame straight in a run of
  // shared memory of at least its capacity): `place_at` moves every view there,
  // `place_home` back to its own slot.
  void place_at(uint8_t* base) { base_ptr_ = base; }
  void place_home() { base_ptr_ = home_ptr_; }
  bool placed_away() const { return base_ptr_ != home_ptr_; }

 private:
  friend class NetBufPool;
  NetBuf(uint8_t* base, size_t offset, size_t buf_len, lib::Arc<NetBufPool> pool)
      : buf_len_(buf_len),
        base_ptr_(base),
        home_ptr_(base),
        pool_offset_(offset),
        pool_(std::move(pool)) {}

  size_t hdr_len_ = 0;
  size_t payload_len_ = 0;
  size_t buf_len_;
  uint8_t* base_ptr_;
  uint8_t* home_ptr_;
  size_t pool_offset_;
  lib::Arc<NetBufPool> pool_;
};

// A buffer in transit: owns the NetBuf in its heap cell until from_handle takes it back.
struct NetBufHandle {
  void* owner_ptr = nullptr;
  uint8_t* data_ptr = nullptr;
  size_t data_len = 0;
  // A received frame whose transport checksum the device vouches for (left partial by a
  // sender that never put it on a wire, or checked by the device): nothing checks it again.
  bool csum_valid = false;

  size_t len() const { return data_len; }
  bool is_empty() const { return data_len == 0; }
  lib::Slice<const uint8_t> data() const { return {data_ptr, data_len}; }
  lib::Slice<uint8_t> data_mut() const { return {data_ptr, data_len}; }
};

// A TCP/IPv4 frame larger than the link's MTU, for a card that segments it itself: the
// checksum to finish (it starts at `csum_start`, its field `csum_offset` bytes further
// holds the pseudo-header's sum), the length of the headers every segment repeats and
// the payload each segment carries.
struct TsoFrame {
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
};

NetBufHandle into_handle(lib::Box<NetBuf> buf);
lib::Box<NetBuf> from_handle(NetBufHandle h);

}  // namespace net
