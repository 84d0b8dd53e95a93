// Memory-mapping calls: mmap, munmap, mprotect, brk, mremap, msync, mincore and madvise on
// the calling process's address space, which each call holds locked for its work.
#include "kalloc/kalloc.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/mm_calc.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/vfs/device.h"
#include "kfs/file.h"
#include "ktask/api.h"
#include "osvm/osvm.h"

namespace kapi::syscall {

namespace mc = mmcalc;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using memspace::AddrSpace;
using memspace::Backend;
using page_table::PageSize;
using page_table::PagingFlags;

namespace {

kcore::task::ProcessData& proc_data() {
  return *kcore::task::as_thread(ktask::current()).proc_data();
}

PageSize page_size_of(uint64_t bytes) {
  if (bytes == 0x40000000) return PageSize::Size1G;
  if (bytes == 0x200000) return PageSize::Size2M;
  return PageSize::Size4K;
}

constexpr uint64_t MMAP_MIN_ADDR = 0x10000;

bool overlaps_heap(uint64_t start, uint64_t size) {
  return start < mc::HEAP_LIMIT && start + size > mc::HEAP_MAPPED_END;
}

// A free gap for a mapping without a fixed address: at or above the hint, else from the
// bottom; the heap region stays free for brk while other room exists.
KResult<uint64_t> find_gap(const AddrSpace& s, uint64_t hint, uint64_t size, uint64_t align) {
  const VirtAddrRange all = s.range();
  auto try_from = [&](uint64_t from) -> lib::Option<uint64_t> {
    auto r = s.find_free_area(VirtAddr(from), size, all, align);
    if (!r) return lib::None;
    if (overlaps_heap(r->raw(), size)) {
      auto above = s.find_free_area(VirtAddr(mc::HEAP_LIMIT), size, all, align);
      if (above) return above->raw();
    }
    return r->raw();
  };
  // The lowest 64 KiB stay unmapped unless asked for by address (Linux's mmap_min_addr), so
  // that a null pointer with a small offset still faults.
  const uint64_t low = all.start.raw() > MMAP_MIN_ADDR ? all.start.raw() : MMAP_MIN_ADDR;
  if (hint >= low && hint < all.end.raw())
    if (auto r = try_from(hint)) return *r;
  if (auto r = try_from(low)) return *r;
  return lib::Err(KErrorKind::NoMemory);
}

// Anonymous memory for plan: private zero pages faulted in, or one shared zero-filled
// region (read-only for good when mapped from a device node not open for writing).
KResult<Backend> anonymous_backend(const mc::MmapPlan& plan, bool read_only = false) {
  if (!plan.shared && (plan.flags & mc::kMapGrowsdown) && plan.page == mc::PAGE)
    return Backend::new_grows_down(VirtAddr(plan.start));
  if (!plan.shared)
    return Backend::new_cow(VirtAddr(plan.start), page_size_of(plan.page), lib::None);
  // Pages come on faults; as Linux's heuristic accounting, a region larger than RAM is
  // refused unless MAP_NORESERVE.
  if ((plan.flags & mc::kMapNoreserve) == 0 &&
      plan.size / 4096 > kalloc::global_allocator().total_pages())
    return lib::Err(KErrorKind::NoMemory);
  auto pages = TRY(memspace::SharedPages::create(plan.size, PageSize::Size4K));
  auto arc = lib::Arc<memspace::SharedPages>::try_make(std::move(pages));
  if (arc.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Backend::new_shared(VirtAddr(plan.start), std::move(*arc), read_only);
}

uint8_t file_flags_of(kfs::FileFlags f) {
  uint8_t m = 0;
  if (f.contains(kfs::FileFlags::READ)) m |= memspace::FileFlags::READ;
  if (f.contains(kfs::FileFlags::WRITE)) m |= memspace::FileFlags::WRITE;
  return m;
}

// The back end and flags of a file mapping of `file` at plan.start (the size may shrink for
// a device window). EACCES for a file not open for reading, or a shared writable mapping
// of one not open for writing; EBADF for a path-only file; ENODEV for what cannot be
// mapped.
KResult<Backend> file_backend(kfs::File& file, mc::MmapPlan& plan, uint32_t prot,
                              const memspace::AddrSpaceRef& space, PagingFlags& flags) {
  const kfs::FileFlags ff = file.flags();
  if (ff.contains(kfs::FileFlags::PATH)) return lib::Err(KErrorKind::BadFileDescriptor);
  if (!ff.contains(kfs::FileFlags::READ)) return lib::Err(KErrorKind::PermissionDenied);
  if (plan.shared && (prot & mc::kProtWrite) && !ff.contains(kfs::FileFlags::WRITE))
    return lib::Err(KErrorKind::PermissionDenied);
  const VirtAddr start(plan.start);
  lib::Option<kfs::CachedFile&> cached = file.backend().as_cached();
  auto private_copy = [&](lib::Arc<memspace::FileSource> src) {
    return Backend::new_cow(start, page_size_of(plan.page),
                            memspace::CowFile{std::move(src), plan.offset, lib::None});
  };
  if (cached) {
    if (!plan.shared) return private_copy(TRY(cached->try_file_source()));
    // A shared mapping of a file open read-only: its flags refuse WRITE later (mprotect).
    uint8_t fflags = file_flags_of(ff);
    return Backend::new_file(start, TRY(cached->try_mapping_handle()), fflags, plan.offset, space);
  }
  auto dev = file.location().entry().downcast<kcore::vfs::Device>();
  if (dev.is_err()) return lib::Err(KErrorKind::NoSuchDevice);
  kcore::vfs::DeviceMmap m = (*dev)->mmap();
  switch (m.kind()) {
    case kcore::vfs::DeviceMmap::Kind::None:
      return lib::Err(KErrorKind::NoSuchDevice);
    case kcore::vfs::DeviceMmap::Kind::Physical: {
      const uint64_t base = m.range().start.raw(), end = m.range().end.raw();
      if (plan.offset >= end - base) return lib::Err(KErrorKind::InvalidInput);
      const uint64_t room = mc::align_down(end - base - plan.offset, mc::PAGE);
      if (room == 0) return lib::Err(KErrorKind::InvalidInput);
      if (plan.size > room) plan.size = room;
      flags = flags | m.flags();
      return Backend::new_linear(int64_t(plan.start - (base + plan.offset)));
    }
    case kcore::vfs::DeviceMmap::Kind::ReadOnly: {
      // A private copy of the node's contents, read through the device.
      struct DevSource final : memspace::FileSource {
        lib::Arc<kcore::vfs::Device> d;
        explicit DevSource(lib::Arc<kcore::vfs::Device> dv) : d(std::move(dv)) {}
        KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) override {
          return d->read_at(buf, pos);
        }
      };
      auto src = lib::Arc<DevSource>::try_make(*dev);
      if (src.is_err()) return lib::Err(KErrorKind::NoMemory);
      return private_copy(lib::Arc<memspace::FileSource>(std::move(*src)));
    }
    case kcore::vfs::DeviceMmap::Kind::Anonymous:
      return anonymous_backend(plan, !ff.contains(kfs::FileFlags::WRITE));
    case kcore::vfs::DeviceMmap::Kind::Cache: {
      const kfs::CachedFile& c = m.cached_file();
      if (!plan.shared) return private_copy(TRY(c.try_file_source()));
      return Backend::new_file(start, TRY(c.try_mapping_handle()), file_flags_of(ff), plan.offset,
                               space);
    }
  }
  return lib::Err(KErrorKind::NoSuchDevice);
}

// The areas of [start, start + size): whether each page of it lies in an area, and
// whether none of them is device memory (which mremap neither moves nor grows).
struct RangeInfo {
  bool covered = true;
  bool movable = true;
};
RangeInfo range_info(const AddrSpace& s, uint64_t start, uint64_t size) {
  RangeInfo info;
  uint64_t at = start;
  const uint64_t end = start + size;
  for (auto it = s.areas().from(VirtAddr(start)); it != s.areas().end() && at < end; ++it) {
    const memspace::Area& a = *it;
    if (a.end().raw() <= at) continue;
    if (a.start().raw() > at) break;
    if (a.backend().kind() == Backend::Kind::Linear) info.movable = false;
    at = a.end().raw();
  }
  if (at < end) info.covered = false;
  return info;
}

// Linux's vm.max_map_count: a process holds at most this many areas. A new mapping past it,
// or a split of an area (mprotect or munmap of part of one) that would pass it, is ENOMEM.
constexpr size_t MAX_MAP_COUNT = 65530;

// The areas a change of [start, start + size) adds by cutting the areas at its two ends.
size_t splits_of(const AddrSpace& s, uint64_t start, uint64_t size) {
  size_t n = 0;
  if (auto a = s.find_area(VirtAddr(start)); a && a->start().raw() < start) ++n;
  if (auto a = s.find_area(VirtAddr(start + size - 1)); a && a->end().raw() > start + size) ++n;
  return n;
}

KResult<void> room_for_splits(const AddrSpace& s, uint64_t start, uint64_t size) {
  const size_t n = splits_of(s, start, size);
  if (n != 0 && s.areas().len() + n > MAX_MAP_COUNT) return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

// Adds [at, at + size) after the area that ends at `at`, as more of the same memory: the
// same back end (further pages of its file or shared region) and flags.
KResult<void> extend_area(AddrSpace& s, uint64_t at, uint64_t size) {
  auto last = s.find_area(VirtAddr(at - 1));
  if (!last) return lib::Err(KErrorKind::BadAddress);
  Backend b = last->backend();
  const PagingFlags f = last->flags();
  return s.map(VirtAddr(at), size, f, false, std::move(b));
}

}  // namespace

Outcome KernelHandlers::sys_mmap(uint64_t addr, uint64_t length, uint32_t prot, uint32_t flags,
                                 int32_t fd, uint64_t offset) {
  KAPI_SYSCALL_ARGS("sys_mmap",
                    "addr: {:#x}, length: {:#x}, prot: {:#x}, flags: {:#x}, fd: {}, offset: {}",
                    addr, length, prot, flags, fd, offset);
  kcore::task::ProcessData& pd = proc_data();
  // Linux's order: an unaligned offset (EINVAL), then a file mapping's descriptor (EBADF, a
  // negative one too), then the length, type and the rest. The descriptor is looked up
  // before the space is locked (its table has its own lock).
  if (offset % mc::PAGE != 0) return lib::Err(KErrorKind::InvalidInput);
  lib::Option<kapi::file::FileLikeRef> obj;
  if ((flags & mc::kMapAnonymous) == 0) obj = TRY(kapi::file::get_file_like(fd));
  ksync::MutexLock<AddrSpace> g(*pd.aspace());
  AddrSpace& s = *g;
  if ((flags & ~mc::kMapKnown) != 0) KLOG_DEBUG(LOG_TARGET, "unknown mmap flags: {}", flags);
  mc::MmapPlan plan = TRY(mc::plan_mmap(addr, length, prot, flags, fd, offset));
  PagingFlags area_flags = plan.paging;
  if (s.areas().len() >= MAX_MAP_COUNT) return lib::Err(KErrorKind::NoMemory);
  if (!plan.fixed) plan.start = TRY(find_gap(s, plan.start, plan.size, plan.page));
  if (plan.fixed && !plan.noreplace) TRY(room_for_splits(s, plan.start, plan.size));
  lib::Option<Backend> backend;
  if (plan.anonymous) {
    backend = TRY(anonymous_backend(plan));
  } else {
    // Regular files and device nodes are open kernel files; nothing else maps.
    auto file = kapi::file::downcast<kapi::file::File>(*obj);
    if (file.is_none()) return lib::Err(KErrorKind::NoSuchDevice);
    backend = TRY(file_backend((*file)->inner(), plan, prot, pd.aspace(), area_flags));
  }
  // FIXED replaces what was there; the old range goes only once the new area is ready.
  if (plan.fixed && !plan.noreplace) TRY(s.unmap(VirtAddr(plan.start), plan.size));
  TRY(s.map(VirtAddr(plan.start), plan.size, area_flags, false, std::move(*backend)));
  // POPULATE is advice: pages that cannot be made present (past a file's end) fault later.
  if (plan.populate) (void)s.populate_area(VirtAddr(plan.start), plan.size, area_flags);
  return static_cast<int64_t>(plan.start);
}

Outcome KernelHandlers::sys_munmap(uint64_t addr, uint64_t length) {
  KAPI_SYSCALL_ARGS("sys_munmap", "addr: {:#x}, length: {:#x}", addr, length);
  if (addr % mc::PAGE != 0 || length == 0) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> len = mc::align_up(length, mc::PAGE);
  if (!len || addr > mc::USER_END || *len > mc::USER_END - addr)
    return lib::Err(KErrorKind::InvalidInput);
  ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
  // Below the space's first page nothing is ever mapped: that part unmaps nothing, as Linux
  // takes it (a program that unmaps all of its memory from address 0 then faults).
  uint64_t from = addr;
  const uint64_t to = addr + *len;
  if (from < g->range().start.raw()) from = g->range().start.raw();
  if (to <= from) return int64_t{0};
  TRY(room_for_splits(*g, from, to - from));
  TRY(g->unmap(VirtAddr(from), to - from));
  return int64_t{0};
}

Outcome KernelHandlers::sys_mprotect(uint64_t addr, uint64_t length, uint32_t prot) {
  KAPI_SYSCALL_ARGS("sys_mprotect", "addr: {:#x}, length: {:#x}, prot: {:#x}", addr, length, prot);
  const uint64_t len = TRY(mc::check_mprotect(addr, length, prot));
  if (len == 0) return int64_t{0};
  ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
  // Linux: ENOMEM when part of the range is unmapped.
  if (!range_info(*g, addr, len).covered) return lib::Err(KErrorKind::NoMemory);
  TRY(room_for_splits(*g, addr, len));
  TRY(g->protect(VirtAddr(addr), len, mc::prot_to_flags(prot)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_brk(uint64_t addr) {
  KAPI_SYSCALL_ARGS("sys_brk", "addr: {:#x}", addr);
  kcore::task::ProcessData& pd = proc_data();
  const uint64_t top = pd.get_heap_top();
  const mc::BrkStep step = mc::plan_brk(top, addr);
  if (step.kind == mc::BrkStep::Kind::Keep) return static_cast<int64_t>(top);
  if (step.kind == mc::BrkStep::Kind::Grow) {
    ksync::MutexLock<AddrSpace> g(*pd.aspace());
    const PagingFlags rw = PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER;
    auto r = g->map(VirtAddr(step.from), step.to - step.from, rw, false,
                    Backend::new_cow(VirtAddr(step.from), PageSize::Size4K, lib::None));
    if (r.is_err()) return static_cast<int64_t>(top);
  } else if (step.kind == mc::BrkStep::Kind::Shrink) {
    ksync::MutexLock<AddrSpace> g(*pd.aspace());
    if (g->unmap(VirtAddr(step.from), step.to - step.from).is_err())
      return static_cast<int64_t>(top);
    // The loader's part stays mapped, with fresh zero pages: freed bytes never come back.
    if (step.from < mc::HEAP_MAPPED_END) {
      const uint64_t to = step.to < mc::HEAP_MAPPED_END ? step.to : mc::HEAP_MAPPED_END;
      const PagingFlags rw = PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER;
      (void)g->map(VirtAddr(step.from), to - step.from, rw, false,
                   Backend::new_cow(VirtAddr(step.from), PageSize::Size4K, lib::None));
    }
  }
  pd.set_heap_top(addr);
  return static_cast<int64_t>(addr);
}

Outcome KernelHandlers::sys_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size,
                                   uint64_t flags, uint64_t new_addr) {
  KAPI_SYSCALL_ARGS("sys_mremap",
                    "addr: {:#x}, old_size: {:#x}, new_size: {:#x}, flags: {}, new_addr: {:#x}",
                    addr, old_size, new_size, flags, new_addr);
  const mc::MremapPlan checked = TRY(mc::check_mremap(addr, old_size, new_size, flags, new_addr));
  kcore::task::ProcessData& pd = proc_data();
  ksync::MutexLock<AddrSpace> g(*pd.aspace());
  AddrSpace& s = *g;
  const RangeInfo info = range_info(s, addr, checked.old_size);
  if (!info.covered) return lib::Err(KErrorKind::BadAddress);  // Linux: EFAULT
  bool next_free = false;
  if (checked.new_size > checked.old_size) {
    const uint64_t tail = addr + checked.old_size;
    next_free =
        addr <= mc::USER_END - checked.new_size && tail >= s.base().raw() &&
        addr + checked.new_size <= s.end().raw() &&
        !s.areas().overlaps(VirtAddrRange(VirtAddr(tail), VirtAddr(addr + checked.new_size)));
  }
  const mc::MremapPlan p =
      TRY(mc::plan_mremap(addr, old_size, new_size, flags, new_addr, next_free, info.movable));
  const memspace::WeakAddrSpace self = pd.aspace().downgrade();
  switch (p.kind) {
    case mc::MremapPlan::Kind::Same:
      return static_cast<int64_t>(addr);
    case mc::MremapPlan::Kind::Shrink:
      TRY(s.unmap(VirtAddr(addr + p.new_size), p.old_size - p.new_size));
      return static_cast<int64_t>(addr);
    case mc::MremapPlan::Kind::GrowInPlace:
      TRY(extend_area(s, addr + p.old_size, p.new_size - p.old_size));
      return static_cast<int64_t>(addr);
    case mc::MremapPlan::Kind::Move:
    case mc::MremapPlan::Kind::MoveTo: {
      uint64_t to = p.new_addr, moved = p.old_size;
      if (p.kind == mc::MremapPlan::Kind::Move) {
        to = TRY(find_gap(s, addr, p.new_size, mc::PAGE));
      } else {
        if (to < s.base().raw()) return lib::Err(KErrorKind::OperationNotPermitted);
        // The new place is emptied first and a shrinking move drops the old tail, as Linux.
        TRY(s.unmap(VirtAddr(to), p.new_size));
        if (p.new_size < p.old_size) {
          TRY(s.unmap(VirtAddr(addr + p.new_size), p.old_size - p.new_size));
          moved = p.new_size;
        }
      }
      TRY(s.move_range(VirtAddr(addr), moved, VirtAddr(to), self));
      if (p.new_size > moved) {
        // Growth continues the moved memory; without room for it the move stands undone.
        auto grown = extend_area(s, to + moved, p.new_size - moved);
        if (grown.is_err()) {
          (void)s.move_range(VirtAddr(to), moved, VirtAddr(addr), self);
          return lib::Err(grown.unwrap_err());
        }
      }
      return static_cast<int64_t>(to);
    }
  }
  return lib::Err(KErrorKind::InvalidInput);
}

Outcome KernelHandlers::sys_msync(uint64_t addr, uint64_t length, int32_t flags) {
  KAPI_SYSCALL_ARGS("sys_msync", "addr: {:#x}, length: {:#x}, flags: {}", addr, length, flags);
  const uint64_t len = TRY(mc::check_msync(addr, length, flags));
  if (len == 0) return int64_t{0};
  // The caches of the shared file mappings in the range, gathered under the lock and
  // written back after it (write-back may wait for the disk).
  lib::Vec<memspace::CachedFile> caches;
  {
    ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
    if (!range_info(*g, addr, len).covered) return lib::Err(KErrorKind::NoMemory);
    if ((flags & (mc::kMsSync | mc::kMsAsync)) != 0) {
      for (auto it = g->areas().from(VirtAddr(addr)); it != g->areas().end(); ++it) {
        const memspace::Area& a = *it;
        if (a.start().raw() >= addr + len) break;
        if (a.end().raw() <= addr) continue;
        if (auto f = a.backend().as_file())
          if (caches.try_push(memspace::CachedFile(f->inner()->cache)).is_err())
            return lib::Err(KErrorKind::NoMemory);
      }
    }
  }
  for (size_t i = 0; i < caches.len(); ++i) TRY(caches[i].sync());
  return int64_t{0};
}

Outcome KernelHandlers::sys_madvise(uint64_t addr, uint64_t length, int32_t advice) {
  KAPI_SYSCALL_ARGS("sys_madvise", "addr: {:#x}, length: {:#x}, advice: {}", addr, length, advice);
  if (addr % mc::PAGE != 0 || !mc::madvise_known(advice)) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> len = mc::align_up(length, mc::PAGE);
  if (!len || addr > UINT64_MAX - *len) return lib::Err(KErrorKind::InvalidInput);
  if (*len == 0) return int64_t{0};
  ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
  AddrSpace& s = *g;
  // Any advice over a range with unmapped pages is ENOMEM (Linux); REMOVE frees the pages
  // of shared memory only: a private area is EINVAL.
  if (!range_info(s, addr, *len).covered) return lib::Err(KErrorKind::NoMemory);
  if (advice == mc::kMadvRemove) {
    for (auto it = s.areas().from(VirtAddr(addr)); it != s.areas().end(); ++it) {
      const memspace::Area& a = *it;
      if (a.start().raw() >= addr + *len) break;
      if (a.end().raw() <= addr) continue;
      if (a.backend().kind() == Backend::Kind::Cow) return lib::Err(KErrorKind::InvalidInput);
    }
    return int64_t{0};
  }
  if (advice != mc::kMadvDontneed && advice != mc::kMadvDontneedLocked && advice != mc::kMadvFree)
    return int64_t{0};
  // DONTNEED (and FREE, which may act the same): private pages of the range are dropped, so
  // anonymous ones read as zero again and file ones re-read the file. Each piece is
  // unmapped and mapped again over a copy of its back end.
  const uint64_t end = addr + *len;
  uint64_t at = addr;
  while (at < end) {
    auto a = s.find_area(VirtAddr(at));
    if (!a) break;
    const uint64_t piece_end = a->end().raw() < end ? a->end().raw() : end;
    auto cow = a->backend().as_cow();
    if (cow && cow->size == PageSize::Size4K) {
      Backend b = a->backend();
      const PagingFlags f = a->flags();
      TRY(s.unmap(VirtAddr(at), piece_end - at));
      TRY(s.map(VirtAddr(at), piece_end - at, f, false, std::move(b)));
    }
    at = piece_end;
  }
  return int64_t{0};
}

namespace {

// Whether the file page behind `va` of a file-backed area is in the page cache: mincore
// reports such a page resident, as Linux, though this space has not mapped it (another
// process read or locked it).
bool file_page_cached(const memspace::Area& a, VirtAddr va) {
  // The area's own handle is used: a copy would be a new handle, whose release writes the
  // file back.
  memspace::CachedFile* cache = nullptr;
  uint64_t page = 0;
  if (auto cow = a.backend().as_cow(); cow && cow->file && cow->file->cache) {
    cache = &(*cow->file->cache)->cache;
    page = (cow->file->pos + (va.raw() - cow->start.raw())) / mc::PAGE;
  } else if (auto f = a.backend().as_file()) {
    cache = &f->inner()->cache;
    page = f->inner()->page_number(va);
  } else {
    return false;
  }
  if (page > UINT32_MAX) return false;
  auto r = cache->with_page(uint32_t(page),
                            [](lib::Option<memspace::PageCache&> p) { return p.is_some(); });
  return r.is_ok() && *r;
}

}  // namespace

Outcome KernelHandlers::sys_mincore(uint64_t addr, uint64_t length, uint64_t vec) {
  KAPI_SYSCALL_ARGS("sys_mincore", "addr: {:#x}, length: {:#x}, vec: {:#x}", addr, length, vec);
  if (addr % mc::PAGE != 0) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> len = mc::align_up(length, mc::PAGE);
  if (!len || addr > mc::USER_END || *len > mc::USER_END - addr)
    return lib::Err(KErrorKind::NoMemory);
  const uint64_t pages = *len / mc::PAGE;
  // A vector outside user memory is EFAULT at once; one that is only unmapped (a null one)
  // fails when written, after the range is found mapped (ENOMEM first), as Linux.
  if (vec > mc::USER_END || pages > mc::USER_END - vec) return lib::Err(KErrorKind::BadAddress);
  if (length == 0) return int64_t{0};
  // The vector is written in chunks: the residency is gathered under the lock, the chunk
  // written after it (the copy may fault pages of the vector in through the same lock).
  constexpr size_t CHUNK = 256;
  uint8_t buf[CHUNK];
  const auto& space = proc_data().aspace();
  for (uint64_t done = 0; done < pages;) {
    const size_t n = pages - done < CHUNK ? size_t(pages - done) : CHUNK;
    {
      ksync::MutexLock<AddrSpace> g(*space);
      for (size_t i = 0; i < n; ++i) {
        const VirtAddr va(addr + (done + i) * mc::PAGE);
        auto a = g->find_area(va);
        if (!a || !a->flags().contains(PagingFlags::USER)) return lib::Err(KErrorKind::NoMemory);
        buf[i] = g->page_table().query(va).is_ok() || file_page_cached(*a, va) ? 1 : 0;
      }
    }
    TRY(kapi::mm::UserPtr<uint8_t>(vec + done).write_slice(buf, n));
    done += n;
  }
  return int64_t{0};
}

// mlock and its relatives. Without swap every page stays resident, so locking only makes
// the range present (as Linux faults it in). Every process here holds every capability,
// CAP_IPC_LOCK included, and for such a process Linux applies no RLIMIT_MEMLOCK: the limit
// never refuses. An unmapped page in the range is ENOMEM.
namespace {
KResult<void> lock_range(uint64_t addr, uint64_t length, bool populate) {
  const uint64_t start = mc::align_down(addr, mc::PAGE);
  if (addr > UINT64_MAX - length) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> end = mc::align_up(addr + length, mc::PAGE);
  if (!end) return lib::Err(KErrorKind::InvalidInput);
  if (*end == start) return lib::Ok();
  if (*end > mc::USER_END) return lib::Err(KErrorKind::NoMemory);
  ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
  if (!range_info(*g, start, *end - start).covered) return lib::Err(KErrorKind::NoMemory);
  if (populate) {
    for (auto it = g->areas().from(VirtAddr(start)); it != g->areas().end(); ++it) {
      const memspace::Area& a = *it;
      if (a.start().raw() >= *end) break;
      if (a.end().raw() <= start) continue;
      const uint64_t s = a.start().raw() > start ? a.start().raw() : start;
      const uint64_t e = a.end().raw() < *end ? a.end().raw() : *end;
      // Pages the area does not allow reading, or past a file's end, stay as they are.
      if (a.flags().contains(PagingFlags::READ))
        (void)g->populate_area(VirtAddr(s), e - s, PagingFlags::READ);
    }
  }
  return lib::Ok();
}
}  // namespace

Outcome KernelHandlers::sys_mlock(uint64_t addr, uint64_t length) {
  KAPI_SYSCALL_ARGS("sys_mlock", "addr: {:#x}, length: {:#x}", addr, length);
  TRY(lock_range(addr, length, true));
  return int64_t{0};
}

Outcome KernelHandlers::sys_mlock2(uint64_t addr, uint64_t length, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_mlock2", "addr: {:#x}, length: {:#x}, flags: {:#x}", addr, length, flags);
  constexpr uint32_t kMlockOnfault = 1;
  if ((flags & ~kMlockOnfault) != 0) return lib::Err(KErrorKind::InvalidInput);
  TRY(lock_range(addr, length, (flags & kMlockOnfault) == 0));
  return int64_t{0};
}

Outcome KernelHandlers::sys_munlock(uint64_t addr, uint64_t length) {
  KAPI_SYSCALL_ARGS("sys_munlock", "addr: {:#x}, length: {:#x}", addr, length);
  TRY(lock_range(addr, length, false));
  return int64_t{0};
}

Outcome KernelHandlers::sys_mlockall(uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_mlockall", "flags: {:#x}", flags);
  constexpr uint32_t kCurrent = 1, kFuture = 2, kOnfault = 4;
  // Linux: no flag, an unknown one, or ONFAULT alone is EINVAL.
  if (flags == 0 || (flags & ~(kCurrent | kFuture | kOnfault)) != 0 || flags == kOnfault)
    return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

Outcome KernelHandlers::sys_munlockall() {
  KAPI_SYSCALL_ARGS("sys_munlockall", "{}", "");
  return int64_t{0};
}

// membarrier(2). On one processor every barrier is already done when the call is made; what
// is kept is the answer a program sees: the query's mask, EINVAL for a command outside it or
// any flag, and EPERM for a private expedited barrier before its registration.
Outcome KernelHandlers::sys_membarrier(uint32_t cmd, uint32_t flags) {
  KAPI_SYSCALL_ARGS("sys_membarrier", "cmd: {:#x}, flags: {:#x}", cmd, flags);
  constexpr uint32_t kGlobal = 1, kGlobalExpedited = 2, kRegisterGlobalExpedited = 4,
                     kPrivateExpedited = 8, kRegisterPrivateExpedited = 16,
                     kPrivateExpeditedSyncCore = 32, kRegisterPrivateExpeditedSyncCore = 64;
  constexpr uint32_t kSupported = kGlobal | kGlobalExpedited | kRegisterGlobalExpedited |
                                  kPrivateExpedited | kRegisterPrivateExpedited |
                                  kPrivateExpeditedSyncCore | kRegisterPrivateExpeditedSyncCore;
  if (flags != 0) return lib::Err(KErrorKind::InvalidInput);
  if (cmd == 0) return int64_t{kSupported};
  // Exactly one supported command.
  if ((cmd & (cmd - 1)) != 0 || (cmd & kSupported) == 0) return lib::Err(KErrorKind::InvalidInput);
  ksync::MutexLock<AddrSpace> g(*proc_data().aspace());
  switch (cmd) {
    case kRegisterGlobalExpedited:
    case kRegisterPrivateExpedited:
    case kRegisterPrivateExpeditedSyncCore:
      g->register_membarrier(cmd);
      break;
    case kPrivateExpedited:
    case kPrivateExpeditedSyncCore:
      // Each one's registration is the next bit up.
      if ((g->membarrier_registered() & (cmd << 1)) == 0)
        return lib::Err(KErrorKind::OperationNotPermitted);
      break;
    default:
      break;
  }
  return int64_t{0};
}

}  // namespace kapi::syscall
