# (Enabled once the kernel starts a first process: move to tests/qemu/.) The test TA as the
# first program of talvex-tee-test: a copy of the root disk whose /bin/sh is the TA; its
# lines on the console and in /root/out equal tests/ta/expected.txt (bench lines aside).
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
key=${TALVEX_SEALING_KEY:-}
if [ -z "$key" ]; then key=$dir/key; head -c 32 /dev/urandom >"$key"; fi
musl-gcc -static -nostdlib -nostartfiles -ffreestanding -fno-builtin -fno-stack-protector -O2 \
  -fno-asynchronous-unwind-tables -fcf-protection=none -Wl,-z,noexecstack \
  -o "$dir/ta" tests/ta/tee_test_ta.c
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
/usr/sbin/debugfs -w -R "rm /bin/sh" "$dir/disk.img" >/dev/null 2>&1 || true
/usr/sbin/debugfs -w -R "mkdir /bin" "$dir/disk.img" >/dev/null 2>&1 || true
/usr/sbin/debugfs -w -R "write $dir/ta /bin/sh" "$dir/disk.img" >/dev/null
/usr/sbin/debugfs -w -R "sif /bin/sh mode 0100755" "$dir/disk.img" >/dev/null
/usr/sbin/debugfs -w -R "mkdir /root" "$dir/disk.img" >/dev/null 2>&1 || true
tools/qemu-run --quiet --timeout 300 --log "$dir/ta.log" --disk "$dir/disk.img" \
  --sealing-key "$key" "$BUILD/talvex-tee-test.elf" --expect "done failures 0" \
  --reject "panicked at"
sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$dir/ta.log" |
  grep -E '^[a-z0-9_]+ (ok|FAIL) [0-9]+$|^done failures ' >"$dir/console.txt"
diff -u tests/ta/expected.txt "$dir/console.txt"
/usr/sbin/debugfs -R "cat /root/out" "$dir/disk.img" 2>/dev/null | grep -v '^bench' >"$dir/out.txt"
diff -u tests/ta/expected.txt "$dir/out.txt"
