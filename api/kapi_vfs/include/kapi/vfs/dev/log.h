// The kernel log socket /dev/log: programs that log through the system log send datagrams
// there, and the kernel writes each one's text into its log at info level.
#pragma once

#include "kerrno/kerror.h"
#include "lib/slice.h"
#include "lib/string.h"

namespace kapi::vfs::dev {

// The text a datagram is logged as: trailing space, tab, line feed, form feed and carriage
// return dropped (a vertical tab stays); what is not UTF-8 becomes U+FFFD; control bytes
// other than tab become "\xNN", so no sender can put terminal escapes or forged log lines
// on the console.
lib::String dev_log_text(lib::Slice<const uint8_t> datagram);

// Logs one received datagram (target "kapi::vfs::dev::log").
void log_datagram(lib::Slice<const uint8_t> datagram);

// Binds a kernel datagram socket (owned by pid 1) to devfs's /dev/log socket node and
// starts "dev-log-server", which logs every datagram it receives.
kerrno::KResult<void> bind_dev_log();

}  // namespace kapi::vfs::dev
