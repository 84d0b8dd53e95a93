// The production image's main: the Linux-facing layer, then the first process; when it has
// ended the processes it left are ended too (their files, mappings and directories released,
// so files removed while they held them are freed), every file system below the root is
// unmounted and the root flushed, and the return powers the machine off.
#include "entry/initproc.h"
#include "kapi/init.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"

int main() {
  kapi::init();
  lib::Vec<lib::String> args;
  args.push(lib::String::from("/bin/sh"));
  args.push(lib::String::from("-c"));
  args.push(lib::String::from(entry::INIT_SCRIPT));
  // The console speaks the Linux console's escape sequences; programs that draw on the
  // terminal (editors, pagers, line editing) look TERM up first.
  lib::Vec<lib::String> envs;
  envs.push(lib::String::from("TERM=linux"));
  const int32_t code = entry::run_initproc(args.as_slice(), envs.as_slice());
  KLOG_INFO("entry", "Init process exited with code: {}", code);
  entry::end_survivors();
  kfs::shutdown_filesystems();
  return 0;
}
