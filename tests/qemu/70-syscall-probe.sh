# The first check of the system-call rig: /bin/sh is a probe without a C library that asks
# the dispatcher's own answers (a non-member, a member without a row, a number past the
# table, a TEE number, getuid, gettid, sched_yield, membarrier, time) and exits with its
# failure count. The non-member's warning appears once; the init process exits with 0, the
# machine powers off and the volume is clean.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

gcc -nostdlib -static -O1 -ffreestanding -fno-builtin -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fcf-protection=none -Wl,-z,noexecstack \
  -o "$dir/probe" tests/qemu/syscall_probe.c
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
printf 'cd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\n' "$dir/probe" >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1

if ! tools/qemu-run --quiet --timeout 120 --log "$dir/run.log" --disk "$dir/disk.img" \
    "$BUILD/talvex-info.elf" \
    --expect "probe: all passed" \
    --expect "Init process exited with code: 0" \
    --expect "Shutting down..." \
    --reject "panicked at"; then
  strip "$dir/run.log" | grep -E "^(ok|FAIL) |probe:|Init process" >&2 || true
  exit 1
fi
n=$(strip "$dir/run.log" | grep -c "Invalid syscall number: 336" || true)
[ "$n" -eq 1 ] || { echo "the warning for 336 appeared $n times" >&2; exit 1; }
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "e2fsck after the run" >&2; exit 1
fi
