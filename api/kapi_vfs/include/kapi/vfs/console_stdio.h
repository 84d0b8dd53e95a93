// The standard descriptors of the first process on the console terminal.
#pragma once

#include "kapi/file/fd_table.h"

namespace kapi::vfs {

// Fills an empty table with the standard descriptors: /dev/console opened for reading at
// 0 and once for writing at 1 and 2 (one object), both opened before anything is installed,
// in the calling task's file-system context.
kerrno::KResult<void> add_console_stdio(kapi::file::FdTable& table);

}  // namespace kapi::vfs
