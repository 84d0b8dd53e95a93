// User-memory fixtures of the self-tests.
#include "kapi/unittest_support.h"

#include <atomic>

#include "kalloc/kalloc.h"
#include "kcore/task.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "memspace/aspace.h"
#include "osvm/osvm.h"
#include "page_table/defs.h"

namespace kapi::unittest_support {
namespace {
// Gives self-tests zeroed memory reachable in two ways: at a user address in the current thread's
// address space, and at the kernel address of the same physical pages. A TestUserBuffer owns both
// the pages and the mapping until it is destroyed. The byte-wise calls go through the user address
// and can fail with an error, while the u64 calls use the kernel address and panic when out of
// range.
constinit std::atomic<uint64_t> NEXT_TEST_USER_ADDR{TEST_USER_BASE};
constexpr size_t PAGE = 4096;
using kerrno::KError;
using kerrno::KErrorKind;

// Only NameTooLong keeps its kind; every other memory error becomes BadAddress.
KError copy_error(osvm::MemError e) {
  return e == osvm::MemError::NameTooLong ? KError(KErrorKind::NameTooLong)
                                          : KError(KErrorKind::BadAddress);
}
}  // namespace

kerrno::KResult<TestUserBuffer> TestUserBuffer::new_(size_t len) {
  kcore::task::Thread* t = kcore::task::current_thread();
  // Without a current thread there is no address space to map into.
  if (t == nullptr) return lib::Err(KError(KErrorKind::BadState));
  TestUserBuffer b;
  b.aspace_ = t->proc_data()->aspace();
  b.len_ = len;
  // Rounds up to whole pages: 4096 stays 4096 and 4097 becomes 8192. A length of 0 still takes one
  // page, so the buffer has a mapped address.
  b.mapped_size_ = len == 0 ? PAGE : (len + PAGE - 1) & ~(PAGE - 1);
  b.num_pages_ = b.mapped_size_ / PAGE;
  auto pages =
      kalloc::global_allocator().alloc_pages(b.num_pages_, PAGE, kalloc::UsageKind::VirtMem);
  if (pages.is_err()) {
    // A page count of 0 tells the destructor that there is nothing to unmap or free.
    b.num_pages_ = 0;
    return lib::Err(KError(KErrorKind::NoMemory));
  }
  b.kernel_va_ = *pages;
  __builtin_memset(reinterpret_cast<void*>(b.kernel_va_), 0, b.mapped_size_);
  // Advances by the mapped size and never goes back, so buffers get separate ranges even after
  // earlier ones are gone.
  b.user_addr_ = NEXT_TEST_USER_ADDR.fetch_add(b.mapped_size_);
  auto mapped = b.aspace_->lock()->map_linear(
      memaddr::VirtAddr(b.user_addr_), kplat::memory::v2p(memaddr::VirtAddr(b.kernel_va_)),
      b.mapped_size_,
      page_table::PagingFlags::READ | page_table::PagingFlags::WRITE |
          page_table::PagingFlags::USER);
  if (mapped.is_err()) {
    // The pages are returned here, and the count is cleared so that the destructor does not free
    // them again.
    kalloc::global_allocator().dealloc_pages(b.kernel_va_, b.num_pages_,
                                             kalloc::UsageKind::VirtMem);
    b.num_pages_ = 0;
    b.kernel_va_ = 0;
    return lib::Err(KError(KErrorKind::NoMemory));
  }
  return b;
}

TestUserBuffer::TestUserBuffer(TestUserBuffer&& o) noexcept
    : aspace_(std::move(o.aspace_)),
      user_addr_(o.user_addr_),
      mapped_size_(o.mapped_size_),
      kernel_va_(o.kernel_va_),
      num_pages_(o.num_pages_),
      len_(o.len_) {
  // Leaves the source owning nothing, so only the new object releases the pages.
  o.num_pages_ = 0;
  o.kernel_va_ = 0;
}

TestUserBuffer::~TestUserBuffer() {
  if (num_pages_ == 0) return;
  (void)aspace_->lock()->unmap(memaddr::VirtAddr(user_addr_), mapped_size_);
  // Freed after the unmapping, so the user address no longer reaches pages the allocator may hand
  // out again.
  kalloc::global_allocator().dealloc_pages(kernel_va_, num_pages_, kalloc::UsageKind::VirtMem);
}

kerrno::KResult<lib::Vec<uint8_t>> TestUserBuffer::read_bytes(size_t n) const {
  // The limit is the requested length, not the mapped size: a 10-byte buffer refuses 11 bytes
  // although its page holds 4096.
  if (n > len_) return lib::Err(KError(KErrorKind::InvalidInput));
  lib::Vec<uint8_t> out;
  if (out.try_resize(n, uint8_t{0}).is_err()) return lib::Err(KError(KErrorKind::NoMemory));
  osvm::MemImpl vm;
  if (auto r = vm.read_mem(user_addr_, out.data(), n); r.is_err())
    return lib::Err(copy_error(r.unwrap_err()));
  return out;
}

kerrno::KResult<void> TestUserBuffer::write_bytes(lib::Slice<const uint8_t> bytes) {
  if (bytes.size() > len_) return lib::Err(KError(KErrorKind::InvalidInput));
  osvm::MemImpl vm;
  if (auto r = vm.write_mem(user_addr_, bytes.data(), bytes.size()); r.is_err())
    return lib::Err(copy_error(r.unwrap_err()));
  return lib::Ok();
}

// Through the kernel's view of the pages.
uint64_t TestUserBuffer::read_u64(size_t offset) const {
  // All eight bytes must fit: with a length of 16, offset 8 is the last one accepted. The offset
  // need not be aligned, since the value is copied with memcpy.
  if (offset + 8 > len_) LIB_PANIC("assertion failed: offset + 8 <= self.len");
  uint64_t v;
  __builtin_memcpy(&v, reinterpret_cast<const uint8_t*>(kernel_va_) + offset, 8);
  return v;
}

void TestUserBuffer::write_u64(size_t offset, uint64_t v) {
  if (offset + 8 > len_) LIB_PANIC("assertion failed: offset + 8 <= self.len");
  __builtin_memcpy(reinterpret_cast<uint8_t*>(kernel_va_) + offset, &v, 8);
}

}  // namespace kapi::unittest_support
