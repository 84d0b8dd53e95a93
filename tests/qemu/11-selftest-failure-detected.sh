# A failing self-test is reported with its assertion and the failure status line, so the
# test run notices it.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
tools/qemu-run --quiet --timeout 300 --log "$log" "$BUILD/talvex-selftest.elf" \
  --expect "assert_eq! failed at util/unittest/test/failing_selftest.cc:11: 7u (7) == 17u (11)" \
  --expect "=== UNITTEST_STATUS: TESTS_FAILED ===" \
  --reject "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" -- -append "selftest=planted-failure tests=unittest"
# A passing image prints "=> FAILED"-like lines too (the runner's own self-tests fail a
# nested test): the planted test's verdict and the run's closing summary must be failures.
text=$(sed 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] //' "$log")
verdict=$(awk '$0 == "    always_fails" { t = 1 } t && /^      => / { print; exit }' <<<"$text")
[ "$verdict" = "      => FAILED" ] || {
  echo "11-selftest: the planted test was not reported as failed" >&2; exit 1; }
grep -B1 -x "=== UNITTEST_STATUS: TESTS_FAILED ===" <<<"$text" | head -1 |
  grep -qx "  >>> This tests FAILED!" || {
  echo "11-selftest: the run's summary is not a failure" >&2; exit 1; }
