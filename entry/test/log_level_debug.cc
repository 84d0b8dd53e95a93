// Links the start-up log level "debug" into an image, for checks of debug-level lines.
extern "C" const char* talvex_log_level() { return "debug"; }
