# The coverage build's self-test image writes its profile to a root disk without /.llvm-cov:
# the file holds the size the kernel reported and clang 14's raw profile header, LLVM's
# tools merge it and report executed lines in sources across the kernel, and the volume
# stays clean. Runs tools/coverage (as `make coverage` does, without the HTML pages) without
# the run's sealing key in the environment: it makes its own, so every self-test passes.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
fail() { echo "18-coverage: $*" >&2; exit 1; }

/usr/sbin/debugfs -R "stat /.llvm-cov" "$BUILD/root.img" 2>&1 | grep -q "File not found" ||
  fail "the root disk already has /.llvm-cov"
start=$(date +%s)
if ! env -u TALVEX_SEALING_KEY tools/coverage --no-html "$dir"; then
  strip "$dir/selftest.log" | tail -20 >&2 || true
  fail "tools/coverage"
fi
echo "coverage run: $(($(date +%s) - start)) s"

log=$(strip "$dir/selftest.log")
if ! grep -q "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" <<<"$log"; then
  # Each failed self-test as MODULE::NAME with the lines it printed (its failed assertion)
  # up to the verdict, and the watchdog's "did not finish" lines.
  sed 's/^\[[^]]*\] //' <<<"$log" | awk '
    /^  \[.*\] \([0-9]+ tests?\)$/ { module = substr($1, 2, length($1) - 2); next }
    /^    [A-Za-z_][A-Za-z_0-9]*$/ { name = $1; n = 0; next }
    /did not finish within/ { print; next }
    /^      => FAILED$/ { print "  " module "::" name " FAILED"; for (i = 1; i <= n; i++) print "    " out[i]; n = 0; next }
    /^      => / { n = 0; next }
    name != "" && n < 5 { out[++n] = $0 }' >&2
  fail "not every self-test passed"
fi
grep -q "Writing LLVM coverage data to /.llvm-cov/default.profraw ..." <<<"$log" ||
  fail "no 'Writing LLVM coverage data' line"
size=$(sed -nE 's/.*Coverage data successfully written! Size: ([0-9]+) bytes.*/\1/p' <<<"$log")
[ "$size" = "$(stat -c %s "$dir/default.profraw")" ] ||
  fail "reported size $size, file $(stat -c %s "$dir/default.profraw")"
# Magic 0xff6c70726f667281 and version 8, little-endian.
[ "$(od -An -tx1 -N16 "$dir/default.profraw" | tr -d ' \n')" = "8172666f72706cff0800000000000000" ] ||
  fail "header $(od -An -tx1 -N16 "$dir/default.profraw")"
echo "profile: $size bytes"

# Lines and missed lines are the 8th and 9th columns of llvm-cov's report.
for f in init/kruntime/src/start.cc mm/kalloc/src/global_allocator.cc \
         util/unittest/src/runner.cc 'fs/ext4/src/[^ ]*'; do
  awk -v f="^$f\$" '$1 ~ f && $8 - $9 > 0 { found = 1 } END { exit !found }' "$dir/report.txt" ||
    fail "no executed lines in $f"
done

if ! /usr/sbin/e2fsck -fn "$dir/root.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; fail "e2fsck"
fi
