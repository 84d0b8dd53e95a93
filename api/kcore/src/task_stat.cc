#include "kcore/task_stat.h"

#include "kcore/task.h"
#include "memaddr/range.h"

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

namespace {

// The line is built in one buffer and written once: the general formatter parsed a format
// string and wrote a piece at a time for each of the 52 fields, a good part of a stat
// file's read.
class StatLine {
 public:
  void num(uint64_t v) {
    len_ = memaddr::detail::put_decimal(buf_, len_, v);
    buf_[len_++] = ' ';
  }
  void signed_num(int64_t v) {
    if (v < 0) buf_[len_++] = '-';
    num(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v));
  }
  void text(lib::StrView s) {
    for (char c : s) buf_[len_++] = c;
  }
  // The last field's separator becomes the line feed.
  lib::StrView line() {
    buf_[len_ - 1] = '\n';
    return lib::StrView(buf_, len_);
  }

 private:
  // 52 fields of at most 20 digits and a sign, a separator each, the name and its
  // parentheses.
  char buf_[52 * 22 + 32];
  size_t len_ = 0;
};

}  // namespace

lib::fmt::Result TaskStat::fmt_display(lib::fmt::Formatter& f) const {
  StatLine l;
  l.num(pid);
  l.text("(");
  l.text(lib::StrView(comm));
  l.text(") ");
  // The all-zero record prints its state as 0 too.
  const char st = state == 0 ? '0' : state;
  l.text(lib::StrView(&st, 1));
  l.text(" ");
  for (uint64_t v : {uint64_t(ppid),
                     uint64_t(pgrp),
                     uint64_t(session),
                     uint64_t(tty_nr),
                     uint64_t(tpgid),
                     uint64_t(flags),
                     minflt,
                     cminflt,
                     majflt,
                     cmajflt,
                     utime,
                     stime,
                     cutime,
                     cstime,
                     uint64_t(priority),
                     uint64_t(nice),
                     uint64_t(num_threads),
                     uint64_t(itrealvalue),
                     starttime,
                     vsize})
    l.num(v);
  l.signed_num(rss);
  for (uint64_t v : {rsslim,
                     start_code,
                     end_code,
                     start_stack,
                     kstk_esp,
                     kstk_eip,
                     uint64_t(signal),
                     uint64_t(blocked),
                     uint64_t(sigignore),
                     uint64_t(sigcatch),
                     wchan,
                     nswap,
                     cnswap,
                     uint64_t(exit_signal),
                     uint64_t(processor),
                     uint64_t(rt_priority),
                     uint64_t(policy),
                     delayacct_blkio_ticks,
                     guest_time,
                     cguest_time,
                     start_data,
                     end_data,
                     start_brk,
                     arg_start,
                     arg_end,
                     env_start,
                     env_end})
    l.num(v);
  l.signed_num(exit_code);
  return f.write_str(l.line());
}

}  // namespace kcore::task
