/*
 * Deletes an old profile file and writes a new one, each as one group of operations run inside
 * ProfileFiles::locked. Both functions return void, so an error ends as a log line and the caller
 * carries on. The write captures first and takes the lock only when there are bytes to store.
 */
#include "coverage/steps.h"

#include "klogger/klogger.h"

namespace coverage {

namespace {
constexpr const char* TARGET = "entry";
}

void remove_stale_profile(ProfileFiles& files) {
  KLOG_WARN(TARGET, "Cleaning up stale coverage data if exists...");
  auto group = [&] {
    auto r = files.remove_file(PROFILE_PATH);
    // A missing file earns no warning. The error may hold the raw number (-2) instead of the kind
    // (30), and the two compare unequal until canonicalized.
    if (r.is_err() && r.unwrap_err().canonicalize() != kerrno::KError(kerrno::KErrorKind::NotFound))
      KLOG_WARN(TARGET, "Failed to remove stale coverage data: {:?}", r.unwrap_err());
  };
  files.locked(group);
}

void write_profile(ProfileFiles& files, CaptureFn capture) {
  KLOG_INFO(TARGET, "Writing LLVM coverage data to /.llvm-cov/default.profraw ...");
  auto profile = capture();
  if (profile.is_err()) {
    KLOG_ERROR(TARGET, "Failed to capture coverage data: {:?}", profile.unwrap_err());
    return;
  }
  const lib::Vec<uint8_t>& bytes = *profile;
  if (bytes.empty()) {
    KLOG_INFO(TARGET, "No coverage data to write.");
    return;
  }
  auto group = [&] {
    // The directory is usually there from an earlier boot; whatever keeps it from being
    // made shows in the write.
    (void)files.create_dir(PROFILE_DIR);
    auto written = files.write_file(PROFILE_PATH, bytes.as_slice());
    if (written.is_err())
      KLOG_ERROR(TARGET, "Failed to write coverage data: {:?}", written.unwrap_err());
    else
      KLOG_INFO(TARGET, "Coverage data successfully written! Size: {} bytes", bytes.size());
    auto flushed = files.flush();
    if (flushed.is_err())
      KLOG_ERROR(TARGET, "Failed to flush filesystem: {:?}", flushed.unwrap_err());
  };
  files.locked(group);
}

}  // namespace coverage
