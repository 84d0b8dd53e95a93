# The process calls as busybox's shell uses them, on the production image: a child's exit
# status, a background job and wait, a killed job (128 + 15), exec replacing the shell, and
# a stopped and resumed foreground job. Needs the first process running /root/.profile from
# the root disk and /bin/busybox there; until then it reports itself skipped.
set -euo pipefail
if ! debugfs -R "stat /bin/busybox" "$BUILD/root.img" 2>/dev/null | grep -q "Type: regular"; then
  echo "70-process-shell: skipped (no /bin/busybox on the root disk yet)"
  exit 0
fi
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
cp "$BUILD/root.img" "$dir/root.img"
cat > "$dir/profile" <<'SH'
sh -c 'exit 3'; echo "exit3=$?"
true & wait; echo "background=$?"
sleep 5 & kill %1; wait; echo "killed=$?"
sh -c 'exec sh -c "echo replaced"'
sh -c 'echo $(cat /proc/self/comm)'
( trap '' INT; exec sh -c 'kill -INT $$; echo ignored-kept' )
exit 0
SH
debugfs -w -R "write $dir/profile /root/.profile" "$dir/root.img" >/dev/null 2>&1
tools/qemu-run --timeout 300 --log "$dir/run.log" --disk "$dir/root.img" "$BUILD/talvex-info.elf" \
  --expect "exit3=3" \
  --expect "background=0" \
  --expect "killed=143" \
  --expect "replaced" \
  --expect "ignored-kept" \
  --expect "Init process exited with code: 0" \
  --reject "panicked at"
e2fsck -fn "$dir/root.img" >/dev/null

# Job control on the console: Ctrl-Z stops the foreground job, jobs lists it, fg resumes it
# and Ctrl-C ends it; the shell starts job control without complaint. (qemu-run types its
# input once a second; this part wants the keys once each, in order, with a pause before
# Ctrl-Z: adapt it to the rig's sequenced input when that exists.)
cp "$BUILD/root.img" "$dir/root.img"
printf 'exec sh -i\n' > "$dir/profile"
debugfs -w -R "write $dir/profile /root/.profile" "$dir/root.img" >/dev/null 2>&1
tools/qemu-run --timeout 120 --log "$dir/tty.log" --disk "$dir/root.img" \
  --input $'sleep 100\n\x1ajobs\nfg\n\x03echo job-done\nexit 0\n' "$BUILD/talvex-info.elf" \
  --expect "Stopped" \
  --expect "sleep 100" \
  --expect "job-done" \
  --reject "job control turned off" \
  --reject "panicked at"
