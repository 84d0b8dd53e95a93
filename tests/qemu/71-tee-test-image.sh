# The test TA as a program of talvex-tee-test (the production image at info level with the
# CSV firmware stand-in): its lines on the console and in /root/out equal
# tests/ta/expected.txt (benchmark lines aside, which are printed). Needs the first process
# with a shell on the console: skipped until TALVEX_PROCESS_CHECKS=1 enables it.
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "71-tee-test-image: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
key=${TALVEX_SEALING_KEY:-}
if [ -z "$key" ]; then key=$dir/key; head -c 32 /dev/urandom >"$key"; fi
cmds='mkdir -p /root; echo BEGIN-ta; /opt/ta/tee_test_ta; echo END-ta
echo BEGIN-out; cat /root/out; echo END-out
echo TA-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 180 --until "TA-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --sealing-key "$key" --log "$dir/log" "$BUILD/talvex-tee-test.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$dir/log")
section() { awk -v b="BEGIN-$1" -v e="END-$1" '$0==e{p=0} p{print} $0==b{p=1}' <<<"$text"; }
section ta | grep '^bench' || true
# The kernel's lines for the TA's log calls share the console.
section ta | grep -v '^bench' | grep -v 'tee_kernel::tee::tee_generic' |
  diff -u tests/ta/expected.txt -
section out | grep -v '^bench' | diff -u tests/ta/expected.txt -
