/*
 * Runs both coverage steps against a fake file system and compares the complete event list with
 * the expected one. Log lines and file operations land in the same EVENTS, so one comparison
 * checks the calls, their order and the messages. RecordingFiles returns the errors a case sets,
 * and three capture functions supply a profile, an empty one or a failure. EVENTS is global, so it
 * has to be cleared before each case.
 */
#include "coverage/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klogger/klogger.h"
#include "lib/option.h"
#include "log_capture.h"

namespace {

using coverage_test::EVENTS;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using Events = std::vector<std::string>;

// Records every operation in the event list, refusing any made outside a locked group,
// and fails the operations it is told to.
class RecordingFiles final : public coverage::ProfileFiles {
 public:
  // An empty option lets its operation succeed; a set one is returned by every call of that
  // operation.
  lib::Option<KError> remove_err, mkdir_err, write_err, flush_err;
  std::vector<uint8_t> written;

  void locked(lib::FnRef<void()> group) override {
    EVENTS.push_back("lock");
    in_group_ = true;
    group();
    in_group_ = false;
    EVENTS.push_back("unlock");
  }
  KResult<void> remove_file(lib::StrView path) override {
    return record("remove " + str(path), remove_err);
  }
  KResult<void> create_dir(lib::StrView path) override {
    return record("mkdir " + str(path), mkdir_err);
  }
  KResult<void> write_file(lib::StrView path, lib::Bytes bytes) override {
    // Copied, because the profile belongs to write_profile and is gone when the test looks at it.
    // The copy is made before write_err is applied, so a failing write leaves the bytes here too.
    written.assign(bytes.begin(), bytes.end());
    return record("write " + str(path) + " " + std::to_string(bytes.size()), write_err);
  }
  KResult<void> flush() override { return record("flush", flush_err); }

 private:
  static std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }
  // An operation outside the group still gets its usual result, but the prefix in its event makes
  // the comparison with the expected list fail.
  KResult<void> record(std::string what, const lib::Option<KError>& err) {
    EVENTS.push_back(in_group_ ? what : "UNLOCKED " + what);
    if (err) return lib::Err(*err);
    return lib::Ok();
  }
  bool in_group_ = false;
};

// The length, 12, is repeated in the texts of WRITE and WRITTEN below, so the three have to change
// together.
const uint8_t PROFILE[12] = {0x81, 0x72, 0x66, 0x6f, 0x72, 0x70, 0x6c, 0xff, 8, 0, 0, 0};

// The event shows where the capture falls: before "lock" in the expected lists.
KResult<lib::Vec<uint8_t>> capture_profile() {
  EVENTS.push_back("capture");
  return lib::Vec<uint8_t>::from_slice(lib::Bytes(PROFILE));
}
KResult<lib::Vec<uint8_t>> capture_empty() {
  EVENTS.push_back("capture");
  return lib::Vec<uint8_t>();
}
KResult<lib::Vec<uint8_t>> capture_fails() {
  EVENTS.push_back("capture");
  return lib::Err(KErrorKind::NoMemory);
}

class CoverageSteps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { klogger::init_klogger(); }
  void SetUp() override {
    // The expected lists contain info lines, which a stricter level would drop.
    klogger::set_log_level("info");
    EVENTS.clear();
  }
};

// These texts repeat the messages and paths of the steps word for word, after the level and target
// that the log capture puts in front. A reworded message has to be changed here as well.
const std::string CLEANING = "warn entry: Cleaning up stale coverage data if exists...";
const std::string REMOVE = "remove /.llvm-cov/default.profraw";

