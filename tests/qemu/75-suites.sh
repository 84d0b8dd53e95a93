# The suites of tests/suites: each boots once with its programs and commands on the root
# disk, and what it wrote must equal what the same programs write on the host (tools/run-suite),
# the volume clean afterwards.
set -euo pipefail
failed=0
for suite in tests/suites/*/; do
  tools/run-suite "$suite" || failed=$((failed + 1))
done
[ $failed -eq 0 ]
