// The start-up of the Linux-facing layer: `main` (and the self-test image's main) calls
// `kapi::init` once, after interrupts are on and before the first process starts.
#pragma once

namespace kapi {

// Mounts the pseudo file systems ("Failed to mount vfs" on failure), hooks the tick counter
// of /proc/interrupts to the timer tick and starts the alarm task.
void init();

}  // namespace kapi
