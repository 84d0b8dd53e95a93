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

}  // namespace entry
