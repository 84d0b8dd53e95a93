// The standard descriptors of the first process on the console terminal.
#pragma once

#include "kapi/file/fd_table.h"

namespace kapi::vfs {

// Fills an empty table: a read object on the console at 0, one write object at 1 and 2.
kerrno::KResult<void> add_console_stdio(kapi::file::FdTable& table);

}  // namespace kapi::vfs
