// The task extension of images without a process layer (linked only into those): no task
// carries an extension there, so these are never reached. An image with the process layer
// links its definitions instead, and one with neither fails to link.
#include "ktask/task.h"
#include "lib/panic.h"

extern "C" {
void ktask_TaskExt_drop(ktask::KTaskExt*) { LIB_PANIC("no TaskExt implementation in this image"); }
void ktask_TaskExt_on_enter(const ktask::KTaskExt*) {
  LIB_PANIC("no TaskExt implementation in this image");
}
void ktask_TaskExt_on_leave(const ktask::KTaskExt*) {
  LIB_PANIC("no TaskExt implementation in this image");
}
}
