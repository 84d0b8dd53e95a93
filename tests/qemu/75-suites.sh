# The suites of tests/suites: each boots once with its programs and commands on the root
# disk, and what it wrote must equal what the same programs write on the host (tools/run-suite),
# the volume clean afterwards. Needs busybox's shell with the file calls: skipped until
# TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "75-suites: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
failed=0
for suite in tests/suites/*/; do
  tools/run-suite "$suite" || failed=$((failed + 1))
done
[ $failed -eq 0 ]
