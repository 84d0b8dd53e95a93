#include "kcore/task_stat.h"

#include "kcore/task.h"

namespace kcore::task {

size_t comm_len(lib::StrView name) {
  size_t n = name.size() < 15 ? name.size() : 15;  // a task name holds 15 bytes at most
  // Back up over continuation bytes when the cut falls inside a character.
  if (n < name.size())
    while (n > 0 && (uint8_t(name.data()[n]) & 0xc0) == 0x80) --n;
  return n;
}

void TaskStat::set_comm(lib::StrView name) {
  const size_t n = comm_len(name);
  for (size_t i = 0; i < n; ++i) comm[i] = name.data()[i];
  comm[n] = 0;
}

void Zombie::set_name(lib::StrView name) {
  const size_t n = comm_len(name);
  for (size_t i = 0; i < n; ++i) comm[i] = name.data()[i];
  comm[n] = 0;
}

lib::fmt::Result TaskStat::fmt_display(lib::fmt::Formatter& f) const {
  // The all-zero record prints its state as 0 too.
  const char st = state == 0 ? '0' : state;
  TRY(f.write_fmt("{} ({}) {} {} {} {} {} {} {} ", pid, lib::StrView(comm), lib::StrView(&st, 1),
                  ppid, pgrp, session, tty_nr, tpgid, flags));
  TRY(f.write_fmt("{} {} {} {} {} {} {} {} ", minflt, cminflt, majflt, cmajflt, utime, stime,
                  cutime, cstime));
  TRY(f.write_fmt("{} {} {} {} {} {} {} {} ", priority, nice, num_threads, itrealvalue, starttime,
                  vsize, rss, rsslim));
  TRY(f.write_fmt("{} {} {} {} {} ", start_code, end_code, start_stack, kstk_esp, kstk_eip));
  TRY(f.write_fmt("{} {} {} {} {} {} {} ", signal, blocked, sigignore, sigcatch, wchan, nswap,
                  cnswap));
  TRY(f.write_fmt("{} {} {} {} {} {} {} ", exit_signal, processor, rt_priority, policy,
                  delayacct_blkio_ticks, guest_time, cguest_time));
  return f.write_fmt("{} {} {} {} {} {} {} {}\n", start_data, end_data, start_brk, arg_start,
                     arg_end, env_start, env_end, exit_code);
}

}  // namespace kcore::task
