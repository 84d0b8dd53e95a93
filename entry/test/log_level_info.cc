// Links the start-up log level "info" into an image, for the checks of the info lines.
extern "C" const char* talvex_log_level() { return "info"; }
