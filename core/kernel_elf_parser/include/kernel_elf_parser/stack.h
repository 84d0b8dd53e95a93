// The System V initial user stack and the "#!" interpreter line.
//
// app_stack_region builds the whole image that lies directly below the stack top, lowest
// address first: argc; the argument pointers and 0; the environment pointers and 0; the
// auxiliary vector (AT_EXECFN and AT_RANDOM below the loader's entries unless those hold
// them); zero padding (the AT_NULL entry's type word is the zero word just above the last
// pair); the argument strings (last one lowest), the environment strings (last one
// lowest), each ending in a zero byte; the 16 AT_RANDOM bytes ending at the top. The stack
// pointer (top − image length) is a multiple of 16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel_elf_parser/elf.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kernel_elf_parser {

// The arguments and environment strings with their terminating zeros and their pointers
// may take at most this many bytes in all (a quarter of the 512 KiB stack).
inline constexpr size_t kMaxArgBytes = 128 * 1024;
// "Argument list too long", returned raw.
inline constexpr int32_t kE2BIG = 7;

// Raw E2BIG when args and envs together exceed kMaxArgBytes.
KResult<void> check_arg_size(lib::Slice<const lib::String> args,
                             lib::Slice<const lib::String> envs);

// The initial stack image for top (a multiple of 16). AT_EXECFN points to `execfn`, a
// string of its own above the environment strings, when given, else to the first argument
// (left out when args is empty). NoMemory when the image cannot be allocated.
KResult<lib::Vec<uint8_t>> app_stack_region(lib::Slice<const lib::String> args,
                                            lib::Slice<const lib::String> envs,
                                            lib::Slice<const AuxEntry> auxv, uint64_t top,
                                            const uint8_t random[16],
                                            lib::Option<lib::StrView> execfn = lib::None);

// Bytes of a script's head that hold its "#!" line.
inline constexpr size_t kShebangLimit = 256;

// The argument list that runs a "#!" script: the interpreter path, the line's optional
// argument (one argument, inner white space kept), the script path, then args[1..].
// InvalidExecutable for a head without "#!" (or shorter than 2 bytes) or an empty
// interpreter; InvalidInput for a line that is not UTF-8.
KResult<lib::Vec<lib::String>> shebang_args(lib::Slice<const uint8_t> head,
                                            lib::StrView script_path,
                                            lib::Slice<const lib::String> args);

}  // namespace kernel_elf_parser
