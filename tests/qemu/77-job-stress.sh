# busybox's shell with job control runs thousands of short commands while another process
# creates and removes files in one directory: every command runs (no "can't set tty process
# group"), as on the host (tools/run-suite over tests/stress/jobs).
set -euo pipefail
SUITE_TIMEOUT=${SUITE_TIMEOUT:-900} tools/run-suite tests/stress/jobs
