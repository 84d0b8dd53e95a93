// The production image's main: the first task. The first process starts here once the
// process layer exists; until then start-up ends with the shut-down: every file system below
// the root is unmounted and the root flushed, then the machine powers off.
#include "kfs/root_fs.h"
#include "kruntime/kruntime.h"

int main() {
  kfs::shutdown_filesystems();
  return 0;
}
