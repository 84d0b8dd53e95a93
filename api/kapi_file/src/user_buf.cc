/*
 * Moves bytes between kernel buffers and user memory and turns failed accesses into kernel errors.
 * The single buffers step a pointer forward and a length down with each transfer. The vector
 * buffer keeps just the user address of its iovec array: new_ checks the entries and takes a
 * capped total, then into_io gives a cursor that reads the entries again from user memory as it
 * goes. As user space can change them in between, that total and not the entries bounds what the
 * cursor moves in all.
 */
#include "kapi/user_buf.h"

#include "lib/str.h"
#include "osvm/heap.h"

namespace kapi::mm {

using kerrno::KErrorKind;

KResult<size_t> check_null_terminated_bytes(uintptr_t start) {
  return check_null_terminated<uint8_t>(start);
}

KResult<lib::String> byte_string(lib::Vec<uint8_t> bytes) {
  auto out = lib::String::try_from(lib::StrView(lib::Bytes(bytes.data(), bytes.len())));
  if (out.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(out).unwrap();
}

KResult<lib::String> vm_load_string(uintptr_t ptr) {
  auto v = osvm::heap::load_vec_until_null(osvm::VirtPtr<uint8_t>(ptr));
  if (v.is_err()) return lib::Err(v.error().to_kerror());
  return byte_string(std::move(v).unwrap());
}

// ---- VmBytes / VmBytesMut ----

KResult<size_t> VmBytes::read(lib::MutBytes buf) {
  // A request beyond the end is cut short: with 3 bytes left, a read of 8 returns 3 and the next
  // one returns 0.
  const size_t n = buf.size() < len_ ? buf.size() : len_;
  {
    osvm::MemImpl vm;
    if (vm.read_mem(ptr_, buf.data(), n).is_err()) return lib::Err(KErrorKind::BadAddress);
  }
  // The position moves after the copy has succeeded, so a BadAddress leaves pointer and length as
  // they were.
  ptr_ += n;
  len_ -= n;
  return n;
}

KResult<size_t> VmBytesMut::write(lib::Bytes buf) {
  const size_t n = buf.size() < len_ ? buf.size() : len_;
  {
    osvm::MemImpl vm;
    if (vm.write_mem(ptr_, buf.data(), n).is_err()) return lib::Err(KErrorKind::BadAddress);
  }
  ptr_ += n;
  len_ -= n;
  return n;
}

// ---- I/O vectors ----

namespace {

KResult<IoVec> read_iovec(uintptr_t iovs, size_t index) {
  // Entries lie 16 bytes apart: with the array at 0x1000, index 2 is read from 0x1020. An array at
  // 0x1004 fails the alignment test below.
  const uintptr_t at = iovs + 16 * index;
  if (at % 8 != 0) return lib::Err(KErrorKind::BadAddress);
  IoVec v;
  osvm::MemImpl vm;
  if (vm.read_mem(at, &v, sizeof(v)).is_err()) return lib::Err(KErrorKind::BadAddress);
  return v;
}

}  // namespace

KResult<IoVectorBuf> IoVectorBuf::new_(uintptr_t iovs, int64_t iovcnt) {
  // The sign is tested first, because a negative count would turn into a huge one in the cast. A
  // count of 0 is valid and gives an empty buffer.
  if (iovcnt < 0 || uint64_t(iovcnt) > MAX_IOVECS) return lib::Err(KErrorKind::InvalidInput);
  uint64_t total = 0;
  for (size_t i = 0; i < size_t(iovcnt); ++i) {
    const IoVec v = TRY(read_iovec(iovs, i));
    if (v.iov_len < 0) return lib::Err(KErrorKind::InvalidInput);
    // A non-empty vector lies wholly in user memory.
    if (v.iov_len != 0 && (v.iov_base < USER_MIN || v.iov_base >= USER_END ||
                           uint64_t(v.iov_len) > USER_END - v.iov_base))
      return lib::Err(KErrorKind::BadAddress);
    // Linux refuses a total that does not fit a signed size.
    if (__builtin_add_overflow(total, uint64_t(v.iov_len), &total) ||
        total > uint64_t(std::numeric_limits<int64_t>::max()))
      return lib::Err(KErrorKind::InvalidInput);
  }
  // One call moves at most MAX_RW_COUNT bytes: the first ones of the vectors.
  if (total > MAX_RW_COUNT) total = MAX_RW_COUNT;
  return IoVectorBuf{iovs, size_t(iovcnt), size_t(total)};
}

IoVectorBufIo IoVectorBuf::into_io() const { return IoVectorBufIo(*this); }

KResult<void> IoVectorBufIo::skip_empty() {
  while (start_ < inner_.iovcnt) {
    const IoVec v = TRY(read_iovec(inner_.iovs, start_));
    // Stops at a vector with bytes left. With offset_ 5 in a vector of 5 the test fails and the
    // cursor goes to the start of the next; empty vectors are passed over in the same way.
    if (uint64_t(v.iov_len) > offset_) break;
    offset_ = 0;
    ++start_;
  }
  return lib::Ok();
}

// Fills or drains buf across vector borders. With vectors of 3 and 5 bytes and len 6, the first
// round moves 3, the second moves 3 more, and offset_ stays at 3 in the second vector for the next
// call.
KResult<size_t> IoVectorBufIo::transfer(uint8_t* buf, size_t len, bool to_user) {
  size_t copied = 0;
  for (;;) {
    TRY(skip_empty());
    if (start_ == inner_.iovcnt) return copied;
    const IoVec v = TRY(read_iovec(inner_.iovs, start_));
    size_t n = len - copied;
    const uint64_t left = uint64_t(v.iov_len) - offset_;
    if (left < n) n = size_t(left);
    // The vector may have changed since the total was taken: never move more than it.
    if (n > inner_.len) n = inner_.len;
    // Reached when buf is used up or the total is spent; without this return the loop would not
    // end.
    if (n == 0) return copied;
    const uintptr_t at = v.iov_base + offset_;
    {
      osvm::MemImpl vm;
      auto r = to_user ? vm.write_mem(at, buf + copied, n) : vm.read_mem(at, buf + copied, n);
      if (r.is_err()) return lib::Err(KErrorKind::BadAddress);
    }
    offset_ += n;
    inner_.len -= n;
    copied += n;
  }
}

KResult<size_t> IoVectorBufIo::read(lib::MutBytes buf) {
  return transfer(buf.data(), buf.size(), false);
}

KResult<size_t> IoVectorBufIo::write(lib::Bytes buf) {
  // The const_cast is sound because with to_user set, transfer just reads from buf.
  return transfer(const_cast<uint8_t*>(buf.data()), buf.size(), true);
}

}  // namespace kapi::mm
