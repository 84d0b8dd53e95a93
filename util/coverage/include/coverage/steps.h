// The coverage steps of the self-test image's main: before the tests, a profile an earlier
// boot left on the root disk is removed; after the status line, the run's profile is
// captured and written to "/.llvm-cov/default.profraw", and the file system is flushed.
// The steps work over `ProfileFiles`: the kernel's file API on the root file system in the
// image, a recording fake in host tests. Their lines are logged with target "entry".
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/fn_ref.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/vec.h"

namespace coverage {

inline constexpr const char* PROFILE_DIR = "/.llvm-cov";
inline constexpr const char* PROFILE_PATH = "/.llvm-cov/default.profraw";

// The file operations of the steps, on paths from the root directory.
class ProfileFiles {
 public:
  virtual ~ProfileFiles() = default;
  // Runs `group` under the file-system context's lock; the operations below are called
  // only inside a group.
  virtual void locked(lib::FnRef<void()> group) = 0;
  virtual kerrno::KResult<void> remove_file(lib::StrView path) = 0;
  virtual kerrno::KResult<void> create_dir(lib::StrView path) = 0;
  // Creates or truncates the file and writes all of `bytes`.
  virtual kerrno::KResult<void> write_file(lib::StrView path, lib::Bytes bytes) = 0;
  // Flushes the file system that holds the root directory.
  virtual kerrno::KResult<void> flush() = 0;
};

using CaptureFn = kerrno::KResult<lib::Vec<uint8_t>> (*)();

// Before the tests: removes the profile file; its absence is not reported.
void remove_stale_profile(ProfileFiles& files);

// After the tests: captures the profile with `capture` and writes it; an empty profile
// writes nothing. Failures are logged and never stop the caller's shut-down.
void write_profile(ProfileFiles& files, CaptureFn capture);

}  // namespace coverage