TEST_F(CoverageSteps, RemoveStaleProfile) {
  struct Case {
    const char* name;
    lib::Option<KError> err;
    const char* line;  // between the removal and the unlock; null for none
  };
  const Case cases[] = {
      {"removed", lib::None, nullptr},
      {"absent", KError(KErrorKind::NotFound), nullptr},
      // A raw ENOENT is an absence too once reduced to its kind.
      {"absent, raw errno", KError(kerrno::Errno(2)), nullptr},
      {"refused", KError(KErrorKind::PermissionDenied),
       "warn entry: Failed to remove stale coverage data: KErrorKind::PermissionDenied"},
      {"a directory", KError(KErrorKind::IsADirectory),
       "warn entry: Failed to remove stale coverage data: KErrorKind::IsADirectory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVENTS.clear();
    // A new fake for each case, so that no error or written bytes carry over from the one before.
    RecordingFiles files;
    files.remove_err = c.err;
    coverage::remove_stale_profile(files);
    Events want = {CLEANING, "lock", REMOVE};
    // The warning is logged inside the group, hence its place ahead of "unlock".
    if (c.line) want.push_back(c.line);
    want.push_back("unlock");
    EXPECT_EQ(EVENTS, want);
  }
}

const std::string WRITING =
    "info entry: Writing LLVM coverage data to /.llvm-cov/default.profraw ...";
const std::string MKDIR = "mkdir /.llvm-cov";
const std::string WRITE = "write /.llvm-cov/default.profraw 12";
const std::string WRITTEN = "info entry: Coverage data successfully written! Size: 12 bytes";

TEST_F(CoverageSteps, WriteProfile) {
  struct Case {
    const char* name;
    lib::Option<KError> mkdir_err, write_err, flush_err;
    Events want;
  };
  // A failing create_dir leaves no log line and does not stop the write, so the "directory exists"
  // list equals the one where all succeed. Write and flush errors are each logged directly after
  // their operation.
  const Case cases[] = {
      {"all succeed",
       lib::None,
       lib::None,
       lib::None,
       {WRITING, "capture", "lock", MKDIR, WRITE, WRITTEN, "flush", "unlock"}},
      {"directory exists",
       KError(KErrorKind::AlreadyExists),
       lib::None,
       lib::None,
       {WRITING, "capture", "lock", MKDIR, WRITE, WRITTEN, "flush", "unlock"}},
      {"write fails, flush still runs",
       lib::None,
       KError(KErrorKind::StorageFull),
       lib::None,
       {WRITING, "capture", "lock", MKDIR, WRITE,
        "error entry: Failed to write coverage data: KErrorKind::StorageFull", "flush", "unlock"}},
      {"flush fails",
       lib::None,
       lib::None,
       KError(KErrorKind::Io),
       {WRITING, "capture", "lock", MKDIR, WRITE, WRITTEN, "flush",
        "error entry: Failed to flush filesystem: KErrorKind::Io", "unlock"}},
      {"everything fails",
       KError(KErrorKind::ReadOnlyFilesystem),
       KError(KErrorKind::ReadOnlyFilesystem),
       KError(KErrorKind::Io),
       {WRITING, "capture", "lock", MKDIR, WRITE,
        "error entry: Failed to write coverage data: KErrorKind::ReadOnlyFilesystem", "flush",
        "error entry: Failed to flush filesystem: KErrorKind::Io", "unlock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVENTS.clear();
    RecordingFiles files;
    files.mkdir_err = c.mkdir_err;
    files.write_err = c.write_err;
    files.flush_err = c.flush_err;
    coverage::write_profile(files, capture_profile);
    EXPECT_EQ(EVENTS, c.want);
    // Holds for the cases with a failing write too, since the fake stores the bytes first.
    EXPECT_EQ(files.written, std::vector<uint8_t>(std::begin(PROFILE), std::end(PROFILE)));
  }
}

TEST_F(CoverageSteps, NothingToWrite) {
  {
    SCOPED_TRACE("capture fails");
    RecordingFiles files;
    coverage::write_profile(files, capture_fails);
    // No "lock" in the list: write_profile returns before it touches the files.
    EXPECT_EQ(EVENTS,
              (Events{WRITING, "capture",
                      "error entry: Failed to capture coverage data: KErrorKind::NoMemory"}));
  }
  // SetUp runs once per test, not per block, so the events of the first block have to go here.
  EVENTS.clear();
  {
    SCOPED_TRACE("empty profile");
    RecordingFiles files;
    coverage::write_profile(files, capture_empty);
    // An empty profile is a success with nothing to store, so it is reported as info and not as an
    // error.
    EXPECT_EQ(EVENTS, (Events{WRITING, "capture", "info entry: No coverage data to write."}));
  }
}

}  // namespace
