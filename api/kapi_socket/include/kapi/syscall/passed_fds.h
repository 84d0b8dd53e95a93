// Descriptors in flight: objects an SCM_RIGHTS message holds between sendmsg and recvmsg.
// A Unix socket whose every reference sits in messages queued on such sockets can never be
// received again, so one that was passed to itself, or a ring of sockets passed to one
// another, would never be freed. Messages note the sockets they carry; `collect` finds the
// sockets that only such rings keep alive (every reference in flight, and none of them in
// a queue of a socket held from outside) and drops the messages' objects queued on them,
// which ends the rings, as Linux's collector of in-flight sockets does.
#pragma once

#include <cstddef>

#include "kapi/file/file_like.h"

namespace kapi::syscall::passed {

// A message took a reference to `f` / gave it up (delivered or dropped). Only Unix sockets
// are counted. They sleep on the collector's lock.
void note_in_flight(const file::FileLikeRef& f);
void note_landed(const file::FileLikeRef& f);

// One collection; a descriptor close of a socket runs it. Task context, no locks held.
void collect();

// Unix sockets with references in flight (tests).
size_t sockets_in_flight();

}  // namespace kapi::syscall::passed
