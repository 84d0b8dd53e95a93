// The alarm list and its task: one live deadline per (thread, timer kind), ordered by
// deadline; the task "alarm_task" sleeps until the earliest one and then polls that
// thread's time record, so timers fire while the thread is not running.
#pragma once

#include "kcore/time.h"
#include "ktask/task.h"

namespace kcore::time {

// Starts "alarm_task" (256 KiB stack) at the first call; later calls do nothing.
void spawn_alarm_task();
// Polls the time record of `task`'s thread (unless it is in use now), sending the signals
// of the timers that fired to that thread. Nothing for a kernel task.
void poll_timer(ktask::TaskInner& task);
// Deadlines in the list (for tests).
size_t alarm_list_len();

}  // namespace kcore::time
