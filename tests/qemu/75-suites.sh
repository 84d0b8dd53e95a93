# The suites of tests/suites: each boots once with its programs and commands on the root
# disk, and what it wrote must equal what the same programs write on the host (tools/run-suite),
# the volume clean afterwards.
set -euo pipefail
failed=()
errs=$(mktemp -d)
trap 'rm -rf "$errs"' EXIT
for suite in tests/suites/*/; do
  name=$(basename "$suite")
  # What a suite says of its failure is printed again at the end, where the log's tail shows it.
  tools/run-suite "$suite" 2>"$errs/$name" || failed+=("$name")
  cat "$errs/$name" >&2
done
for name in "${failed[@]}"; do
  echo "=== suite $name failed:"
  # Its complaint's first lines and its last (a failed boot's console ends in the cause).
  if [ "$(wc -l <"$errs/$name")" -le 12 ]; then cat "$errs/$name"; else
    head -n 4 "$errs/$name"; echo "..."; tail -n 8 "$errs/$name"; fi
done
[ ${#failed[@]} -eq 0 ]
