// System information, the identity calls of a system with the one user root (uid and gid
// 0: any other id is EINVAL, as Linux answers an id its user namespace does not map), the
// seccomp filter it does not have (EINVAL), and getrandom, which hands out the kernel
// generator's output.
#include "kalloc/kalloc.h"
#include "kapi/syscall/handlers.h"
#include "kapi/sysinfo.h"
#include "kapi/user_buf.h"
#include "kcore/task_table.h"
#include "kplat/kplat.h"
#include "krandom/chacha20.h"
#include "ktask/api.h"

namespace kapi::syscall {

using kapi::mm::UserConstPtr;
using kapi::mm::UserPtr;
using kerrno::KErrorKind;
namespace si = kapi::sysinfo;

namespace {

// A byte-wise record for one copy of its whole size (the uname record has no alignment
// demand).
template <class T>
struct RawRecord {
  uint8_t bytes[sizeof(T)];
};

}  // namespace

Outcome KernelHandlers::sys_uname(uint64_t buf) {
  RawRecord<si::Utsname> r;
  __builtin_memcpy(r.bytes, &si::UTSNAME, sizeof(r.bytes));
  TRY(UserPtr<RawRecord<si::Utsname>>(buf).write(r));
  return int64_t{0};
}

// The kernel's message ring is not kept for programs: syslog(2) checks its arguments as
// Linux does and then finds the ring empty (reads give 0 bytes, sizes are 0, the console
// commands change nothing).
Outcome KernelHandlers::sys_syslog(int32_t type, uint64_t buf, int32_t len) {
  constexpr int32_t READ = 2, READ_ALL = 3, READ_CLEAR = 4, CONSOLE_LEVEL = 8, SIZE_BUFFER = 10;
  if (type < 0 || type > SIZE_BUFFER) return lib::Err(KErrorKind::InvalidInput);
  if ((type == READ || type == READ_ALL || type == READ_CLEAR) && (buf == 0 || len < 0))
    return lib::Err(KErrorKind::InvalidInput);
  if (type == CONSOLE_LEVEL && (len < 1 || len > 8)) return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

// Uptime in monotonic seconds, memory from the page allocator's counters (in bytes,
// mem_unit 1) and the number of live processes (counted in the table, nothing copied: a
// machine at its limit of processes has no memory to spare); loads, swap and the rest are
// 0.
Outcome KernelHandlers::sys_sysinfo(uint64_t info) {
  if (info % 8 != 0) return lib::Err(KErrorKind::BadAddress);
  si::Sysinfo s{};
  s.uptime = int64_t(kplat::timer::now_ns() / 1000000000);
  auto& heap = kalloc::global_allocator();
  s.totalram = uint64_t(heap.total_pages()) * kalloc::PAGE_SIZE;
  s.freeram = uint64_t(heap.available_pages()) * kalloc::PAGE_SIZE;
  s.procs = uint16_t(kcore::task::process_count());
  s.mem_unit = 1;
  TRY(UserPtr<si::Sysinfo>(info).write(s));
  return int64_t{0};
}

// One group, 0. A size of 0 only counts; a size too small for it is EINVAL.
Outcome KernelHandlers::sys_getgroups(int32_t size, uint64_t list) {
  KAPI_SYSCALL_ARGS("sys_getgroups", "size: {}", size);
  if (size == 0) return int64_t{1};
  if (size < 0) return lib::Err(KErrorKind::InvalidInput);
  TRY(UserPtr<uint32_t>(list).write(0));
  return int64_t{1};
}

Outcome KernelHandlers::sys_setuid(uint32_t uid) {
  KAPI_SYSCALL_ARGS("sys_setuid", "uid: {}", uid);
  if (uid != 0) return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

Outcome KernelHandlers::sys_setgid(uint32_t gid) {
  KAPI_SYSCALL_ARGS("sys_setgid", "gid: {}", gid);
  if (gid != 0) return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

Outcome KernelHandlers::sys_setresid(uint32_t rid, uint32_t eid, uint32_t sid) {
  KAPI_SYSCALL_ARGS("sys_setresid", "{}, {}, {}", rid, eid, sid);
  for (uint32_t id : {rid, eid, sid})
    if (id != 0 && id != 0xffffffff) return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

// The supplementary groups: none, or group 0 only.
Outcome KernelHandlers::sys_setgroups(int32_t size, uint64_t list) {
  KAPI_SYSCALL_ARGS("sys_setgroups", "size: {}", size);
  if (size < 0 || size > 65536) return lib::Err(KErrorKind::InvalidInput);
  for (int32_t i = 0; i < size; ++i) {
    const uint32_t gid = TRY(UserConstPtr<uint32_t>(list + 4 * uint64_t(i)).get_as_ref());
    if (gid != 0) return lib::Err(KErrorKind::InvalidInput);
  }
  return int64_t{0};
}

Outcome KernelHandlers::sys_seccomp(uint32_t op, uint32_t flags, uint64_t args) {
  (void)op, (void)flags, (void)args;
  return lib::Err(KErrorKind::InvalidInput);
}

// The kernel generator's output in chunks straight into the program's buffer: no buffer of
// the caller's length is ever made. At most GETRANDOM_MAX bytes a call; past the first 4 KiB
// a pending signal ends it with the bytes so far, and a fault ends it with the bytes so far
// (BadAddress when none).
Outcome KernelHandlers::sys_getrandom(uint64_t buf, uint64_t len, uint32_t flags) {
  TRY(si::check_getrandom_flags(flags));
  if (len == 0) return int64_t{0};
  KAPI_SYSCALL_ARGS("sys_getrandom", "buf: {:#x}, len: {}, flags: {:#x}", buf, len, flags);
  if (len > si::GETRANDOM_MAX) len = si::GETRANDOM_MAX;
  constexpr size_t CHUNK = 512;
  alignas(8) uint8_t chunk[CHUNK];
  size_t done = 0;
  while (done < len) {
    // The first 4 KiB are never cut short by a signal (Linux: requests up to 256 bytes).
    if (done != 0 && done % 4096 == 0 &&
        ktask::current().interrupted().load(std::memory_order_acquire))
      break;
    const size_t n = len - done < CHUNK ? len - done : CHUNK;
    krandom::fill_random(lib::Slice<uint8_t>(chunk, n));
    kapi::mm::VmBytesMut out(buf + done, n);
    auto w = out.write(lib::Bytes(chunk, n));
    if (w.is_err() || *w != n) {
      krandom::wipe(chunk, sizeof(chunk));
      if (done == 0) return lib::Err(KErrorKind::BadAddress);
      return int64_t(done);
    }
    done += n;
  }
  krandom::wipe(chunk, sizeof(chunk));
  return int64_t(done);
}

}  // namespace kapi::syscall
