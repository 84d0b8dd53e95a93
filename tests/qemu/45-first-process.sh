# The first process: on a root image whose /bin/sh is a probe (no C library; it prints its
# arguments as text and hex on descriptor 1 and its environment count on descriptor 2, then
# exits 3), the info image mounts the pseudo file systems in order, starts "/bin/sh -c" with
# the start-up script byte for byte and TERM=linux as its environment on the console, logs the exit
# code and powers off. The image had its mount points taken out: start-up made them (0755), and the
# volume is clean afterwards. Prints the wall time from QEMU's start to the probe's first line.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1"; }

gcc -nostdlib -static -O1 -ffreestanding -fno-builtin -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fcf-protection=none -Wl,-z,noexecstack \
  -o "$dir/probe" tests/qemu/first_process_probe.c
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
# The root image's mount points go too: start-up must make them.
printf 'rmdir /dev\nrmdir /tmp\nrmdir /proc\nrmdir /sys\ncd /bin\nrm sh\nwrite %s sh\nsif sh mode 0100755\n' \
  "$dir/probe" >"$dir/cmds"
/usr/sbin/debugfs -w -f "$dir/cmds" "$dir/disk.img" >/dev/null 2>&1
for d in dev tmp proc sys; do
  if /usr/sbin/debugfs -R "stat /$d" "$dir/disk.img" 2>/dev/null | grep -q "Type: directory"; then
    echo "the test image already has /$d" >&2; exit 1
  fi
done

# The run, timed from QEMU's start to the probe's first line.
python3 - "$dir" "$BUILD/talvex-info.elf" <<'PY'
import subprocess, sys, time
d, image = sys.argv[1], sys.argv[2]
start = time.monotonic()
p = subprocess.Popen(["tools/qemu-run", "--timeout", "120", "--log", d + "/run.log",
                      "--disk", d + "/disk.img", image,
                      "--expect", "Init process exited with code: 3",
                      "--expect", "Shutting down...", "--reject", "panicked at"],
                     stdout=subprocess.PIPE)
first = None
for line in p.stdout:
    if first is None and b"probe: argc=" in line:
        first = time.monotonic() - start
rc = p.wait()
if first is not None:
    print(f"wall time from QEMU start to the first process: {first:.2f} s")
sys.exit(rc)
PY
strip "$dir/run.log" >"$dir/log.txt"

# The start-up lines in their order, then the probe's output, then the exit.
grep -E "Initialize VFS\.\.\.|Mounted |Initialize /proc/interrupts\.\.\.|Initialize alarm\.\.\.|probe: argc=|Init process exited|Shutting down" \
  "$dir/log.txt" | sed 's/^\[[^]]*\] //' >"$dir/order.txt"
diff -u - "$dir/order.txt" <<'EOF2'
Initialize VFS...
Mounted devfs at /dev
Mounted tmpfs at /dev/shm
Mounted tmpfs at /tmp
Mounted proc at /proc
Mounted tmpfs at /sys
Initialize /proc/interrupts...
Initialize alarm...
probe: argc=3
Init process exited with code: 3
Shutting down...
EOF2

# The arguments, the script byte for byte (compared as hex), and the environment (TERM alone).
script=$(cat <<'EOF2'
#!/bin/sh

export HOME=/root

echo -e "Welcome to \e[96m\e[1mVelmor X\e[0m!"
env
echo

echo -e "Use \e[1m\e[3mapk\e[0m to install packages."
echo

# Do your initialization here!

cd ~
sh --login
EOF2
)
want_hex=$(printf '%s\n' "$script" | od -An -v -tx1 | tr -d ' \n')
grep -qx "probe: argv\[0\]=/bin/sh<<end" "$dir/log.txt"
grep -qx "probe: argv\[1\]=-c<<end" "$dir/log.txt"
grep -qx "probe: hex\[2\]=$want_hex" "$dir/log.txt" || { echo "the script differs" >&2; exit 1; }
grep -qx "probe: envc=1" "$dir/log.txt"  # TERM=linux alone

# Power-off left a clean volume with the mount points start-up made.
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "e2fsck after the run" >&2; exit 1
fi
for d in dev tmp proc sys; do
  /usr/sbin/debugfs -R "stat /$d" "$dir/disk.img" 2>/dev/null |
    grep -q "Type: directory    Mode:  0755" || { echo "/$d was not made 0755" >&2; exit 1; }
done
