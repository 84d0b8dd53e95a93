// The start-up log level of the TEE test image: "loglevel=LEVEL" on the boot command line
// (error, warn, info, debug, trace), else "info" (the level its checks read).
#include "lib/str.h"
#include "x86_csv/multiboot.h"

extern "C" const char* talvex_log_level() {
  static constexpr const char* kLevels[] = {"error", "warn", "info", "debug", "trace"};
  auto asked = x86_csv::mem::boot_option("loglevel");
  if (asked.is_some()) {
    for (const char* level : kLevels)
      if (*asked == lib::StrView(level)) return level;
  }
  return "info";
}
