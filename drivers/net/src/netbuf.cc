// Packet-buffer pools.
#include "net/netbuf.h"

#include "lib/alloc.h"

namespace net {

DevResult<lib::Arc<NetBufPool>> NetBufPool::create(size_t count, size_t buf_len) {
  if (count == 0 || buf_len < MIN_BUF_LEN || buf_len > MAX_BUF_LEN)
    return lib::Err(DriverError::InvalidInput);
  size_t bytes;
  // A wrapped product would allocate too little storage for the offsets handed out below.
  if (__builtin_mul_overflow(count, buf_len, &bytes)) return lib::Err(DriverError::InvalidInput);
  auto* storage = static_cast<uint8_t*>(lib::try_alloc(bytes, 16));
  if (storage == nullptr) lib::alloc_failed();
  __builtin_memset(storage, 0, bytes);
  // Holds each free buffer's byte offset; for 10 buffers of 1626 bytes these run from 0 to 14634.
  lib::Vec<size_t> free = lib::Vec<size_t>::with_capacity(count);
  // The first allocation gets the buffer at the highest offset.
  for (size_t i = 0; i < count; ++i) free.push(i * buf_len);
  return lib::Arc<NetBufPool>::make(count, buf_len, storage, std::move(free));
}

// The alignment must match the one given to try_alloc in create.
NetBufPool::~NetBufPool() { lib::dealloc(storage_, 16); }

// Pops from the end that release_offset pushes to, so the last buffer released is reused first;
// None when all are out.
lib::Option<size_t> NetBufPool::take_offset() { return free_offsets_.lock()->pop(); }

void NetBufPool::release_offset(size_t offset) { free_offsets_.lock()->push(offset); }

lib::Option<NetBuf> NetBufPool::alloc_buf(const lib::Arc<NetBufPool>& pool) {
  auto off = pool->take_offset();
  if (off.is_none()) return lib::None;
  return NetBuf(pool->storage_ + *off, *off, pool->buf_len_, pool);
}

lib::Option<lib::Box<NetBuf>> NetBufPool::alloc_boxed(const lib::Arc<NetBufPool>& pool) {
  auto buf = alloc_buf(pool);
  if (buf.is_none()) return lib::None;
  return lib::Box<NetBuf>::make(std::move(*buf));
}

NetBuf::~NetBuf() {
  // Without a pool there is no offset to return.
  if (pool_) pool_->release_offset(pool_offset_);
}

NetBufHandle into_handle(lib::Box<NetBuf> buf) {
  NetBuf* raw = buf.into_raw();
  // The empty slice at hdr_len serves only to get the payload's start address; the box has given
  // up ownership, so the buffer stays taken until from_handle.
  return NetBufHandle{raw, raw->get_slice_mut(raw->hdr_len(), 0).data(), raw->payload_len()};
}

lib::Box<NetBuf> from_handle(NetBufHandle h) {
  // Call this once per handle: a second box would destroy the same NetBuf again and release its
  // offset twice.
  return lib::Box<NetBuf>::from_raw(static_cast<NetBuf*>(h.owner_ptr));
}

}  // namespace net
