// The first process: `/bin/sh` (or whatever the first argument names) on the console.
#pragma once

#include <cstdint>

#include "lib/slice.h"
#include "lib/string.h"

namespace entry {

// The start-up script the first process runs with "/bin/sh -c".
extern const char INIT_SCRIPT[];

// Starts the program the first argument names as the init process (a new session whose
// controlling terminal is the console, descriptors 0 to 2 on the console) and waits for its
// thread to end: the task's exit code. Every failure panics.
int32_t run_initproc(lib::Slice<const lib::String> args, lib::Slice<const lib::String> envs);

// Ends the processes left once the first one has ended, as a shut-down does: SIGTERM, up to
// 2 s for them to end, then SIGKILL and up to 5 s more (a process that still has not ended
// is logged and left). Their descriptors, mappings and directories go as they end.
void end_survivors();

}  // namespace entry
