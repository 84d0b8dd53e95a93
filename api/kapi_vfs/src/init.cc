/*
 * Brings up the kernel's pseudo file systems, panicking if a mount fails, then starts the tick
 * count behind /proc/interrupts and the alarm task.
 */
#include "kapi/init.h"

#include "kapi/unix_names.h"
#include "kapi/vfs/mount.h"
#include "kapi/vfs/proc.h"
#include "kcore/alarm.h"
#include "klogger/klogger.h"
#include "ktask/time.h"
#include "lib/kpanic.h"

namespace kapi {

void init() {
  unix_names::install();
  KLOG_INFO("kapi", "Initialize VFS...");
  auto mounted = vfs::mount_all();
  if (mounted.is_err()) KPANIC("Failed to mount vfs: {:?}", mounted.unwrap_err());

  KLOG_INFO("kapi", "Initialize /proc/interrupts...");
  // An atomic add loses no concurrent tick; relaxed order suffices for a bare count.
  ktask::register_timer_callback(
      [](kplat::Duration) { vfs::proc::IRQ_CNT.fetch_add(1, std::memory_order_relaxed); });

  KLOG_INFO("kapi", "Initialize alarm...");
  kcore::time::spawn_alarm_task();
}

}  // namespace kapi
