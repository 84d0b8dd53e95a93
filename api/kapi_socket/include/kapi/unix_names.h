// The kernel's side of Unix-domain socket names: socket nodes in the file system, reached
// through the calling task's file-system context, and the credentials a new socket records.
#pragma once

#include "knet/socket.h"

namespace kapi::unix_names {

// Plugs the file-system names into the socket layer (once, at start-up).
void install();

// The calling process's credentials (pid 0 for a kernel task); every process runs as
// uid 0, gid 0.
knet::UnixCredentials caller_credentials();

}  // namespace kapi::unix_names
