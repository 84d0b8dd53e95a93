// The record behind one /proc/<pid>/stat line.
#pragma once

#include <cstdint>

#include "ktask/task.h"
#include "lib/fmt.h"
#include "lib/str.h"

namespace kcore::task {

struct Zombie;

struct TaskStat {
  uint32_t pid = 0;
  char comm[17] = {};  // at most 15 bytes (a task name's length), cut at a character boundary
  char state = 0;
  uint32_t ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0, flags = 0;
  uint64_t minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
  uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
  uint32_t priority = 0, nice = 0, num_threads = 0, itrealvalue = 0;
  uint64_t starttime = 0, vsize = 0;
  int64_t rss = 0;
  uint64_t rsslim = 0, start_code = 0, end_code = 0, start_stack = 0, kstk_esp = 0, kstk_eip = 0;
  uint32_t signal = 0, blocked = 0, sigignore = 0, sigcatch = 0;
  uint64_t wchan = 0, nswap = 0, cnswap = 0;
  uint8_t exit_signal = 0;
  uint32_t processor = 0, rt_priority = 0, policy = 0;
  uint64_t delayacct_blkio_ticks = 0, guest_time = 0, cguest_time = 0;
  uint64_t start_data = 0, end_data = 0, start_brk = 0, arg_start = 0, arg_end = 0, env_start = 0,
           env_end = 0;
  int32_t exit_code = 0;

  // The name's first bytes up to 15, never splitting a UTF-8 character.
  void set_comm(lib::StrView name);
  // A user task (carrying its Thread).
  static TaskStat from_thread(const ktask::TaskInner& task);
  // A process that ended and is not yet reaped (its tasks may be gone): state Z, one
  // thread (its leader, as Linux counts it), no memory.
  static TaskStat from_zombie(const Zombie& z);
  // The 52 fields separated by spaces, comm in parentheses, one line feed.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

}  // namespace kcore::task
