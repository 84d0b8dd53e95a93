// The test scenario of /dev/fb0 and /dev/input/event0: brings the Linux-facing layer up
// (kapi::init), then, as a thread of a process with one user data page, asks /dev/fb0 for
// its variable-screen record, writes four coloured quadrants into it (red, green / blue,
// white; the refresh task shows them), prints "devfs-gpu-input: frame drawn" and reads
// /dev/input/event0 for up to 60 s until four events came (the check takes a screendump
// and presses "a" meanwhile).
#include <cstddef>
#include <cstdint>

#include "kapi/init.h"
#include "kapi/vfs/dev/event.h"
#include "kapi/vfs/dev/fb.h"
#include "kcore/loader.h"
#include "kcore/task.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kprocess/process.h"
#include "ksignal/manager.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "memspace/backend.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"

namespace scenario {

namespace {

constexpr uintptr_t DATA = 0x600000;

kerrno::KResult<fs_ng_vfs::Location> resolve(lib::StrView path) {
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  ksync::MutexLock<kfs::FsContext> ctx(*shared);
  return ctx->resolve(path);
}

int body() {
  auto fb = resolve("/dev/fb0");
  if (fb.is_err()) {
    (void)klogger::print_fmt("devfs-gpu-input: no /dev/fb0\n");
    return 1;
  }
  if (fb->ioctl(kapi::vfs::dev::fb::FBIOGET_VSCREENINFO, DATA).is_err()) {
    (void)klogger::print_fmt("devfs-gpu-input: FBIOGET_VSCREENINFO failed\n");
    return 1;
  }
  kapi::vfs::dev::FbVarScreeninfo var;
  {
    osvm::MemImpl vm;
    if (vm.read_mem(DATA, &var, sizeof(var)).is_err()) return 1;
  }
  (void)klogger::print_fmt("fb0: {}x{}, {} bits per pixel\n", var.xres, var.yres,
                           var.bits_per_pixel);
  auto node = fb->entry().as_file();
  if (node.is_err()) return 1;
  // B8G8R8A8: one little-endian word 0xAARRGGBB per pixel, written a row at a time.
  lib::Vec<uint32_t> row;
  row.resize(var.xres);
  for (uint32_t y = 0; y < var.yres; ++y) {
    for (uint32_t x = 0; x < var.xres; ++x) {
      const bool right = x >= var.xres / 2, bottom = y >= var.yres / 2;
      row[x] = !bottom ? (!right ? 0xFFFF0000 : 0xFF00FF00) : (!right ? 0xFF0000FF : 0xFFFFFFFF);
    }
    const lib::Slice<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(row.data()),
                                          size_t(var.xres) * 4);
    if ((*node)->ops->write_at(bytes, uint64_t(y) * var.xres * 4).is_err()) return 1;
  }
  // A few refresh periods, so the frame is on the screen when the check looks.
  ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(100'000'000)));
  (void)klogger::print_fmt("devfs-gpu-input: frame drawn\n");

  auto ev = resolve("/dev/input/event0");
  if (ev.is_err()) {
    (void)klogger::print_fmt("devfs-gpu-input: no /dev/input/event0\n");
    return 1;
  }
  auto evnode = ev->entry().as_file();
  if (evnode.is_err()) return 1;
  size_t events = 0;
  const uint64_t deadline = kplat::timer::now_ns() + 60'000'000'000ull;
  while (events < 4 && kplat::timer::now_ns() < deadline) {
    kapi::vfs::dev::InputEvent recs[4];
    auto r = (*evnode)->ops->read_at(
        lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(recs), sizeof(recs)), 0);
    if (r.is_err()) {
      ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(10'000'000)));
      continue;
    }
    for (size_t i = 0; i < *r / sizeof(recs[0]); ++i, ++events)
      (void)klogger::print_fmt("input event: type {} code {} value {}\n", recs[i].type,
                               recs[i].code, recs[i].value);
  }
  (void)klogger::print_fmt("devfs-gpu-input: {} events\n", events);
  return events == 4 ? 0 : 1;
}

}  // namespace

int devfs_gpu_input() {
  kapi::init();
  // A process of one thread (this body, in kernel mode) whose space has a user data page
  // for the ioctl records.
  auto made = kcore::mm::new_user_aspace_empty();
  if (made.is_err() || kcore::mm::copy_from_kernel(*made).is_err()) return 1;
  memspace::AddrSpace space = std::move(*made);
  const auto U = page_table::PagingFlags::USER, R = page_table::PagingFlags::READ,
             W = page_table::PagingFlags::WRITE;
  auto anon =
      memspace::Backend::new_cow(memaddr::VirtAddr(0), page_table::PageSize::Size4K, lib::None);
  if (space.map(memaddr::VirtAddr(DATA), 0x1000, U | R | W, true, std::move(anon)).is_err())
    return 1;
  const uint64_t cr3 = space.page_table_root().raw() | page_table::get_sev_cbit_mask();
  int rc = 1;
  ktask::TaskRef task = ktask::TaskInner::make([&rc] { rc = body(); }, "devfs-gpu-input", 0x40000);
  const uint32_t tid = uint32_t(task->id());
  kprocess::ProcessRef proc = kprocess::Process::new_init(tid);
  proc->add_thread(tid);
  auto pd = kcore::task::ProcessData::new_(
      proc, "/scenario", lib::Arc<lib::Vec<lib::String>>::make(),
      memspace::AddrSpaceRef::make(std::move(space)), ksignal::ActionsRef::make(), lib::None);
  if (pd.is_err()) return 1;
  task->set_task_ext(kcore::task::reflect(kcore::task::Thread::new_(tid, *pd).unwrap()));
  task->ctx().set_page_table_root(cr3);
  task = ktask::api::spawn_task(std::move(task));
  (void)task->join();
  return rc;
}

}  // namespace scenario
