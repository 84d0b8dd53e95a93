// The loader's settings and the configuration file "qvboot.toml" that overrides them: one
// `key = value` per line, "#" comments, decimal or hexadecimal numbers and one array of
// file names.
#pragma once

#include <cstdint>

#include "bootloader/env.h"
#include "bootloader/log.h"
#include "lib/fmt.h"
#include "lib/result.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace bootloader {

inline constexpr char CONFIG_FILE_NAME[] = "qvboot.toml";

struct Config {
  lib::Vec<lib::String> kernel_paths;
  uint64_t kernel_base_paddr = 0x200000;
  uint64_t phys_virt_offset = 0xffff800000000000;
  uint64_t multiboot_magic = 0x2BADB002;
  // The most detailed records the console shows: `log_level = "info"` (or "error", "warn",
  // "debug", "trace") in the file; errors and warnings only by default.
  log::Level log_level = log::Level::Warn;

  // The built-in settings: kernel_paths "hello-kernel", "hello-kernel.bin".
  static Config defaults();
};

// Prints a list of names as ["a.elf", "b.bin"].
struct PathList {
  const lib::Vec<lib::String>& paths;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// The error messages of the parser.
using ParseError = lib::StrView;

// A number: quotes around and "_" anywhere are ignored; 0x/0X for hexadecimal; an
// optional "+" before the digits.
lib::Result<uint64_t, ParseError> parse_number(lib::StrView text);

// Applies the file's keys to `config` in order; the first error ends parsing with the
// keys before it applied.
lib::Result<void, ParseError> parse_config(lib::StrView text, Config& config);

// Reads "qvboot.toml" from the root of the boot volume. Never fails: every problem is
// logged and leaves the defaults, or what was applied before the problem.
Config load_config(VolumeSource& source);

}  // namespace bootloader
